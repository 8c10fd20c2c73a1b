// A document that a page reads again after changes whose envelopes do not
// carry it. Donations come in bursts (twenty a second on a busy stream), and
// the page runs in OBS on the machine that also encodes the stream: a read per
// change would be a read per donation. So one read runs at a time, one more
// waits behind it for every change that came meanwhile, and two reads start
// at least `gapMs` apart. A burst of D ms then costs at most
// 2 + floor(D / gapMs) reads, whatever its size, and the read after the last
// change always comes.

/** The least time between the starts of two reads of one document. */
export const READ_GAP_MS = 1000;

export interface CoalescedRead {
  /** The document has changed: read it now, or once the running read and the gap are over. */
  ask(): void;
  /** No more reads, and an answer still on its way is dropped. */
  stop(): void;
}

/**
 * Reads with `read` when asked and hands each answer, in the order the reads
 * were made, to `take`. A read that fails hands nothing on; the waiting one,
 * if any, still runs.
 */
export function coalescedRead<T>(read: () => Promise<T>, take: (value: T) => void, gapMs = READ_GAP_MS): CoalescedRead {
  let running = false;
  let waiting = false;
  let stopped = false;
  let lastStart = Number.NEGATIVE_INFINITY;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const pump = () => {
    if (stopped || running || timer !== null || !waiting) return;
    const wait = lastStart + gapMs - Date.now();
    if (wait > 0) {
      timer = setTimeout(() => {
        timer = null;
        pump();
      }, wait);
      return;
    }
    waiting = false;
    running = true;
    lastStart = Date.now();
    read()
      .then(
        (value) => {
          if (!stopped) take(value);
        },
        () => undefined,
      )
      .finally(() => {
        running = false;
        pump();
      });
  };

  return {
    ask() {
      waiting = true;
      pump();
    },
    stop() {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}
