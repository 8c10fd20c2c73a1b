// The AI voice engine's status as GET /api/alerts/tts/status answers it.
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
