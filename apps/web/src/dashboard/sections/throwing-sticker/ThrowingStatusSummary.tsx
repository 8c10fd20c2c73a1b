// The throwing sticker's live status: its state, whether it is ready, the
// open outputs, the queue, what was skipped and the chat, with the reason
// when it is not ready.
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { type ThrowingStatus } from "./form";

function stateLabel(state: string, t: (key: MessageKey) => string): string {
  const key = `throwingSticker.state.${state}` as MessageKey;
  const text = t(key);
  // Codes the page has no words for are shown as they are.
  return text === key ? state : text;
}

export function ThrowingStatusSummary({ status }: { status: ThrowingStatus }) {
  const { t } = useI18n();
  const rows: [string, string][] = [
    [t("throwingSticker.state"), stateLabel(status.state, t)],
    [t("throwingSticker.ready"), status.ready ? t("common.yes") : t("common.no")],
    [t("throwingSticker.outputs"), String(status.outputs)],
    [t("throwingSticker.queued"), String(status.queued)],
    [t("throwingSticker.skipped"), String(status.skipped)],
    [t("throwingSticker.chat"), status.chatAvailable ? t("throwingSticker.chatLive") : t("throwingSticker.chatOff")],
  ];
  if (status.reason) rows.push([t("throwingSticker.reason"), status.reason]);
  return (
    <div aria-label={t("throwingSticker.status")}>
      <dl className="kv-throwing__facts">
        {rows.map(([label, value]) => (
          <div key={label}>
            <dt className="kv-muted">{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}
