// The configuration package routes' answers and the panel's small rules.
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
  lastRestore: { id: string; success: boolean; message: string } | null;
}

/** The id of the package this dashboard left waiting, kept across reloads so a closed tab can let it go. */
export const WAITING_KEY = "korvanel.configuration.waitingId";

/** The program's password rule: characters are code points. */
export function passwordLongEnough(password: string): boolean {
  return [...password].length >= 8;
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
