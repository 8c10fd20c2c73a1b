// The dashboard's realtime envelopes handed to the panels that want them: the
// dashboard keeps one /ws connection, and a panel that edits a document
// listens here for that document's update envelope.
import { createContext, useContext, useEffect, useRef } from "react";

type Listener = (payload: unknown) => void;

export interface RealtimeFeed {
  subscribe: (type: string, listener: Listener) => () => void;
  publish: (type: string, payload: unknown) => void;
}

export function createRealtimeFeed(): RealtimeFeed {
  const listeners = new Map<string, Set<Listener>>();
  return {
    subscribe(type, listener) {
      const set = listeners.get(type) ?? new Set<Listener>();
      set.add(listener);
      listeners.set(type, set);
      return () => {
        set.delete(listener);
      };
    },
    publish(type, payload) {
      for (const listener of [...(listeners.get(type) ?? [])]) listener(payload);
    },
  };
}

export const RealtimeFeedContext = createContext<RealtimeFeed | null>(null);

/** Calls `listener` with the payload of every envelope of `type` while the component is mounted. */
export function useEnvelope(type: string, listener: Listener): void {
  const feed = useContext(RealtimeFeedContext);
  const current = useRef(listener);
  current.current = listener;
  useEffect(() => feed?.subscribe(type, (payload) => current.current(payload)), [feed, type]);
}
