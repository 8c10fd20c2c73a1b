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

/** The message's length as the program counts it: characters (code points), without outer white space. */
export function messageChars(message: string): number {
  return [...message.trim()].length;
}

/** How the message breaks the program's bounds, or null while it keeps them. */
export function messageProblem(message: string): "short" | "long" | null {
  const n = messageChars(message);
  if (n < SUPPORT.messageChars.min) return "short";
  return n > SUPPORT.messageChars.max ? "long" : null;
}

/**
 * Whether the contact address is refused by its shape, as the program reads
 * it: a blank one counts as none, any other needs an "@". Its length is the
 * program's to refuse.
 */
export function emailRefused(email: string): boolean {
  return email.trim() !== "" && !email.includes("@");
}

/** Seconds of the pause left at `now`, counted down from a status read at `readAt`. */
export function pauseLeft(retryAfterSeconds: number, readAt: number, now: number): number {
  return Math.max(0, retryAfterSeconds - Math.floor(Math.max(0, now - readAt) / 1000));
}
