// A document a page both reads by HTTP and hears by envelope. The read's
// answer and the envelope travel on different connections, so an answer
// taken before a change can arrive after the envelope of that change. The
// envelope is never older than a read begun before it was heard, so such an
// answer is dropped instead of putting the older copy back. Envelopes sent
// while the page's socket was down are missed, so the document is read again
// once it is back.
import { useCallback, useEffect, useRef, useState } from "react";
import { SOCKET_RESUMED, useEnvelope } from "./realtimeFeed";

export interface ReadOrder {
  /** An envelope of the document was heard. */
  heard: () => void;
  /** A read begins: the answer says whether the read's copy is still the newest known. */
  begin: () => () => boolean;
}

export function createReadOrder(): ReadOrder {
  let heard = 0;
  return {
    heard: () => {
      heard += 1;
    },
    begin: () => {
      const at = heard;
      return () => heard === at;
    },
  };
}

/** One read order for the component's lifetime. */
export function useReadOrder(): ReadOrder {
  const order = useRef<ReadOrder | null>(null);
  if (order.current === null) order.current = createReadOrder();
  return order.current;
}

export interface FollowedDocument {
  /** The last read's failure, as it failed (worded where it is shown); null after a read that answered. */
  failure: unknown;
  /** Reads the document again; a failure is kept and thrown. */
  reread: () => Promise<void>;
}

/**
 * Reads the document with `read` while `enabled`, and again when the page's
 * socket is back; follows its envelope `type`, whose payload `accepts` tells
 * usable. Every copy, read or heard, goes to `take`, newest last.
 */
export function useFollowedDocument<T>(
  read: () => Promise<T>,
  type: string,
  accepts: (v: unknown) => v is T,
  take: (doc: T) => void,
  enabled = true,
): FollowedDocument {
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
      if (!mounted.current) return;
      if (fresh()) latest.current.take(doc);
      setFailure(null);
    } catch (e) {
      if (mounted.current) setFailure(e);
      throw e;
    }
  }, [order]);
  useEffect(() => {
    if (enabled) reread().catch(() => undefined);
  }, [enabled, reread]);
  useEnvelope(SOCKET_RESUMED, () => {
    if (enabled) reread().catch(() => undefined);
  });
  useEnvelope(type, (payload) => {
    if (!latest.current.accepts(payload)) return;
    order.heard();
    latest.current.take(payload);
  });
  return { failure, reread };
}
