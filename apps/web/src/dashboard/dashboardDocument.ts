// The dashboard's copy of the program's state: the state document read at
// start and again after changes (debounced) or on a timer, the timer taken
// from whichever of the document and the envelopes is newer, the page's
// socket with its status, and the feed the panels follow their documents'
// envelopes through. Reads overlap (a change heard while the timer's read is
// in flight): an answer older than one already taken, or than the socket's
// snapshot, is dropped, so the editors fed from this document never get the
// older copy back.
import { useCallback, useEffect, useRef, useState } from "react";
import { clockOffsetFrom } from "../lib/countdown";
import { api } from "../lib/endpoints";
import { languageOf, needsStateRefresh, timerFromMessage } from "../lib/envelope";
import { connectRealtime, type SocketStatus } from "../lib/realtime";
import { useReadOrder } from "../lib/followedDocument";
import { createRealtimeFeed, SOCKET_RESUMED, type RealtimeFeed } from "../lib/realtimeFeed";
import type { ConnectionRow, StateDocument, StorageStatus, TimerState, UiLanguage } from "../lib/types";

/** Pause before re-reading the state after a burst of realtime changes. */
const REFRESH_DEBOUNCE_MS = 250;

function newerTimer(current: TimerState | null, next: TimerState | undefined): TimerState | null {
  if (!next) return current;
  if (current && current.sessionId === next.sessionId && next.version < current.version) return current;
  return next;
}

export interface DashboardDocument {
  state: StateDocument | null;
  loadError: unknown;
  timer: TimerState | null;
  clockOffsetMs: number;
  socketStatus: SocketStatus;
  storage: StorageStatus | null;
  acceptTimer: (next: TimerState | undefined | null) => void;
  refresh: () => Promise<void>;
  /** Re-read the state document soon (after a change this page made or heard of). */
  scheduleRefresh: () => void;
  feed: RealtimeFeed;
}

