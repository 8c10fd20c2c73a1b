// The dashboard's donation-music card: the settings form (always saved as the
// whole document), the skip button, the skip hotkey with its recording of a
// new combination, and the preview player (the music overlay's player drawn
// in the card) with the form that tries a request on it.
import { useCallback, useEffect, useRef, useState } from "react";
import { ApiError, errorMessage, request } from "../../lib/api";
import { useI18n } from "../../lib/i18n";
import { MusicPlayerSurface } from "../../overlays/MusicOverlay";
import "./musicSettings.css";
import {
  CAPTURE_GIVE_UP_MS,
  HOTKEY_POLL_MS,
  MUSIC_DESIGNS,
  PREVIEW_PLATFORMS,
  captureStep,
  newTier,
  settingsBody,
  wholeNumber,
  type HotkeyStatus,
  type MusicSettings,
  type MusicTier,
} from "./musicSettings";

type Notice = { ok: boolean; text: string } | null;

// The dashboard's own language switch decides its language; the preview
// player's copy of it changes nothing here.
const keepDashboardLanguage = () => undefined;

export function MusicSettingsPanel() {
  const { t } = useI18n();
  const [settings, setSettings] = useState<MusicSettings | null>(null);
  const [volumeText, setVolumeText] = useState("");
  const [notice, setNotice] = useState<Notice>(null);
  const [busy, setBusy] = useState(false);
  const [hotkey, setHotkey] = useState<HotkeyStatus | null>(null);
  const [capturing, setCapturing] = useState(false);
  const [owner, setOwner] = useState<string | null>(null);
  const [preview, setPreview] = useState({ message: "", amountVnd: "20000", platform: "youtube" });
  const [previewNotice, setPreviewNotice] = useState<Notice>(null);
  const [skipNotice, setSkipNotice] = useState<Notice>(null);

  // The program's code is the message of a refused save; the page has its own sentence for each.
  const explain = useCallback(
    (e: unknown) => {
      if (e instanceof ApiError && /^music_[a-z_]+$/.test(e.message)) {
        const key = `musicPlayer.code.${e.message}`;
        const text = t(key);
        return text === key ? t("musicPlayer.code.other", { code: e.message }) : text;
      }
      return errorMessage(e, t("errors.network"));
    },
    [t],
  );

  const load = useCallback(async () => {
    try {
      const loaded = await request<MusicSettings>("GET", "/api/music/settings");
      setSettings(loaded);
      setVolumeText(String(loaded.volume));
    } catch (e) {
      setNotice({ ok: false, text: explain(e) });
    }
  }, [explain]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    const poll = async () => {
      try {
        setHotkey(await request<HotkeyStatus>("GET", "/api/music/hotkey"));
      } catch {
        setHotkey(null);
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), HOTKEY_POLL_MS);
    return () => clearInterval(timer);
  }, []);

  const update = (change: Partial<MusicSettings>) => setSettings((s) => (s ? { ...s, ...change } : s));
  const updateTier = (index: number, change: Partial<MusicTier>) =>
    setSettings((s) => (s ? { ...s, tiers: s.tiers.map((tier, i) => (i === index ? { ...tier, ...change } : tier)) } : s));

  const save = async () => {
    if (!settings) return;
    const volume = wholeNumber(volumeText, 0, 100);
    if (volume === null) {
      setNotice({ ok: false, text: t("musicPlayer.volumeInvalid") });
      return;
    }
    setBusy(true);
    setNotice(null);
    try {
      const saved = await request<MusicSettings>("PUT", "/api/music/settings", { json: settingsBody({ ...settings, volume }) });
      setSettings(saved);
      setVolumeText(String(saved.volume));
      setNotice({ ok: true, text: t("common.saved") });
    } catch (e) {
      setNotice({ ok: false, text: explain(e) });
    } finally {
      setBusy(false);
    }
  };

  const skip = async () => {
    setSkipNotice(null);
    try {
      const answer = await request<{ ok: boolean; skipped: boolean }>("POST", "/api/music/skip");
      setSkipNotice({ ok: true, text: answer.skipped ? t("musicPlayer.skipped") : t("musicPlayer.nothingToSkip") });
    } catch (e) {
      setSkipNotice({ ok: false, text: explain(e) });
    }
  };

  // ---- recording a new combination --------------------------------------------------------

  const captureEnd = useRef<(() => void) | null>(null);
  const startCapture = async () => {
    try {
      await request("POST", "/api/music/hotkey/capture", { json: { active: true } });
    } catch (e) {
      setNotice({ ok: false, text: explain(e) });
      return;
    }
    setCapturing(true);
    let finished = false;
    const finish = (binding: string | null) => {
      if (finished) return;
      finished = true;
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", onBlur);
      clearTimeout(giveUp);
      captureEnd.current = null;
      setCapturing(false);
      if (binding) setSettings((s) => (s ? { ...s, skipHotkey: { ...s.skipHotkey, binding } } : s));
      void request("POST", "/api/music/hotkey/capture", { json: { active: false } }).catch(() => undefined);
    };
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      const step = captureStep(event);
      if (step.kind === "cancel") finish(null);
      else if (step.kind === "binding") finish(step.binding);
    };
    const onBlur = () => finish(null);
    const giveUp = setTimeout(() => finish(null), CAPTURE_GIVE_UP_MS);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", onBlur);
    captureEnd.current = () => finish(null);
  };
  useEffect(() => () => captureEnd.current?.(), []);

  // ---- preview ------------------------------------------------------------------------------

  const sendPreview = async () => {
    setPreviewNotice(null);
    try {
      await request("POST", "/api/music/preview", { json: { ...preview, owner: owner ?? "" } });
      setPreviewNotice({ ok: true, text: t("musicPlayer.previewQueued") });
    } catch (e) {
      setPreviewNotice({ ok: false, text: explain(e) });
    }
  };

  const noticeLine = (n: Notice, testId: string) =>
    n && (
      <p className={n.ok ? "kv-status__ok" : "kv-status__error"} role="status" data-testid={testId}>
        {n.text}
      </p>
    );

  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-music-settings-heading" data-testid="music-settings-panel">
      <h2 id="kv-music-settings-heading">{t("musicPlayer.heading")}</h2>
      <p className="kv-hint">{t("musicPlayer.intro")}</p>
      {settings && (
        <>
          <div className="kv-checks">
            <label className="kv-check">
              <input type="checkbox" checked={settings.enabled} onChange={(e) => update({ enabled: e.target.checked })} data-testid="music-enabled" />
              {t("musicPlayer.enabled")}
            </label>
          </div>

          <fieldset className="kv-fieldset">
            <legend>{t("musicPlayer.tiers")}</legend>
            <p className="kv-hint">{t("musicPlayer.tiersHint")}</p>
            {settings.tiers.map((tier, index) => (
              <div className="kv-form kv-form--inline" key={index} data-testid="music-tier">
                <label className="kv-field kv-field--narrow">
                  {t("musicPlayer.tierId")}
                  <input value={tier.id} onChange={(e) => updateTier(index, { id: e.target.value })} />
                </label>
                <label className="kv-field">
                  {t("musicPlayer.threshold")}
                  <input inputMode="decimal" value={tier.thresholdVnd} onChange={(e) => updateTier(index, { thresholdVnd: e.target.value })} />
                </label>
                <label className="kv-field kv-field--narrow">
                  {t("musicPlayer.clipSeconds")}
                  <input
                    type="number"
                    min={1}
                    max={600}
                    value={tier.clipSeconds}
                    onChange={(e) => updateTier(index, { clipSeconds: Number(e.target.value) })}
                  />
                </label>
                <label className="kv-check">
                  <input type="checkbox" checked={tier.enabled} onChange={(e) => updateTier(index, { enabled: e.target.checked })} />
                  {t("musicPlayer.tierEnabled")}
                </label>
                <button
                  type="button"
                  className="kv-btn kv-btn--small kv-btn--danger"
                  onClick={() => update({ tiers: settings.tiers.filter((_, i) => i !== index) })}
                >
                  {t("common.delete")}
                </button>
              </div>
            ))}
            <button type="button" className="kv-btn kv-btn--small" onClick={() => update({ tiers: [...settings.tiers, newTier(settings.tiers)] })}>
              {t("musicPlayer.addTier")}
            </button>
          </fieldset>

          <div className="kv-form">
            <label className="kv-field">
              {t("musicPlayer.design")}
              <select value={settings.design} onChange={(e) => update({ design: e.target.value })} data-testid="music-design">
                {MUSIC_DESIGNS.map((d) => (
                  <option key={d} value={d}>
                    {t(`musicPlayer.design.${d}`)}
                  </option>
                ))}
              </select>
            </label>
            <label className="kv-field kv-field--narrow">
              {t("musicPlayer.volume")}
              <input inputMode="numeric" value={volumeText} onChange={(e) => setVolumeText(e.target.value)} data-testid="music-volume" />
            </label>
          </div>

          {settings.reviewedClips.length > 0 && (
            <fieldset className="kv-fieldset">
              <legend>{t("musicPlayer.reviewed")}</legend>
              {settings.reviewedClips.map((clip, index) => (
                <div className="kv-row" key={`${clip.videoId}-${index}`} data-testid="music-reviewed-clip">
                  <span>
                    {clip.videoId} {clip.startSeconds}–{clip.endSeconds}s · {t(`musicPlayer.decision.${clip.decision}`)}
                  </span>
                  <button
                    type="button"
                    className="kv-btn kv-btn--small kv-btn--danger"
                    onClick={() => update({ reviewedClips: settings.reviewedClips.filter((_, i) => i !== index) })}
                  >
                    {t("common.delete")}
                  </button>
                </div>
              ))}
            </fieldset>
          )}

          <fieldset className="kv-fieldset" data-testid="music-hotkey">
            <legend>{t("musicPlayer.hotkey")}</legend>
            <div className="kv-form kv-form--inline">
              <label className="kv-check">
                <input
                  type="checkbox"
                  checked={settings.skipHotkey.enabled}
                  onChange={(e) => update({ skipHotkey: { ...settings.skipHotkey, enabled: e.target.checked } })}
                />
                {t("musicPlayer.hotkeyEnabled")}
              </label>
              <span className="kv-hotkey-binding" data-testid="music-hotkey-binding">
                {settings.skipHotkey.binding}
              </span>
              <button type="button" className="kv-btn kv-btn--small" disabled={capturing} onClick={() => void startCapture()} data-testid="music-hotkey-record">
                {capturing ? t("musicPlayer.hotkeyRecording") : t("musicPlayer.hotkeyRecord")}
              </button>
            </div>
            {hotkey && (
              <p className="kv-hint" data-testid="music-hotkey-state" data-state={hotkey.state}>
                {t(`musicPlayer.hotkeyState.${hotkey.state}`, { binding: hotkey.binding })}
              </p>
            )}
          </fieldset>

          <div className="kv-actions">
            <button type="button" className="kv-btn kv-btn--primary" disabled={busy} onClick={() => void save()} data-testid="music-save">
              {t("common.save")}
            </button>
            <button type="button" className="kv-btn" onClick={() => void skip()} data-testid="music-skip">
              {t("musicPlayer.skip")}
            </button>
          </div>
          {noticeLine(notice, "music-settings-notice")}
          {noticeLine(skipNotice, "music-skip-notice")}
        </>
      )}
      {!settings && noticeLine(notice, "music-settings-notice")}

      <div className="kv-subsection">
        <h3>{t("musicPlayer.preview")}</h3>
        <div className="kv-music-preview-frame" data-testid="music-preview-player">
          <MusicPlayerSurface preview onLanguage={keepDashboardLanguage} onOwner={setOwner} />
        </div>
        <div className="kv-form">
          <label className="kv-field">
            {t("musicPlayer.previewMessage")}
            <input value={preview.message} placeholder="!music https://youtu.be/…" onChange={(e) => setPreview({ ...preview, message: e.target.value })} />
          </label>
          <label className="kv-field kv-field--narrow">
            {t("musicPlayer.previewAmount")}
            <input inputMode="decimal" value={preview.amountVnd} onChange={(e) => setPreview({ ...preview, amountVnd: e.target.value })} />
          </label>
          <label className="kv-field kv-field--narrow">
            {t("musicPlayer.previewPlatform")}
            <select value={preview.platform} onChange={(e) => setPreview({ ...preview, platform: e.target.value })}>
              {PREVIEW_PLATFORMS.map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="kv-btn" disabled={!owner} onClick={() => void sendPreview()} data-testid="music-preview-send">
            {t("musicPlayer.previewSend")}
          </button>
        </div>
        {noticeLine(previewNotice, "music-preview-notice")}
      </div>
    </section>
  );
}
