// The updater's status document and what the panel makes of it.

export type UpdaterPhase = "disabled" | "idle" | "checking" | "up_to_date" | "available" | "downloading" | "ready" | "installing" | "error";

export interface UpdaterStatus {
  configured: boolean;
  distribution: "portable" | "microsoft_store";
  currentVersion: string;
  displayVersion: string;
  channel: string;
  phase: UpdaterPhase;
  latestVersion: string | null;
  publishedAt: string | null;
  notes: string | null;
  critical: boolean;
  minimumVersion: string | null;
  downloadedBytes: number;
  totalBytes: number;
  progressPercent: number;
  checkedAt: string | null;
  error: string | null;
  installFailure: string | null;
  /** The codes of the two texts above, by which the panel says them in its own words. */
  errorCode: string | null;
  installFailureCode: string | null;
}

export interface UpdateActions {
  check: boolean;
  download: boolean;
  install: boolean;
}

/** Which buttons the panel offers in a phase; nothing while an operation runs. */
export function actionsFor(status: UpdaterStatus, busy: boolean): UpdateActions {
  const usable = status.configured && status.distribution === "portable" && !busy;
  const running = status.phase === "checking" || status.phase === "downloading" || status.phase === "installing";
  const offered = status.latestVersion !== null && status.latestVersion !== status.currentVersion;
  return {
    check: usable && !running,
    download: usable && (status.phase === "available" || (status.phase === "error" && offered)),
    install: usable && status.phase === "ready",
  };
}

/** The progress bar's value: the program's own percentage, kept within 0..100. */
export function progressOf(status: UpdaterStatus): number {
  const p = Number.isFinite(status.progressPercent) ? status.progressPercent : 0;
  return Math.max(0, Math.min(100, Math.trunc(p)));
}
