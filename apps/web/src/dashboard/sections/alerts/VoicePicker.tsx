// The voice picker: this computer's voices (Vietnamese first, as the program
// lists them) beside the AI voices, each with its language and a listen
// button; the AI list tells why it is empty and leads to the engine's card.
import { useEffect, useState } from "react";
import { errorMessage } from "../../../lib/api";
import { type AlertProfile, type LocalVoice, type VoiceLists } from "../../../lib/alerts";
import { useI18n } from "../../../lib/i18n";
import { speaksWith, voiceGender } from "./alertEditor";
import { api } from "../../../lib/endpoints";

/** The element id of the AI Vocal engine's card: its heading. */
export const AI_ENGINE_CARD = "kv-ai-voice-heading";
/** The dashboard's address of the engine card (its section and panel), for a card drawn elsewhere. */
const AI_ENGINE_HREF = "#/alerts/ai-voice";

function VoiceRow({
  voice,
  profile,
  busy,
  onPick,
  onListen,
}: {
  voice: LocalVoice;
  profile: AlertProfile;
  busy: boolean;
  onPick: (voice: LocalVoice) => void;
  onListen: (voice: LocalVoice) => void;
}) {
  const { t } = useI18n();
  const inUse = speaksWith(profile, voice);
  const gender = voiceGender(voice.gender);
  return (
    <li className="kv-alerts__voice" data-voice={voice.id} data-in-use={inUse || undefined}>
      <label className="kv-check">
        <input type="radio" name={`kv-voice-${voice.engine}`} checked={inUse} onChange={() => onPick(voice)} />
        <span className="kv-alerts__voice-name">{voice.displayName}</span>
      </label>
      <span className="kv-muted kv-alerts__voice-meta">
        {voice.language}
        {gender ? ` · ${t(gender === "female" ? "alerts.voices.female" : "alerts.voices.male")}` : ""}
        {voice.region ? ` · ${voice.region}` : ""}
      </span>
      {inUse && <span className="kv-alerts__badge">{t("alerts.voices.inUse")}</span>}
      <button type="button" disabled={busy} onClick={() => onListen(voice)}>
        {t("alerts.voices.listen")}
      </button>
    </li>
  );
}

export function VoicePicker({
  profile,
  busy,
  onPick,
  onListen,
}: {
  profile: AlertProfile;
  busy: boolean;
  onPick: (voice: LocalVoice) => void;
  onListen: (voice: LocalVoice) => void;
}) {
  const { t } = useI18n();
  const [lists, setLists] = useState<VoiceLists | null>(null);
  // Kept as it failed and worded when shown, so a language switch rewords it.
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  const [filter, setFilter] = useState("");
  useEffect(() => {
    let live = true;
    api.alerts
      .voices()
      .then((v) => live && setLists(v))
      .catch((e) => live && setFailure({ error: e }));
    return () => {
      live = false;
    };
  }, []);
  const error = failure === null ? null : errorMessage(failure.error, t("errors.network"));

  if (error)
    return (
      <p className="kv-status__error" role="alert">
        {error}
      </p>
    );
  if (!lists) return <p className="kv-muted">{t("alerts.voices.loading")}</p>;

  const needle = filter.trim().toLowerCase();
  const machine = lists.windowsVoices.filter(
    (v) => !needle || v.displayName.toLowerCase().includes(needle) || v.language.toLowerCase().includes(needle),
  );
  const installed = lists.status?.installed === true;
  const aiWhyEmpty = !installed
    ? lists.status?.state === "installing"
      ? t("alerts.voices.aiInstalling")
      : t("alerts.voices.aiMissing")
    : t("alerts.voices.aiEmpty");
  const row = (voice: LocalVoice) => (
    <VoiceRow key={`${voice.engine}:${voice.id}`} voice={voice} profile={profile} busy={busy} onPick={onPick} onListen={onListen} />
  );

  return (
    <div className="kv-alerts__voices">
      <section className="kv-alerts__voice-list" aria-labelledby="kv-voices-machine" data-testid="voices-machine">
        <h4 id="kv-voices-machine">{t("alerts.voices.machine")}</h4>
        <label className="kv-field">
          <span>{t("alerts.voices.filter")}</span>
          <input type="search" value={filter} onChange={(e) => setFilter(e.target.value)} />
        </label>
        {lists.windowsVoices.length === 0 ? <p className="kv-muted">{t("alerts.voices.machineEmpty")}</p> : <ul>{machine.map(row)}</ul>}
      </section>
      <section className="kv-alerts__voice-list" aria-labelledby="kv-voices-ai" data-testid="voices-ai">
        <h4 id="kv-voices-ai">{t("alerts.voices.ai")}</h4>
        {lists.vieneuVoices.length > 0 ? (
          <ul>{lists.vieneuVoices.map((v) => row({ ...v, engine: "vieneu" }))}</ul>
        ) : (
          <div className="kv-alerts__voice-empty" data-testid="voices-ai-empty">
            <p>{aiWhyEmpty}</p>
            {!installed && profile.ttsEngine === "vieneu" && <p className="kv-muted">{t("alerts.voices.fallbackNote")}</p>}
            <a
              href={AI_ENGINE_HREF}
              onClick={(e) => {
                const card = document.getElementById(AI_ENGINE_CARD);
                if (!card) return;
                e.preventDefault();
                card.scrollIntoView({ behavior: "smooth", block: "start" });
              }}
            >
              {t("alerts.voices.openEngine")}
            </a>
          </div>
        )}
      </section>
      <p className="kv-hint">{t("alerts.voices.listenHint")}</p>
    </div>
  );
}
