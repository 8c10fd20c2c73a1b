import { useEffect, useRef, useState } from "react";
import { clockOffsetFrom } from "./countdown";
import { languageOf, timerFromMessage } from "./envelope";
import { api } from "./endpoints";
import { isFontIndex, loadCustomFonts, registerFontIndex } from "./overlayLayout";
import { SNAPSHOT_WAIT_MS, type SocketStatus } from "./realtime";
import { useRealtimeConnect } from "./realtimeFeed";
import { DEFAULT_TIMER_APPEARANCE, type TimerAppearance, type TimerState, type UiLanguage } from "./types";

export interface TimerFeed {
  timer: TimerState | null;
  appearance: TimerAppearance;
  clockOffsetMs: number;
  status: SocketStatus;
  popupSeconds: number | null;
  popupKey: number;
}

const POPUP_MS = 3000;
const TIMER_VIEW = "/overlay/timer";

function isAppearance(value: unknown): value is TimerAppearance {
  return typeof value === "object" && value !== null && typeof (value as TimerAppearance).fontFamily === "string";
}

/** Follows the timer of an overlay page over /ws: snapshot first, then its updates. */
export function useTimerFeed(page: string, onLanguage: (language: UiLanguage) => void): TimerFeed {
  const [timer, setTimer] = useState<TimerState | null>(null);
  const [appearance, setAppearance] = useState<TimerAppearance>(DEFAULT_TIMER_APPEARANCE);
  const [clockOffsetMs, setClockOffset] = useState(0);
  const [status, setStatus] = useState<SocketStatus>("connecting");
  const [popup, setPopup] = useState<{ seconds: number | null; key: number }>({ seconds: null, key: 0 });
  const timerRef = useRef<TimerState | null>(null);
  const languageRef = useRef(onLanguage);
  languageRef.current = onLanguage;
  const connect = useRealtimeConnect();

  useEffect(() => {
    let popupTimer: ReturnType<typeof setTimeout> | null = null;
    let snapshotTimer: ReturnType<typeof setTimeout> | null = null;
    let gotSnapshot = false;
    // Dropped-in fonts: the saved look may name one of them.
    void loadCustomFonts();

    // The combined page's snapshot needs every feature's document; when one of
    // them cannot be read the program sends none, and the timer is read alone.
    const readTimerAlone = () => {
      api
        .overlayState(TIMER_VIEW)
        .then((doc) => {
          if (gotSnapshot) return;
          const fetched = doc.timer;
          if (fetched && (!timerRef.current || fetched.version >= timerRef.current.version)) {
            timerRef.current = fetched;
            setTimer(fetched);
          }
          if (isAppearance(doc.timerAppearance)) setAppearance(doc.timerAppearance);
        })
        .catch(() => undefined);
    };

    const stop = connect({
      page,
      withView: true,
      reloadOnNewBuild: true,
      onStatus: (next) => {
        setStatus(next);
        if (next !== "live") return;
        gotSnapshot = false;
        if (snapshotTimer) clearTimeout(snapshotTimer);
        snapshotTimer = setTimeout(() => {
          if (!gotSnapshot) readTimerAlone();
        }, SNAPSHOT_WAIT_MS);
      },
      onMessage: (message, receivedAtMs) => {
        if (message.kind === "snapshot") gotSnapshot = true;
        const language = languageOf(message);
        if (language) languageRef.current(language);

        const next = timerFromMessage(message, timerRef.current);
        if (next) {
          timerRef.current = next;
          setTimer(next);
          setClockOffset(clockOffsetFrom(message.sentAt, receivedAtMs));
        }
        if (message.kind === "snapshot") {
          if (isAppearance(message.payload.timerAppearance)) setAppearance(message.payload.timerAppearance);
          return;
        }
        if (message.type === "fonts.updated" && isFontIndex(message.payload)) {
          registerFontIndex(message.payload);
        } else if (message.type === "timer.appearance_updated" && isAppearance(message.payload)) {
          setAppearance(message.payload);
        } else if (message.type === "event.processed") {
          const outcome = message.payload as { outcome?: string; addedSeconds?: number };
          if (outcome.outcome === "processed" && typeof outcome.addedSeconds === "number" && outcome.addedSeconds !== 0) {
            setPopup((p) => ({ seconds: outcome.addedSeconds ?? null, key: p.key + 1 }));
            if (popupTimer) clearTimeout(popupTimer);
            popupTimer = setTimeout(() => setPopup((p) => ({ seconds: null, key: p.key })), POPUP_MS);
          }
        }
      },
    });
    return () => {
      stop();
      if (popupTimer) clearTimeout(popupTimer);
      if (snapshotTimer) clearTimeout(snapshotTimer);
    };
  }, [page, connect]);

  return { timer, appearance, clockOffsetMs, status, popupSeconds: popup.seconds, popupKey: popup.key };
}
