// The combined OBS page's one overlay-state document, as its socket brought
// it and has changed it since: a layer that starts after the snapshot (the
// layout switched it on, the dashboard previews it) takes its member from
// here, as its own new socket's snapshot would have handed it.
import { languageOf, timerFromMessage, type SocketMessage } from "./envelope";
import type { HeldFrame } from "./realtimeFeed";
import type { TimerState } from "./types";

/**
 * Envelopes whose payload is a whole member of the document: "replace" puts
 * it in; "drop" removes the member, whose envelope does not carry it whole
 * (a layer that needs it reads it again). The timer follows its own version
 * order through `timerFromMessage`.
 */
const MEMBER_CHANGES: Record<string, { member: string; change: "replace" | "drop" }> = {
  "goals.updated": { member: "goals", change: "replace" },
  "leaderboard.updated": { member: "leaderboard", change: "replace" },
  "spinwheel.settings_updated": { member: "spinwheel", change: "replace" },
  "timer.appearance_updated": { member: "timerAppearance", change: "replace" },
  "recent_events.settings_updated": { member: "recentEventsSettings", change: "replace" },
  "alerts.settings_updated": { member: "alerts", change: "replace" },
  "obs.layout": { member: "obsLayout", change: "replace" },
  "alerts.media_updated": { member: "alertMedia", change: "drop" },
  "music.settings_updated": { member: "music", change: "drop" },
  // The list is read again after these; none carries it.
  "event.processed": { member: "recentEvents", change: "drop" },
  "event.ignored": { member: "recentEvents", change: "drop" },
  "membership.updated": { member: "recentEvents", change: "drop" },
  "events.v382_imported": { member: "recentEvents", change: "drop" },
};

function changeOf(type: string) {
  if (type.startsWith("events.history_")) return { member: "recentEvents", change: "drop" as const };
  return MEMBER_CHANGES[type];
}

/** The held snapshot after `message`: a new snapshot replaces it, an envelope changes its members. */
export function keepOverlayDocument(held: HeldFrame | null, message: SocketMessage, receivedAtMs: number): HeldFrame | null {
  if (message.kind === "snapshot") return { message, receivedAtMs };
  if (!held || held.message.kind !== "snapshot") return held;
  const snapshot = held.message;
  let payload = snapshot.payload;
  const timer = timerFromMessage(message, (payload.timer ?? null) as TimerState | null);
  if (timer) payload = { ...payload, timer };
  const change = changeOf(message.type);
  if (change?.change === "replace" && typeof message.payload === "object" && message.payload !== null) {
    payload = { ...payload, [change.member]: message.payload };
  } else if (change?.change === "drop" && change.member in payload) {
    payload = { ...payload };
    delete payload[change.member];
  }
  const language = languageOf(message) ?? snapshot.language;
  if (payload === snapshot.payload && language === snapshot.language) return held;
  return { message: { ...snapshot, payload, language }, receivedAtMs: held.receivedAtMs };
}