export function useDashboardDocument(onLanguage: (language: UiLanguage) => void): DashboardDocument {
  const [state, setState] = useState<StateDocument | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [timer, setTimer] = useState<TimerState | null>(null);
  const [clockOffsetMs, setClockOffset] = useState(0);
  const [socketStatus, setSocketStatus] = useState<SocketStatus>("connecting");
  // Kept apart from the state document: a write that fails for lack of space
  // is announced over /ws while the document may be unreadable.
  const [storage, setStorage] = useState<StorageStatus | null>(null);
  const timerRef = useRef<TimerState | null>(null);
  const refreshTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Panels that edit a document follow its update envelope from here.
  const [feed] = useState(createRealtimeFeed);
  const order = useReadOrder();

  const acceptTimer = useCallback((next: TimerState | undefined | null) => {
    const chosen = newerTimer(timerRef.current, next ?? undefined);
    if (chosen !== timerRef.current) {
      timerRef.current = chosen;
      setTimer(chosen);
    }
  }, []);

  const acceptState = useCallback(
    (doc: StateDocument) => {
      setState(doc);
      setLoadError(null);
      acceptTimer(doc.timer);
      if (doc.storage) setStorage(doc.storage);
    },
    [acceptTimer],
  );

  const refresh = useCallback(async () => {
    const fresh = order.begin();
    try {
      const doc = await api.state();
      if (fresh()) acceptState(doc);
    } catch (e) {
      setLoadError(e);
      // Without the whole document the timer, its look and the recent events
      // still come from the timer overlay's state, so the controls stay usable.
      try {
        const partial = await api.overlayState("/overlay/timer");
        setState((doc) => ({
          ...doc,
          timerAppearance: partial.timerAppearance ?? doc?.timerAppearance,
          recentEvents: partial.recentEvents ?? doc?.recentEvents,
        }));
        acceptTimer(partial.timer);
      } catch {
        setState((doc) => doc ?? {});
      }
    }
  }, [acceptState, acceptTimer, order]);

  const scheduleRefresh = useCallback(() => {
    if (refreshTimer.current) clearTimeout(refreshTimer.current);
    refreshTimer.current = setTimeout(() => {
      refreshTimer.current = null;
      void refresh();
    }, REFRESH_DEBOUNCE_MS);
  }, [refresh]);

  useEffect(() => {
    void refresh();
    api
      .language()
      .then((selection) => onLanguage(selection.language))
      .catch(() => undefined);
  }, [refresh, onLanguage]);

  useEffect(() => {
    // Every connection opens with a snapshot; a second one means the socket was down.
    let snapshots = 0;
    const stop = connectRealtime({
      page: location.pathname,
      withView: false,
      onStatus: setSocketStatus,
      onMessage: (message, receivedAtMs) => {
        const lang = languageOf(message);
        if (lang) onLanguage(lang);
        if (message.kind === "snapshot") {
          order.heard();
          acceptState(message.payload as StateDocument);
          setClockOffset(clockOffsetFrom(message.sentAt, receivedAtMs));
          if (snapshots++ > 0) feed.publish(SOCKET_RESUMED, null);
          return;
        }
        const next = timerFromMessage(message, timerRef.current);
        if (next) {
          acceptTimer(next);
          setClockOffset(clockOffsetFrom(message.sentAt, receivedAtMs));
        }
        if (message.type === "connector.updated") {
          const update = message.payload as { source?: string; status?: string; transport?: string | null; error?: string | null };
          if (typeof update.source === "string") {
            setState((doc) => (doc ? { ...doc, connections: mergeConnection(doc.connections ?? [], update) } : doc));
          }
        }
        if (message.type === "storage.updated") {
          const update = message.payload as Partial<StorageStatus>;
          if (typeof update.full === "boolean") setStorage({ full: update.full, dataFolder: String(update.dataFolder ?? "") });
        }
        if (message.type === "client.presence_updated") {
          const update = message.payload as { page?: unknown; connected?: unknown };
          if (typeof update.page === "string" && typeof update.connected === "boolean") {
            setState((doc) => (doc ? mergePresence(doc, update.page as string, update.connected as boolean) : doc));
          }
        }
        if (needsStateRefresh(message.type)) scheduleRefresh();
        feed.publish(message.type, message.payload);
      },
    });
    return () => {
      stop();
      if (refreshTimer.current) clearTimeout(refreshTimer.current);
    };
  }, [acceptState, acceptTimer, onLanguage, scheduleRefresh, feed, order]);

  return { state, loadError, timer, clockOffsetMs, socketStatus, storage, acceptTimer, refresh, scheduleRefresh, feed };
}

export function mergeConnection(
  rows: ConnectionRow[],
  update: { source?: string; status?: string; transport?: string | null; error?: string | null },
): ConnectionRow[] {
  const now = new Date().toISOString();
  const existing = rows.find((row) => row.source === update.source);
  const merged: ConnectionRow = {
    source: update.source ?? "",
    status: update.status ?? existing?.status ?? "",
    transport: update.transport ?? null,
    lastError: update.error ?? null,
    lastEventAt: existing?.lastEventAt ?? null,
    lastHeartbeat: now,
  };
  const others = rows.filter((row) => row.source !== update.source);
  return [...others, merged].sort((a, b) => (a.source < b.source ? -1 : a.source > b.source ? 1 : 0));
}

/** A page arriving or leaving, counted as the program counts it (a kind leaves at 0). */
export function mergePresence(doc: StateDocument, kind: string, connected: boolean): StateDocument {
  const runtime = doc.alertRuntime ?? {};
  const pages = { ...(runtime.connectedPages ?? {}) };
  const count = (pages[kind] ?? 0) + (connected ? 1 : -1);
  if (count > 0) pages[kind] = count;
  else delete pages[kind];
  return { ...doc, alertRuntime: { ...runtime, connectedPages: pages } };
}
