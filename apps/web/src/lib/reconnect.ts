// How long a page waits before its socket's next attempt after a drop. Each
// socket keeps its own pauses; the rule that turns them into a delay is one.

export interface Backoff {
  /** The pause after the first drop. */
  firstMs: number;
  /** Doubling stops here. */
  maxMs: number;
  /** Up to this much more at random, so the pages that lost the program together do not all come back in the same instant. */
  jitterMs?: number;
}

/** The /ws socket every dashboard and overlay page holds. */
export const REALTIME_BACKOFF: Backoff = { firstMs: 1_000, maxMs: 10_000, jitterMs: 300 };
/** The emote wall's and the throwing sticker's own sockets. */
export const FEATURE_SOCKET_BACKOFF: Backoff = { firstMs: 500, maxMs: 10_000 };

/** The pause before the next attempt after `failures` failed ones in a row: doubled each time, at most `maxMs`, plus the jitter. */
export function reconnectDelayMs(backoff: Backoff, failures: number, random: () => number = Math.random): number {
  // The exponent is capped so a page that has waited for days never overflows.
  const doubled = backoff.firstMs * 2 ** Math.min(Math.max(failures, 0), 20);
  const jitter = backoff.jitterMs ? Math.floor(random() * backoff.jitterMs) : 0;
  return Math.min(backoff.maxMs, doubled) + jitter;
}
