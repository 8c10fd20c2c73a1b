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

/** A folder file the export left out: its package path and the media check's code and sentence. */
export interface LeftOutFile {
  path: string;
  code: string;
  message: string;
}

/** The export answer's list of left-out files (JSON in base64url); empty when the header is absent or unreadable. */
export function leftOutFiles(header: string | null): LeftOutFile[] {
  if (!header) return [];
  try {
    const base64 = header.replace(/-/g, "+").replace(/_/g, "/");
    const bytes = Uint8Array.from(atob(base64 + "=".repeat((4 - (base64.length % 4)) % 4)), (c) => c.charCodeAt(0));
    const list = JSON.parse(new TextDecoder().decode(bytes)) as unknown;
    if (!Array.isArray(list)) return [];
    return list.filter(
      (f): f is LeftOutFile =>
        typeof f === "object" && f !== null && typeof f.path === "string" && typeof f.code === "string" && typeof f.message === "string",
    );
  } catch {
    return [];
  }
}

/** The file an export refusal names: the part of the program's message before its sentence. */
export function refusedFile(message: string): { file: string; sentence: string } {
  const colon = message.indexOf(": ");
  return colon < 0 ? { file: "", sentence: message } : { file: message.slice(0, colon), sentence: message.slice(colon + 2) };
}
