// A document a page both reads by HTTP and hears by envelope. The read's
// answer and the envelope travel on different connections, so an answer
// taken before a change can arrive after the envelope of that change. The
// envelope is never older than a read begun before it was heard, so such an
// answer is dropped instead of putting the older copy back. Envelopes sent
// while the page's socket was down are missed, so the document is read again
// once it is back. A document the program announces by no envelope is read
// again every few seconds instead; a read begun before a save of this page
// answered is older than that answer, and is dropped the same way.
import { useCallback, useEffect, useRef, useState } from "react";
import { SOCKET_RESUMED, useEnvelope } from "./realtimeFeed";

/** Never a type the program sends: what a document without an envelope listens to. */
const NO_ENVELOPE = "page.no_envelope";

export interface ReadOrder {
  /** A copy newer than every read begun so far was taken (an envelope, a save's answer). */
  heard: () => void;
  /**
   * A read begins. Its answer asks whether the read's copy is still the
   * newest known; when it is, it is taken, and reads begun before it are
   * older from then on.
   */
  begin: () => () => boolean;
}

export function createReadOrder(): ReadOrder {
  let begun = 0;
  // Reads numbered up to here are older than a copy already taken.
  let older = 0;
  return {
    heard: () => {
      older = begun;
    },
    begin: () => {
      const at = ++begun;
      return () => {
        if (at <= older) return false;
        older = at - 1;
        return true;
      };
    },
  };
}

/** One read order for the component's lifetime. */
export function useReadOrder(): ReadOrder {
  const order = useRef<ReadOrder | null>(null);
  if (order.current === null) order.current = createReadOrder();
  return order.current;
}

export interface FollowedDocument<T> {
  /** The last read's failure, as it failed (worded where it is shown); null after a read that answered. */
  failure: unknown;
  /** Reads the document again; answers the copy taken, or null when a newer one came meanwhile. A failure is kept and thrown. */
  reread: () => Promise<T | null>;
  /** A copy newer than any read in flight came by another road (a save's answer): their answers are dropped. */
  heard: () => void;
}

/**
 * Reads the document with `read` while `enabled`, and again when the page's
 * socket is back; follows its envelope `type` (null: none), whose payload
 * `accepts` tells usable; and, given `everyMs`, reads it again that often.
 * Every copy, read or heard, goes to `take`, newest last.
 */
export function useFollowedDocument<T>(
  read: () => Promise<T>,
  type: string | null,
  accepts: (v: unknown) => v is T,
  take: (doc: T) => void,
  enabled = true,
  everyMs: number | null = null,
): FollowedDocument<T> {
  const order = useReadOrder();
  const [failure, setFailure] = useState<unknown>(null);
  const latest = useRef({ read, accepts, take });
  latest.current = { read, accepts, take };
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const reread = useCallback(async () => {
    const fresh = order.begin();
    try {
      const doc = await latest.current.read();
      if (!mounted.current) return null;
      setFailure(null);
      if (!fresh()) return null;
      latest.current.take(doc);
      return doc;
    } catch (e) {
      if (mounted.current) setFailure(e);
      throw e;
    }
  }, [order]);
  useEffect(() => {
    if (enabled) reread().catch(() => undefined);
  }, [enabled, reread]);
  useEffect(() => {
    if (!enabled || everyMs === null) return undefined;
    // A slow answer is waited for rather than piled upon.
    let waiting = false;
    const timer = setInterval(() => {
      if (waiting) return;
      waiting = true;
      reread()
        .catch(() => undefined)
        .finally(() => {
          waiting = false;
        });
    }, everyMs);
    return () => clearInterval(timer);
  }, [enabled, everyMs, reread]);
  useEnvelope(SOCKET_RESUMED, () => {
    if (enabled) reread().catch(() => undefined);
  });
  useEnvelope(type ?? NO_ENVELOPE, (payload) => {
    if (type === null || !latest.current.accepts(payload)) return;
    order.heard();
    latest.current.take(payload);
  });
  return { failure, reread, heard: order.heard };
}

/** Never called: a document followed by reads alone takes whatever its read answers. */
const anyAnswer = <T>(v: unknown): v is T => v !== undefined;

/**
 * A status the program announces by no envelope (an install's progress, a
 * queue): read at once, again every `everyMs` (none: only on the socket's
 * return and `reread`), each answer to `take` unless a newer one came first.
 */
export function usePolledDocument<T>(
  read: () => Promise<T>,
  take: (doc: T) => void,
  everyMs: number | null,
  enabled = true,
): FollowedDocument<T> {
  return useFollowedDocument(read, null, anyAnswer<T>, take, enabled, everyMs);
}
