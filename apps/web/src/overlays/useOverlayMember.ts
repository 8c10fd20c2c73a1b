import { useEffect, useRef, useState } from "react";
import { languageOf } from "../lib/envelope";
import { isFontIndex, loadCustomFonts, registerFontIndex } from "../lib/overlayLayout";
import { firstRead, useRealtimeConnect, useSharedSocket } from "../lib/realtimeFeed";
import type { UiLanguage } from "../lib/types";
import { api } from "../lib/endpoints";

/**
 * One member of the page's overlay state (`goals`, `leaderboard`,
 * `spinwheel`), read once from /api/overlay-state, taken again from every
 * snapshot of the socket (a reconnect may have missed updates) and replaced
 * by every realtime event of `updateType`. `onEvent` sees every other
 * envelope. The page's dropped-in fonts are registered too, and again after
 * the font folder changes, since a widget's theme may name any of them.
 * Inside a page that shares its socket, the member comes with that page's
 * document, and is read alone only when no snapshot brings it in time.
 */
export function useOverlayMember<T>(
  page: string,
  member: string,
  updateType: string,
  onLanguage: (language: UiLanguage) => void,
  onEvent?: (type: string, payload: unknown) => void,
): T | null {
  const [doc, setDoc] = useState<T | null>(null);
  const handlers = useRef({ onLanguage, onEvent });
  handlers.current = { onLanguage, onEvent };
  const connect = useRealtimeConnect();
  const shared = useSharedSocket() !== null;
  useEffect(() => {
    let stopped = false;
    // The socket's documents are newer than a slow first read's.
    let fromSocket = false;
    void loadCustomFonts();
    const readAlone = () => {
      if (stopped || fromSocket) return;
      void api.overlay
        .member(page)
        .then((state) => {
          if (!stopped && !fromSocket && state[member] && typeof state[member] === "object") setDoc(state[member] as T);
        })
        .catch(() => undefined);
    };
    const cancelRead = firstRead(shared, readAlone);
    const stop = connect({
      page,
      withView: true,
      reloadOnNewBuild: true,
      onMessage: (message) => {
        const lang = languageOf(message);
        if (lang) handlers.current.onLanguage(lang);
        if (message.kind === "snapshot") {
          const value = message.payload[member];
          if (value && typeof value === "object") {
            fromSocket = true;
            setDoc(value as T);
          }
          return;
        }
        if (message.type === updateType && typeof message.payload === "object" && message.payload) {
          fromSocket = true;
          setDoc(message.payload as T);
        } else if (message.type === "fonts.updated" && isFontIndex(message.payload)) {
          registerFontIndex(message.payload);
        } else {
          handlers.current.onEvent?.(message.type, message.payload);
        }
      },
    });
    return () => {
      stopped = true;
      cancelRead();
      stop();
    };
  }, [page, member, updateType, connect, shared]);
  return doc;
}
