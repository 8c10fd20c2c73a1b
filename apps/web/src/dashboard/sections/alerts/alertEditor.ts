// The alert editor's rules that are not drawing: what choosing a voice
// changes in a profile, which presented alert answers a test the editor
// fired, where a placeholder goes into a template, and what deleting a
// medium is asked with.
import {
  isAlertItem,
  PREVIEW_PAIRS,
  type AlertItem,
  type AlertKindRef,
  type AlertPlatform,
  type AlertProfile,
  type AlertQueueView,
  type AlertSettings,
  type AlertVariant,
  type LocalVoice,
} from "../../../lib/alerts";
import type { Translate } from "../../../lib/i18n";
import { kindsText, kindText } from "./alertParts";

/** A profile speaking with the voice: its engine, its id, and for the machine's voices their language. */
export function withVoice(profile: AlertProfile, voice: LocalVoice): AlertProfile {
  if (voice.engine === "vieneu") return { ...profile, ttsEngine: "vieneu", voiceId: voice.id };
  return { ...profile, ttsEngine: "windows", voiceId: voice.id, language: voice.language || profile.language };
}

/** Whether the profile speaks with this voice of that list. */
export function speaksWith(profile: AlertProfile, voice: LocalVoice): boolean {
  const engine = voice.engine === "vieneu" ? "vieneu" : "windows";
  return profile.ttsEngine === engine && profile.voiceId.trim() === voice.id;
}

export function withProfile(settings: AlertSettings, platform: AlertPlatform, profile: AlertProfile): AlertSettings {
  return { ...settings, [platform]: profile };
}

/**
 * The presented alert of a test the editor fired: the program renders the
 * route's answer and the queue's alert separately, so it is the first
 * pending test alert of that platform and kind numbered after the answer,
 * once its speech is ready.
 */
export function presentedPreview(events: unknown[], platform: string, kind: string, after: number): AlertItem | null {
  for (const event of events) {
    if (!isAlertItem(event)) continue;
    if (event.platform === platform && event.kind === kind && event.preview && event.sequence > after && !event.audioPending) {
      return event;
    }
  }
  return null;
}

/** The template with the token put over the selection; the caret lands after it. */
export function insertToken(text: string, start: number, end: number, token: string): { text: string; caret: number } {
  const from = Math.max(0, Math.min(start, text.length));
  const to = Math.max(from, Math.min(end, text.length));
  return { text: text.slice(0, from) + token + text.slice(to), caret: from + token.length };
}

/** "VoiceGender(1)" and the like as the picker's word for it, if any. */
export function voiceGender(gender: string): "female" | "male" | null {
  if (gender === "VoiceGender(1)" || /^(nữ|female|f)$/i.test(gender.trim())) return "female";
  if (gender === "VoiceGender(0)" || /^(nam|male|m)$/i.test(gender.trim())) return "male";
  return null;
}

/** A profile's kinds as the dashboard lists them: the known ones in its order, then the streamer's own by name. */
export function kindsInOrder(platform: AlertPlatform, kinds: string[]): string[] {
  const known = PREVIEW_PAIRS.filter(([p]) => p === platform).map(([, k]) => k);
  const rank = (k: string) => (known.includes(k) ? known.indexOf(k) : known.length);
  return [...kinds].sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
}

/** The answer of a test alert: its number, and that only tests show while alerts are off. */
export function previewSentText(t: Translate, sequence: number, enabled: boolean): string {
  return t(enabled ? "alerts.previewSent" : "alerts.previewSentOff", { sequence });
}

/** The settings with a kind added to (a variant given) or removed from (none) a platform's profile. */
export function withKind(settings: AlertSettings, platform: AlertPlatform, kind: string, variant: AlertVariant | null): AlertSettings {
  const variants = { ...settings[platform].variants };
  if (variant) variants[kind] = variant;
  else delete variants[kind];
  return withProfile(settings, platform, { ...settings[platform], variants });
}

/**
 * In "sequential" mode the overlay shows one alert at a time, while the
 * program may already count the next ones as playing: only the first of them
 * is on screen, the rest wait for their turn on the page.
 */
export function queueStatuses(items: AlertQueueView[], sequential: boolean): string[] {
  let showing = false;
  return items.map((item) => {
    if (!sequential || item.status !== "playing") return item.status;
    if (showing) return "waitingOnPage";
    showing = true;
    return item.status;
  });
}

/**
 * What deleting a medium asks: the kinds that use it, in the saved settings
 * and in the editor's unsaved draft (those apart). The deletion takes it out
 * of the saved kinds; the draft keeps naming it wherever it does, so the
 * question names those kinds too, whose save is refused until another
 * picture or sound is chosen for them.
 */
export function deleteQuestion(name: string, saved: AlertKindRef[], draft: AlertKindRef[], t: Translate): string {
  const key = (k: AlertKindRef) => `${k.platform}/${k.kind}`;
  const savedKeys = new Set(saved.map(key));
  const unsaved = draft.filter((k) => !savedKeys.has(key(k)));
  const count = saved.length + unsaved.length;
  if (count === 0) return t("alerts.deleteConfirm", { name });
  const kinds = [...saved.map((k) => kindText(k, t)), ...unsaved.map((k) => t("alerts.deleteConfirmUnsaved", { kind: kindText(k, t) }))];
  const question = t("alerts.deleteConfirmUsed", { name, count, kinds: kinds.join(", ") });
  return draft.length > 0 ? `${question} ${t("alerts.deleteConfirmDraft", { kinds: kindsText(draft, t) })}` : question;
}
