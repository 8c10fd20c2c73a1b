import { useEffect, useState } from "react";
import { countdownSeconds, msUntilNextChange } from "./countdown";
import type { TimerState } from "./types";

// Wakes once per visible change (about once a second while running, never while
// paused or stopped) instead of polling or animating every frame.
export function useCountdown(state: TimerState | null, clockOffsetMs: number): number | null {
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    setNow(Date.now());
  }, [state, clockOffsetMs]);

  useEffect(() => {
    if (!state) return;
    const wait = msUntilNextChange(state, now, clockOffsetMs);
    if (wait === null) return;
    // A few milliseconds late rather than early, so the wake lands after the change.
    const handle = setTimeout(() => setNow(Date.now()), wait + 8);
    return () => clearTimeout(handle);
  }, [state, now, clockOffsetMs]);

  return state ? countdownSeconds(state, now, clockOffsetMs) : null;
}
