// Under the chosen rule: its sample, the button that sends it to the open
// overlays with what that answered, and the link to the overlay.
import { type EmoteWallRule } from "../../../lib/emoteWall";
import { useI18n } from "../../../lib/i18n";
import { type EmoteWallEditorState } from "../../../lib/endpoints";
import { ActionStatus, type Action } from "../../hooks";
import { EmoteWallSample } from "./EmoteWallSample";

export function EmoteRulePreview({
  rule,
  maxActive,
  view,
  overlayUrl,
  action,
  onPreview,
}: {
  rule: EmoteWallRule;
  maxActive: number;
  view: EmoteWallEditorState;
  overlayUrl: string;
  /** The preview's own action: its answer stays when another rule is chosen. */
  action: Action;
  onPreview: () => void;
}) {
  const { t } = useI18n();
  return (
    <>
      <EmoteWallSample rule={rule} maxActive={maxActive} assets={view.media?.assets ?? []} emotes={view.emotes} />
      <div className="kv-emote-preview">
        <button type="button" className="kv-btn" disabled={action.busy} onClick={onPreview}>
          {t("emoteWall.preview")}
        </button>
        <a className="kv-btn kv-btn--ghost" href={overlayUrl} target="_blank" rel="noreferrer">
          {t("emoteWall.openOverlay")}
        </a>
        <p className="kv-hint">{view.outputs === 0 ? t("emoteWall.previewNoOutput") : t("emoteWall.previewHint")}</p>
        <ActionStatus action={action} />
      </div>
    </>
  );
}
