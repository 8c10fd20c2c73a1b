// A page's realtime envelopes handed to the parts that want them: the page
// keeps one /ws connection and its parts listen here. The dashboard's panels
// listen for their document's update envelope; the layers of the combined
// OBS page follow the page's socket frame by frame, as each would follow a
// socket of its own on its own page.
import { createContext, useContext, useEffect, useRef } from "react";
import type { SocketMessage } from "./envelope";
import { connectRealtime, SNAPSHOT_WAIT_MS, type RealtimeOptions, type SocketStatus } from "./realtime";

type Listener = (payload: unknown) => void;

/** How a part follows the page's socket: what a socket of its own would hand it. */
export type FrameListener = Pick<RealtimeOptions, "onMessage" | "onStatus">;

/** A frame and the time it arrived. */
export interface HeldFrame {
  message: SocketMessage;
  receivedAtMs: number;
}

/**
 * What a part that starts following after the page's snapshot is handed
 * first, in place of the snapshot its own new socket would have brought:
 * the frame held so far, brought up to date by `message`. Null: nothing.
 */
export type KeepFrame = (held: HeldFrame | null, message: SocketMessage, receivedAtMs: number) => HeldFrame | null;

export interface RealtimeFeed {
  subscribe: (type: string, listener: Listener) => () => void;
  publish: (type: string, payload: unknown) => void;
  /** A frame of the page's socket: to every follower, then its envelope to the listeners of its type. */
  deliver: (message: SocketMessage, receivedAtMs: number) => void;
  /** The page's socket changed state. */
  setStatus: (status: SocketStatus) => void;
  /**
   * Follows the page's socket: the state it is in and the held frame at
   * once, then every frame and change of state until the answered stop.
   */
  follow: (listener: FrameListener) => () => void;
}

export function createRealtimeFeed(keep: KeepFrame = () => null): RealtimeFeed {
  const listeners = new Map<string, Set<Listener>>();
  const followers = new Set<FrameListener>();
  let status: SocketStatus | null = null;
  let held: HeldFrame | null = null;
  const publish = (type: string, payload: unknown) => {
    for (const listener of [...(listeners.get(type) ?? [])]) listener(payload);
  };
  return {
    subscribe(type, listener) {
      const set = listeners.get(type) ?? new Set<Listener>();
      set.add(listener);
      listeners.set(type, set);
      return () => {
        set.delete(listener);
      };
    },
    publish,
    deliver(message, receivedAtMs) {
      held = keep(held, message, receivedAtMs);
      for (const follower of [...followers]) follower.onMessage(message, receivedAtMs);
      if (message.kind === "envelope") publish(message.type, message.payload);
    },
    setStatus(next) {
      status = next;
      for (const follower of [...followers]) follower.onStatus?.(next);
    },
    follow(listener) {
      followers.add(listener);
      if (status !== null) listener.onStatus?.(status);
      // Only over a live socket: one that is down brings its snapshot again when it is back.
      if (held && status === "live") listener.onMessage(held.message, held.receivedAtMs);
      return () => {
        followers.delete(listener);
      };
    },
  };
}

export const RealtimeFeedContext = createContext<RealtimeFeed | null>(null);

/**
 * What the page tells its parts when its socket is back after a break: the
 * envelopes sent meanwhile were missed, so a part that follows a document
 * reads it again. Never a type the program sends.
 */
export const SOCKET_RESUMED = "page.socket_resumed";

/** Calls `listener` with the payload of every envelope of `type` while the component is mounted. */
export function useEnvelope(type: string, listener: Listener): void {
  const feed = useContext(RealtimeFeedContext);
  const current = useRef(listener);
  current.current = listener;
  useEffect(() => feed?.subscribe(type, (payload) => current.current(payload)), [feed, type]);
}

/**
 * The socket a page shares with the widgets it holds. Only a page whose
 * socket carries every event its widgets' own pages would hear provides
 * it (the combined OBS page); the dashboard's feed is not one.
 */
export const SharedSocketContext = createContext<RealtimeFeed | null>(null);

/**
 * How a widget connects to /ws: inside a page that shares its socket, it
 * follows that socket (the page's options stand for view, hello and reload);
 * on its own page, it opens its own.
 */
export function useRealtimeConnect(): (options: RealtimeOptions) => () => void {
  const shared = useContext(SharedSocketContext);
  return shared ? shared.follow : connectRealtime;
}

/** Whether the widget sits inside a page that shares its socket (and its document) with it. */
export function useSharedSocket(): RealtimeFeed | null {
  return useContext(SharedSocketContext);
}

/**
 * A widget's first read of its document by HTTP: at once on its own page;
 * inside a page that shares its socket, whose snapshot brings the document,
 * only after `SNAPSHOT_WAIT_MS` (`read` itself skips what a snapshot has
 * brought by then). Answers the cancel.
 */
export function firstRead(shared: boolean, read: () => void): () => void {
  if (!shared) {
    read();
    return () => undefined;
  }
  const timer = setTimeout(read, SNAPSHOT_WAIT_MS);
  return () => clearTimeout(timer);
}
