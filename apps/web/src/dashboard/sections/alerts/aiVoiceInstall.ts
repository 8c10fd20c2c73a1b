// The AI voice engine's status as GET /api/alerts/tts/status answers it, and
// what the card makes of it.
import { TABLES, type MessageKey } from "../../../lib/i18n";

export type AiVoiceState = "not_installed" | "installing" | "ready" | "error";

export interface AiVoiceStatus {
  state: AiVoiceState;
  stage: string;
  message: string;
  downloadedBytes: number;
  totalBytes: number;
  progressPercent: number;
  installed: boolean;
  voiceQualityReady: boolean;
  warmed: boolean;
  error: string | null;
  failureCode: string | null;
}

/** A click may start an install unless one runs. */
export function canStartInstall(status: AiVoiceStatus, busy: boolean): boolean {
  return !busy && status.state !== "installing";
}

/** The percent shown never goes below one seen earlier in the same install. */
export function shownPercent(status: AiVoiceStatus, previous: number): number {
  const now = Math.max(0, Math.min(100, Math.floor(status.progressPercent)));
  return status.state === "installing" ? Math.max(now, previous) : now;
}

const known = (key: string): key is MessageKey => key in TABLES.vi;

/** The table's text for the install's stage, when the stage is one the card knows. */
export function stageKey(status: AiVoiceStatus): MessageKey | null {
  const key = `aiVoice.install.stage.${status.stage}`;
  return known(key) ? key : null;
}

// A download refused for its size or digest: in a build whose packages are
// not pinned yet, every download ends so, whatever the network does.
const REFUSED_DOWNLOAD = /\bdownload_(?:checksum|size)_mismatch:/;

/** Why a failed install or warm-up stopped, as a sentence key; none unless the engine is in error. */
export function failureKey(status: AiVoiceStatus): MessageKey | null {
  if (status.state !== "error") return null;
  if (status.error && REFUSED_DOWNLOAD.test(status.error)) return "aiVoice.install.failure.unpinned";
  const kind = `aiVoice.install.failure.${status.failureCode ?? ""}`;
  if (status.failureCode && known(kind)) return kind;
  return status.stage === "warm_failed" ? "aiVoice.install.failure.warm" : "aiVoice.install.failure.other";
}
