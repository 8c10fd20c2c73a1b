// A test button for every platform and kind; while alerts are off they say
// that a test alert shows anyway.
import { worded } from "../../../lib/routeFailure";
import { PREVIEW_PAIRS } from "../../../lib/alerts";
import { useI18n } from "../../../lib/i18n";
import { ActionStatus, useAction } from "../../hooks";
import { AlertsOffNotice, kindLabel, platformLabel } from "./alertParts";
import { previewSentText } from "./alertEditor";
import { api } from "../../../lib/endpoints";

export function PreviewButtons({ enabled }: { enabled: boolean }) {
  const { t } = useI18n();
  const action = useAction();
  const preview = (platform: string, kind: string) =>
    action.run(async () => {
      const answer = await api.alerts.preview(platform, kind);
      return worded((t) => previewSentText(t, answer.trigger.sequence, enabled));
    });
  return (
    <div className="kv-alerts__previews" aria-label={t("alerts.previews")}>
      <h3>{t("alerts.previews")}</h3>
      {!enabled && <AlertsOffNotice />}
      <div className="kv-alerts__buttons">
        {PREVIEW_PAIRS.map(([platform, kind]) => (
          <button
            type="button"
            key={`${platform}/${kind}`}
            data-preview={`${platform}/${kind}`}
            disabled={action.busy}
            onClick={() => void preview(platform, kind)}
          >
            {platformLabel(platform, t)} · {kindLabel(kind, t)}
          </button>
        ))}
      </div>
      <ActionStatus action={action} />
    </div>
  );
}
