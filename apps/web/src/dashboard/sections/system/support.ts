// The support status and a report's delivery as the program answers them.
import { SUPPORT } from "../../../generated/documentRules";

export interface SupportReportDelivery {
  reportId: string;
  sent: boolean;
  savedLocally: boolean;
  provider: "sentry" | "local";
  deliveryState: "sent" | "rejected" | "missing" | "local_only" | "pending";
  retryAfterSeconds: number;
}

export interface PendingCrash {
  message: string;
  version: string;
  occurredAt: string;
  location: string | null;
}

export interface SupportStatus {
  lastReport: SupportReportDelivery | null;
  pendingCrash: PendingCrash | null;
  provider: "sentry" | "local";
  remoteEnabled: boolean;
  retryAfterSeconds: number;
  version: string;
}

export type Category = "bug" | "crash" | "feedback";

/** The message rule of the program: its bounds in characters (code points), without outer white space. */
export function messageLengthOk(message: string): boolean {
  const n = [...message.trim()].length;
  return n >= SUPPORT.messageChars.min && n <= SUPPORT.messageChars.max;
}

/** Seconds of the pause left at `now`, counted down from a status read at `readAt`. */
export function pauseLeft(retryAfterSeconds: number, readAt: number, now: number): number {
  return Math.max(0, retryAfterSeconds - Math.floor(Math.max(0, now - readAt) / 1000));
}
