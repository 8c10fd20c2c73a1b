import { describe, expect, it } from "vitest";
import { clockOffsetFrom, countdownSeconds, formatCountdown, msUntilNextChange, parseDuration } from "./countdown";
import type { TimerState } from "./types";

const NOW = Date.parse("2026-12-15T20:00:00.000Z");

function timer(partial: Partial<TimerState>): TimerState {
  return {
    sessionId: "s",
    mode: "running",
    deadline: null,
    remainingSeconds: 0,
    version: 1,
    updatedAt: "2026-12-15T19:00:00.000Z",
    computedRemainingSeconds: 0,
    ...partial,
  };
}

const at = (offsetMs: number) => new Date(NOW + offsetMs).toISOString();

describe("countdownSeconds", () => {
  it.each([
    ["paused shows stored seconds", timer({ mode: "paused", remainingSeconds: 90 }), 90],
    ["stopped never negative", timer({ mode: "stopped", remainingSeconds: -5 }), 0],
    ["running rounds up to the whole second", timer({ deadline: at(10_001) }), 11],
    ["running exactly on a second", timer({ deadline: at(10_000) }), 10],
    ["running past its deadline", timer({ deadline: at(-3_200) }), 0],
    ["running without deadline", timer({ deadline: null, remainingSeconds: 50 }), 0],
    ["running with an unreadable deadline", timer({ deadline: "soon" }), 0],
  ])("%s", (_name, state, expected) => {
    expect(countdownSeconds(state, NOW)).toBe(expected);
  });

  it("counts down from the deadline as local time passes, without new updates", () => {
    const state = timer({ deadline: at(120_000) });
    expect(countdownSeconds(state, NOW)).toBe(120);
    expect(countdownSeconds(state, NOW + 1)).toBe(120);
    expect(countdownSeconds(state, NOW + 1_000)).toBe(119);
    expect(countdownSeconds(state, NOW + 119_500)).toBe(1);
    expect(countdownSeconds(state, NOW + 125_000)).toBe(0);
  });

  it("applies the program's clock offset", () => {
    const state = timer({ deadline: at(60_000) });
    expect(countdownSeconds(state, NOW, 30_000)).toBe(30);
  });
});

describe("msUntilNextChange", () => {
  it("wakes exactly when the shown second drops", () => {
    const state = timer({ deadline: at(2_500) });
    const wait = msUntilNextChange(state, NOW)!;
    expect(wait).toBe(500);
    expect(countdownSeconds(state, NOW + wait - 1)).toBe(3);
    expect(countdownSeconds(state, NOW + wait)).toBe(2);
    expect(msUntilNextChange(timer({ deadline: at(3_000) }), NOW)).toBe(1000);
  });

  it("sleeps for good while paused, stopped or finished", () => {
    expect(msUntilNextChange(timer({ mode: "paused", remainingSeconds: 9 }), NOW)).toBeNull();
    expect(msUntilNextChange(timer({ deadline: at(-1) }), NOW)).toBeNull();
  });
});

describe("clockOffsetFrom", () => {
  it("ignores transport delay and keeps a real clock difference", () => {
    expect(clockOffsetFrom(at(-40), NOW)).toBe(0);
    expect(clockOffsetFrom(at(5_000), NOW)).toBe(5_000);
    expect(clockOffsetFrom(undefined, NOW)).toBe(0);
  });
});

describe("formatCountdown", () => {
  it.each([
    [0, false, "00:00:00"],
    [59, false, "00:00:59"],
    [3_661, false, "01:01:01"],
    [90_061, false, "25:01:01"],
    [90_061, true, "1d 01:01:01"],
    [3_600, true, "01:00:00"],
    [-4, false, "00:00:00"],
  ])("%i seconds (days %s) -> %s", (seconds, days, expected) => {
    expect(formatCountdown(seconds, days)).toBe(expected);
  });
});

describe("parseDuration", () => {
  it.each([
    ["90", 90],
    ["5:00", 300],
    ["1:30:00", 5_400],
    [" +2:00 ", 120],
    ["-1:00", -60],
    ["0", 0],
    ["1:60", null],
    ["1:2:3:4", null],
    ["abc", null],
    ["", null],
    ["1.5", null],
  ])("%j -> %j", (text, expected) => {
    expect(parseDuration(text)).toBe(expected);
  });
});
