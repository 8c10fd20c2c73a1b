import { useEffect, useState } from "react";
import { request } from "../lib/api";
import { languageOf } from "../lib/envelope";
import { connectRealtime } from "../lib/realtime";
import type { UiLanguage } from "../lib/types";

/**
 * One member of the page's overlay state (`goals`, `leaderboard`,
 * `spinwheel`), read once from /api/overlay-state and then replaced by every
 * realtime event of `updateType`. `onEvent` sees every other envelope.
 */
export function useOverlayMember<T>(
  page: string,
  member: string,
  updateType: string,
  onLanguage: (language: UiLanguage) => void,
  onEvent?: (type: string, payload: unknown) => void,
): T | null {
  const [doc, setDoc] = useState<T | null>(null);
  useEffect(() => {
    let stopped = false;
    void request<Record<string, unknown>>("GET", `/api/overlay-state?view=${encodeURIComponent(page)}`)
      .then((state) => {
        if (!stopped && state[member] && typeof state[member] === "object") setDoc(state[member] as T);
      })
      .catch(() => undefined);
    const stop = connectRealtime({
      page,
      withView: true,
      reloadOnNewBuild: true,
      onMessage: (message) => {
        const lang = languageOf(message);
        if (lang) onLanguage(lang);
        if (message.kind !== "envelope") return;
        if (message.type === updateType && typeof message.payload === "object" && message.payload) {
          setDoc(message.payload as T);
        } else {
          onEvent?.(message.type, message.payload);
        }
      },
    });
    return () => {
      stopped = true;
      stop();
    };
  }, [page, member, updateType, onLanguage, onEvent]);
  return doc;
}
