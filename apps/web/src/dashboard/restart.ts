import type { TimerState } from "../lib/types";

/**
 * True when the timer is paused by a write of an earlier run of the program:
 * its last change is older than this run's start. The shutdown pauses a
 * running timer as its last step, so after a restart such a timer waits for
 * the streamer to resume it.
 */
export function pausedAtLastRun(timer: TimerState | null, runStartedAt: unknown): boolean {
  if (!timer || timer.mode !== "paused" || timer.remainingSeconds <= 0) return false;
  if (typeof runStartedAt !== "string") return false;
  const changed = Date.parse(timer.updatedAt);
  const started = Date.parse(runStartedAt);
  return Number.isFinite(changed) && Number.isFinite(started) && changed < started;
}

/** The start of this run, as the state document reports it. */
export function runStartedAt(alertRuntime: unknown): unknown {
  if (typeof alertRuntime !== "object" || alertRuntime === null) return undefined;
  const ingress = (alertRuntime as Record<string, unknown>).chatIngress;
  return typeof ingress === "object" && ingress !== null ? (ingress as Record<string, unknown>).startedAt : undefined;
}
