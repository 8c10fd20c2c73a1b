// The dashboard's donation-music card: the settings form (always saved as the
// whole document), the reviewed clips (added from a video link and removed,
// each saved at once), the skip button, the skip hotkey with its recording of
// a new combination, and the preview player (the music overlay's player drawn
// in the card) with the form that tries a request on it.
import { useCallback, useEffect, useRef, useState } from "react";
import { NewerCopyNotice, useProgramDocument } from "../../dashboard/documents";
import { readVnd, VndField } from "../../dashboard/VndField";
import { ApiError, errorMessage, request } from "../../lib/api";
import { errorText, looksLikeCode, useI18n } from "../../lib/i18n";
import { platformName } from "../../lib/words";
import { MusicPlayerSurface } from "../../overlays/MusicOverlay";
import "./musicSettings.css";
import { MusicDenyList } from "./MusicDenyList";
import {
  ATTRIBUTION_MAX_CHARS,
  CAPTURE_GIVE_UP_MS,
  HOTKEY_POLL_MS,
  MUSIC_BOUNDS,
  MUSIC_DESIGNS,
  PREVIEW_PLATFORMS,
  REVIEW_END_MAX_SECONDS,
  aYearFrom,
  captureStep,
  clockText,
  newTier,
  reviewedClipFrom,
  settingsBody,
  wholeNumber,
  type HotkeyStatus,
  type MusicSettings,
  type MusicTier,
  type ReviewedClip,
  type ReviewForm,
} from "./musicSettings";

type Notice = { ok: boolean; text: string } | null;

// The dashboard's own language switch decides its language; the preview
// player's copy of it changes nothing here.
const keepDashboardLanguage = () => undefined;

const isMusicSettings = (v: unknown): v is MusicSettings =>
  typeof v === "object" && v !== null && Array.isArray((v as MusicSettings).tiers) && Array.isArray((v as MusicSettings).reviewedClips);

