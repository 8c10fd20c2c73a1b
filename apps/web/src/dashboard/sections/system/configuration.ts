// The configuration package routes' answers and the panel's small rules.
import { CONFIGURATION_PACKAGE } from "../../../generated/documentRules";

export interface PackageSummary {
  id: string;
  sourceVersion: string;
  createdAt: string;
  settings: number;
  assets: number;
  bytes: number;
  hasGoogleLogin: boolean;
}

export interface RestoreStatus {
  pending: boolean;
  /** `interrupted`: a commit cut off (the app killed, the power gone) and undone at the next start. */
  lastRestore: { id: string; success: boolean; message: string; interrupted?: boolean } | null;
}

/** The sentence for the last restore's outcome: restored, cut off and undone, or failed. */
export function lastRestoreWords(
  last: NonNullable<RestoreStatus["lastRestore"]>,
): "configuration.lastSuccess" | "configuration.lastCutOff" | "configuration.lastFailure" {
  if (last.success) return "configuration.lastSuccess";
  return last.interrupted ? "configuration.lastCutOff" : "configuration.lastFailure";
}

/** The id of the package this dashboard left waiting, kept across reloads so a closed tab can let it go. */
export const WAITING_KEY = "korvanel.configuration.waitingId";

/** The program's password rule: characters are code points. */
export function passwordLongEnough(password: string): boolean {
  return [...password].length >= CONFIGURATION_PACKAGE.passwordMinChars;
}

/** The attachment's file name from a Content-Disposition header. */
export function attachmentName(header: string | null): string {
  const match = /filename="?([^";]+)"?/.exec(header ?? "");
  return match ? match[1] : "Korvanel-settings.korvanel";
}

/** The restore finished when the status names the confirmed id. */
export function restoreFinished(status: RestoreStatus | null, id: string): boolean {
  return !!status && !status.pending && status.lastRestore?.id === id;
}

/** A folder file the export left out: its package path and the media check's code and sentence. */
export interface LeftOutFile {
  path: string;
  code: string;
  message: string;
}

/** The files an export left out, as its list route answers them; empty when the answer holds no list. */
export function leftOutFiles(answer: unknown): LeftOutFile[] {
  const list = typeof answer === "object" && answer !== null ? (answer as { leftOut?: unknown }).leftOut : undefined;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (f): f is LeftOutFile =>
      typeof f === "object" && f !== null && typeof f.path === "string" && typeof f.code === "string" && typeof f.message === "string",
  );
}
