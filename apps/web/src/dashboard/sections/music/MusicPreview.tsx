// The preview player (the music overlay's player drawn in the card) with the
// form that tries a request on it.
import { useState } from "react";
import { readWorded } from "../../forms";
import { readVnd, VndField } from "../../VndField";
import { api } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { platformName } from "../../../lib/words";
import { MusicPlayerSurface } from "../../../overlays/MusicOverlay";
import { musicRefusal, NoticeLine, type Notice } from "./musicNotice";
import { saying } from "../../../lib/routeFailure";
import { PREVIEW_PLATFORMS } from "./musicSettings";

// The dashboard's own language switch decides its language; the preview
// player's copy of it changes nothing here.
const keepDashboardLanguage = () => undefined;

export function MusicPreview() {
  const { t } = useI18n();
  const [owner, setOwner] = useState<string | null>(null);
  const [preview, setPreview] = useState({ message: "", amountVnd: "20000", platform: "youtube" });
  const [previewNotice, setPreviewNotice] = useState<Notice>(null);

  const sendPreview = async () => {
    setPreviewNotice(null);
    try {
      const amountVnd = readWorded((t) => readVnd(preview.amountVnd, "nonNegative", t("musicPlayer.previewAmount"), t), t);
      await api.music.preview({ ...preview, amountVnd, owner: owner ?? "" });
      setPreviewNotice({ ok: true, say: saying("musicPlayer.previewQueued") });
    } catch (e) {
      setPreviewNotice({ ok: false, say: musicRefusal(e) });
    }
  };

  return (
    <div className="kv-subsection">
      <h3>{t("musicPlayer.preview")}</h3>
      <div className="kv-music-preview-frame" data-testid="music-preview-player">
        <MusicPlayerSurface preview onLanguage={keepDashboardLanguage} onOwner={setOwner} />
      </div>
      <div className="kv-form">
        <label className="kv-field">
          {t("musicPlayer.previewMessage")}
          <input
            value={preview.message}
            placeholder="!music https://youtu.be/…"
            onChange={(e) => setPreview({ ...preview, message: e.target.value })}
          />
        </label>
        <VndField
          kind="nonNegative"
          label={t("musicPlayer.previewAmount")}
          value={preview.amountVnd}
          onChange={(text) => setPreview({ ...preview, amountVnd: text })}
        />
        <label className="kv-field kv-field--narrow">
          {t("musicPlayer.previewPlatform")}
          <select value={preview.platform} onChange={(e) => setPreview({ ...preview, platform: e.target.value })}>
            {PREVIEW_PLATFORMS.map((p) => (
              <option key={p} value={p}>
                {platformName(t, p)}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="kv-btn" disabled={!owner} onClick={() => void sendPreview()} data-testid="music-preview-send">
          {t("musicPlayer.previewSend")}
        </button>
      </div>
      <NoticeLine notice={previewNotice} testId="music-preview-notice" />
    </div>
  );
}
