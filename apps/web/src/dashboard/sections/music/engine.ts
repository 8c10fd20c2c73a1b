// The music engine's install status as GET /api/music/engine answers it.
import { TABLES, type MessageKey } from "../../../lib/i18n";

export type EngineState = "not_installed" | "installing" | "extracting" | "ready" | "failed";

export interface EngineStatus {
  state: EngineState;
  downloadedBytes: number;
  totalBytes: number;
  error: string | null;
}

/** Whole percent of the download, 0..100. */
export function engineProgress(status: EngineStatus): number {
  if (status.totalBytes <= 0) return 0;
  return Math.min(100, Math.floor((status.downloadedBytes * 100) / status.totalBytes));
}

/** An install may be asked for when none runs and the engine is not there. */
export function canInstall(status: EngineStatus, busy: boolean): boolean {
  return !busy && (status.state === "not_installed" || status.state === "failed");
}

/** Megabytes with one decimal, as the card shows them. */
export function megabytes(bytes: number): string {
  return (bytes / 1_000_000).toFixed(1);
}

/** The sentence key of a failed install: its code's own, else the general one; none when nothing failed. */
export function engineFailureKey(status: EngineStatus): MessageKey | null {
  if (status.state !== "failed" && status.error === null) return null;
  const key = `error.${status.error ?? ""}`;
  return key in TABLES.vi ? key : "music.engine.failure.other";
}