export function MusicSettingsPanel() {
  const { t } = useI18n();
  // The document as the program last answered or announced it; the form
  // follows it while untouched. The reviewed clips are saved on their own, on
  // top of it, so they follow even under an edit of the form.
  const program = useProgramDocument<MusicSettings>(() => request("GET", "/api/music/settings"), "music.settings_updated", {
    accepts: isMusicSettings,
    live: ["reviewedClips"],
  });
  const { draft: settings, setDraft: setSettings } = program;
  const [volumeText, setVolumeText] = useState("");
  const [notice, setNotice] = useState<Notice>(null);
  const [busy, setBusy] = useState(false);
  const [hotkey, setHotkey] = useState<HotkeyStatus | null>(null);
  const [capturing, setCapturing] = useState(false);
  const [owner, setOwner] = useState<string | null>(null);
  const [preview, setPreview] = useState({ message: "", amountVnd: "20000", platform: "youtube" });
  const [previewNotice, setPreviewNotice] = useState<Notice>(null);
  const [skipNotice, setSkipNotice] = useState<Notice>(null);

  // A refused save carries the music code as its message ("invalid_request"
  // is only the kind of refusal): the sentence is the code's.
  const explain = useCallback(
    (e: unknown) => {
      if (e instanceof ApiError && looksLikeCode(e.message)) return errorText(e.message.trim(), "");
      return errorMessage(e, t("errors.network"));
    },
    [t],
  );
  // The volume box follows the document's volume unless it already reads as it.
  const volume = settings?.volume;
  useEffect(() => {
    if (volume !== undefined) setVolumeText((text) => (wholeNumber(text, MUSIC_BOUNDS.volume.min, MUSIC_BOUNDS.volume.max) === volume ? text : String(volume)));
  }, [volume]);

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

  const update = (change: Partial<MusicSettings>) => setSettings((s) => ({ ...s, ...change }));
  const updateTier = (index: number, change: Partial<MusicTier>) =>
    setSettings((s) => ({ ...s, tiers: s.tiers.map((tier, i) => (i === index ? { ...tier, ...change } : tier)) }));
  const editVolume = (text: string) => {
    setVolumeText(text);
    const n = wholeNumber(text, MUSIC_BOUNDS.volume.min, MUSIC_BOUNDS.volume.max);
    if (n !== null) update({ volume: n });
  };

  const save = async () => {
    if (!settings) return;
    const volume = wholeNumber(volumeText, MUSIC_BOUNDS.volume.min, MUSIC_BOUNDS.volume.max);
    if (volume === null) {
      setNotice({ ok: false, text: t("musicPlayer.volumeInvalid") });
      return;
    }
    setBusy(true);
    setNotice(null);
    try {
      // Thresholds are read as their boxes say ("50.000" is fifty thousand đồng).
      const tiers = settings.tiers.map((tier) => ({ ...tier, thresholdVnd: readVnd(tier.thresholdVnd, "nonNegative", `${t("musicPlayer.threshold")} (${tier.id})`, t) }));
      const body = settingsBody({ ...settings, tiers, volume });
      if (await program.save(() => request<MusicSettings>("PUT", "/api/music/settings", { json: body }))) {
        setNotice({ ok: true, text: t("common.saved") });
      }
    } catch (e) {
      setNotice({ ok: false, text: explain(e) });
    } finally {
      setBusy(false);
    }
  };

  const saveReviewedClips = async (reviewedClips: ReviewedClip[]): Promise<string | null> => {
    const stored = program.current;
    if (!stored) return t("errors.generic");
    try {
      program.adopt(await request<MusicSettings>("PUT", "/api/music/settings", { json: settingsBody({ ...stored, reviewedClips }) }));
      return null;
    } catch (e) {
      return explain(e);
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
      if (binding) setSettings((s) => ({ ...s, skipHotkey: { ...s.skipHotkey, binding } }));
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
      const amountVnd = readVnd(preview.amountVnd, "nonNegative", t("musicPlayer.previewAmount"), t);
      await request("POST", "/api/music/preview", { json: { ...preview, amountVnd, owner: owner ?? "" } });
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
      {program.loadError && <p className="kv-status__error">{program.loadError}</p>}
      <NewerCopyNotice newer={program.newer && !busy} onTake={program.takeNewer} />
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
                <VndField kind="nonNegative" label={t("musicPlayer.threshold")} value={tier.thresholdVnd} onChange={(text) => updateTier(index, { thresholdVnd: text })} />
                <label className="kv-field kv-field--narrow">
                  {t("musicPlayer.clipSeconds")}
                  <input
                    type="number"
                    min={MUSIC_BOUNDS.clipSeconds.min}
                    max={MUSIC_BOUNDS.clipSeconds.max}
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
              <input inputMode="numeric" value={volumeText} onChange={(e) => editVolume(e.target.value)} data-testid="music-volume" />
            </label>
          </div>

          <ReviewedClips clips={settings.reviewedClips} onSave={saveReviewedClips} />
          <MusicDenyList />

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
          <VndField kind="nonNegative" label={t("musicPlayer.previewAmount")} value={preview.amountVnd} onChange={(text) => setPreview({ ...preview, amountVnd: text })} />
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
        {noticeLine(previewNotice, "music-preview-notice")}
      </div>
    </section>
  );
}

const emptyReview = (): ReviewForm => ({
  link: "",
  start: "",
  end: "",
  decision: "block",
  validUntil: aYearFrom(new Date()),
  rightsConfirmed: false,
  attribution: "",
});

/**
 * The reviewed clips: each an allow or block decision for a span of one
 * video, added from the video's link and saved at once, as is a removal.
 */
function ReviewedClips({ clips, onSave }: { clips: ReviewedClip[]; onSave: (next: ReviewedClip[]) => Promise<string | null> }) {
  const { t, language } = useI18n();
  const [form, setForm] = useState<ReviewForm>(emptyReview);
  const [notice, setNotice] = useState<Notice>(null);
  const [busy, setBusy] = useState(false);
  const edit = (change: Partial<ReviewForm>) => setForm((f) => ({ ...f, ...change }));

  const save = async (next: ReviewedClip[], done: string) => {
    setBusy(true);
    setNotice(null);
    const failure = await onSave(next);
    setBusy(false);
    setNotice(failure ? { ok: false, text: failure } : { ok: true, text: done });
    return failure === null;
  };
  const add = async () => {
    const clip = reviewedClipFrom(form, clips);
    if (typeof clip === "string") {
      setNotice({ ok: false, text: t(`musicPlayer.review.problem.${clip}`) });
      return;
    }
    if (await save([...clips, clip], t("musicPlayer.review.added"))) setForm(emptyReview());
  };
  const day = (iso: string) => new Date(iso).toLocaleDateString(language === "vi" ? "vi-VN" : "en-GB");
  const now = Date.now();

  return (
    <fieldset className="kv-fieldset" data-testid="music-reviewed">
      <legend>{t("musicPlayer.reviewed")}</legend>
      <p className="kv-hint">{t("musicPlayer.review.hint")}</p>
      {clips.length === 0 ? (
        <p className="kv-hint">{t("musicPlayer.review.none")}</p>
      ) : (
        <ul className="kv-reviewed-list">
          {clips.map((clip, index) => (
            <li className="kv-row" key={`${clip.videoId}-${clip.startSeconds}-${index}`} data-testid="music-reviewed-clip" data-decision={clip.decision}>
              <span className={`kv-reviewed-decision kv-reviewed-decision--${clip.decision}`}>{t(`musicPlayer.decision.${clip.decision}`)}</span>
              <a href={clip.referenceUrl} target="_blank" rel="noreferrer noopener">
                {clip.videoId}
              </a>
              <span>
                {clockText(clip.startSeconds)}–{clip.endSeconds >= REVIEW_END_MAX_SECONDS ? t("musicPlayer.review.endAll") : clockText(clip.endSeconds)}
              </span>
              <span className="kv-hint-inline">
                {Date.parse(clip.validUntil) > now
                  ? t("musicPlayer.review.until", { date: day(clip.validUntil) })
                  : t("musicPlayer.review.expired", { date: day(clip.validUntil) })}
              </span>
              {clip.attribution && <span className="kv-hint-inline">{clip.attribution}</span>}
              <button
                type="button"
                className="kv-btn kv-btn--small kv-btn--danger"
                disabled={busy}
                onClick={() => void save(clips.filter((_, i) => i !== index), t("musicPlayer.review.removed"))}
              >
                {t("common.delete")}
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="kv-form" data-testid="music-review-form">
        <label className="kv-field kv-field--wide">
          {t("musicPlayer.review.link")}
          <input value={form.link} placeholder="https://youtu.be/…" onChange={(e) => edit({ link: e.target.value })} />
        </label>
        <label className="kv-field kv-field--narrow">
          {t("musicPlayer.review.start")}
          <input value={form.start} placeholder="0:00" onChange={(e) => edit({ start: e.target.value })} />
        </label>
        <label className="kv-field kv-field--narrow">
          {t("musicPlayer.review.end")}
          <input value={form.end} placeholder={t("musicPlayer.review.endAll")} onChange={(e) => edit({ end: e.target.value })} />
        </label>
        <label className="kv-field kv-field--narrow">
          {t("musicPlayer.review.decision")}
          <select value={form.decision} onChange={(e) => edit({ decision: e.target.value === "allow" ? "allow" : "block" })}>
            <option value="block">{t("musicPlayer.review.decision.block")}</option>
            <option value="allow">{t("musicPlayer.review.decision.allow")}</option>
          </select>
        </label>
        <label className="kv-field kv-field--narrow">
          {t("musicPlayer.review.validUntil")}
          <input type="date" value={form.validUntil} onChange={(e) => edit({ validUntil: e.target.value })} />
        </label>
        <label className="kv-field">
          {t("musicPlayer.review.attribution")}
          <input value={form.attribution} maxLength={ATTRIBUTION_MAX_CHARS} onChange={(e) => edit({ attribution: e.target.value })} />
        </label>
        <label className="kv-check">
          <input type="checkbox" checked={form.rightsConfirmed} onChange={(e) => edit({ rightsConfirmed: e.target.checked })} />
          {t("musicPlayer.review.rightsConfirmed")}
        </label>
        <button type="button" className="kv-btn" disabled={busy} onClick={() => void add()} data-testid="music-review-add">
          {t("musicPlayer.review.add")}
        </button>
      </div>
      {notice && (
        <p className={notice.ok ? "kv-status__ok" : "kv-status__error"} role="status" data-testid="music-review-notice">
          {notice.text}
        </p>
      )}
    </fieldset>
  );
}
