// The dashboard's donation-music card: the settings form (always saved as the
// whole document) with its tiers, the reviewed clips (each saved at once),
// the deny list, the skip hotkey and the skip button, then the preview player.
import { useEffect, useState } from "react";
import { MUSIC } from "../../../generated/documentRules";
import { NewerCopyNotice, useProgramDocument } from "../../documents";
import { numbersBlock } from "../../SaveButton";
import { readWorded } from "../../forms";
import { readVnd } from "../../VndField";
import { api } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import "./musicSettings.css";
import { MusicDenyList } from "./MusicDenyList";
import { musicRefusal, NoticeLine, type Notice } from "./musicNotice";
import { saying, type Said } from "../../../lib/routeFailure";
import { MusicPreview } from "./MusicPreview";
import { MusicTiersFieldset, tierName } from "./MusicTiersFieldset";
import { ReviewedClips } from "./ReviewedClips";
import { MUSIC_BOUNDS, MUSIC_DESIGNS, settingsBody, wholeNumber, type MusicSettings, type ReviewedClip } from "./musicSettings";
import { SkipHotkeyFieldset, useHotkeyStatus } from "./SkipHotkeyFieldset";

const isMusicSettings = (v: unknown): v is MusicSettings =>
  typeof v === "object" && v !== null && Array.isArray((v as MusicSettings).tiers) && Array.isArray((v as MusicSettings).reviewedClips);

export function MusicSettingsPanel() {
  const { t } = useI18n();
  // The document as the program last answered or announced it; the form
  // follows it while untouched. The reviewed clips are saved on their own, on
  // top of it, so they follow even under an edit of the form.
  const program = useProgramDocument<MusicSettings>(api.music.settings<MusicSettings>, "music.settings_updated", {
    accepts: isMusicSettings,
    live: ["reviewedClips"],
  });
  const { draft: settings, setDraft: setSettings } = program;
  const [volumeText, setVolumeText] = useState("");
  const [notice, setNotice] = useState<Notice>(null);
  const [busy, setBusy] = useState(false);
  const hotkey = useHotkeyStatus();
  const [skipNotice, setSkipNotice] = useState<Notice>(null);

  // The volume box follows the document's volume unless it already reads as it.
  const volume = settings?.volume;
  useEffect(() => {
    if (volume !== undefined)
      setVolumeText((text) => (wholeNumber(text, MUSIC_BOUNDS.volume.min, MUSIC_BOUNDS.volume.max) === volume ? text : String(volume)));
  }, [volume]);

  // A tier's box that breaks its bound says so beside itself; the save waits.
  const blocked = settings
    ? numbersBlock(
        t,
        settings.tiers.map((tier) => [MUSIC.tier, tier] as const),
      )
    : null;

  const update = (change: Partial<MusicSettings>) => setSettings((s) => ({ ...s, ...change }));
  const editVolume = (text: string) => {
    setVolumeText(text);
    const n = wholeNumber(text, MUSIC_BOUNDS.volume.min, MUSIC_BOUNDS.volume.max);
    if (n !== null) update({ volume: n });
  };

  const save = async () => {
    if (!settings) return;
    const volume = wholeNumber(volumeText, MUSIC_BOUNDS.volume.min, MUSIC_BOUNDS.volume.max);
    if (volume === null) {
      setNotice({ ok: false, say: saying("musicPlayer.volumeInvalid") });
      return;
    }
    setBusy(true);
    setNotice(null);
    try {
      // Thresholds are read as their boxes say ("50.000" is fifty thousand đồng).
      const tiers = readWorded(
        (t) =>
          settings.tiers.map((tier, index) => ({
            ...tier,
            thresholdVnd: readVnd(tier.thresholdVnd, "nonNegative", `${tierName(index, t)} – ${t("musicPlayer.threshold")}`, t),
          })),
        t,
      );
      const body = settingsBody({ ...settings, tiers, volume });
      if (await program.save(() => api.music.putSettings(body))) {
        setNotice({ ok: true, say: saying("common.saved") });
      }
    } catch (e) {
      setNotice({ ok: false, say: musicRefusal(e) });
    } finally {
      setBusy(false);
    }
  };

  const saveReviewedClips = async (reviewedClips: ReviewedClip[]): Promise<Said | null> => {
    const stored = program.current;
    if (!stored) return saying("errors.generic");
    try {
      program.adopt(await api.music.putSettings(settingsBody({ ...stored, reviewedClips })));
      return null;
    } catch (e) {
      return musicRefusal(e);
    }
  };

  const skip = async () => {
    setSkipNotice(null);
    try {
      const answer = await api.music.skip();
      setSkipNotice({ ok: true, say: saying(answer.skipped ? "musicPlayer.skipped" : "musicPlayer.nothingToSkip") });
    } catch (e) {
      setSkipNotice({ ok: false, say: musicRefusal(e) });
    }
  };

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
              <input
                type="checkbox"
                checked={settings.enabled}
                onChange={(e) => update({ enabled: e.target.checked })}
                data-testid="music-enabled"
              />
              {t("musicPlayer.enabled")}
            </label>
          </div>

          <MusicTiersFieldset tiers={settings.tiers} onChange={(tiers) => update({ tiers })} />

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
          <SkipHotkeyFieldset
            hotkey={settings.skipHotkey}
            status={hotkey}
            onChange={(skipHotkey) => update({ skipHotkey })}
            onBinding={(binding) => setSettings((s) => ({ ...s, skipHotkey: { ...s.skipHotkey, binding } }))}
            onNotice={setNotice}
          />

          <div className="kv-actions">
            <button
              type="button"
              className="kv-btn kv-btn--primary"
              disabled={busy || blocked !== null}
              onClick={() => void save()}
              data-testid="music-save"
            >
              {t("common.save")}
            </button>
            <button type="button" className="kv-btn" onClick={() => void skip()} data-testid="music-skip">
              {t("musicPlayer.skip")}
            </button>
          </div>
          {blocked !== null && (
            <p className="kv-save-blocked" role="status" data-testid="save-blocked">
              {blocked}
            </p>
          )}
          <NoticeLine notice={notice} testId="music-settings-notice" />
          <NoticeLine notice={skipNotice} testId="music-skip-notice" />
        </>
      )}
      {!settings && <NoticeLine notice={notice} testId="music-settings-notice" />}

      <MusicPreview />
    </section>
  );
}
