import { describe, expect, it } from "vitest";
import { languageOf, needsStateRefresh, parseSocketMessage, timerFromMessage } from "./envelope";
import type { TimerState } from "./types";

const timer = (version: number, sessionId = "s1"): TimerState => ({
  sessionId,
  mode: "running",
  deadline: "2026-12-15T20:10:00.000Z",
  remainingSeconds: 0,
  version,
  updatedAt: "2026-12-15T20:00:00.000Z",
  computedRemainingSeconds: 600,
});

const frame = (value: unknown) => parseSocketMessage(JSON.stringify(value))!;

describe("parseSocketMessage", () => {
  it("reads the snapshot with its language", () => {
    const message = frame({ language: "en", payload: { timer: timer(3) }, sentAt: "2026-12-15T20:00:00Z", type: "state.snapshot" });
    expect(message.kind).toBe("snapshot");
    expect(languageOf(message)).toBe("en");
    expect(timerFromMessage(message, timer(9))?.version).toBe(3);
  });

  it("reads realtime envelopes and language changes", () => {
    const message = frame({ payload: { language: "vi" }, sentAt: "2026-12-15T20:00:00Z", type: "ui.language" });
    expect(message).toMatchObject({ kind: "envelope", type: "ui.language" });
    expect(languageOf(message)).toBe("vi");
    expect(languageOf(frame({ type: "ui.language", payload: { language: "fr" } }))).toBeNull();
  });

  it.each(["not json", "[1,2]", '{"payload":{}}', '{"type":5}', "null"])("drops %j", (text) => {
    expect(parseSocketMessage(text)).toBeNull();
  });
});

describe("timerFromMessage", () => {
  it("takes timer.updated and the timer inside event.processed", () => {
    expect(timerFromMessage(frame({ type: "timer.updated", payload: timer(2) }), timer(1))?.version).toBe(2);
    const processed = frame({
      type: "event.processed",
      payload: { outcome: "processed", addedSeconds: 300, rawEventId: "r", timer: timer(4) },
    });
    expect(timerFromMessage(processed, timer(3))?.version).toBe(4);
  });

  it("ignores an older update of the same session but follows a new session", () => {
    expect(timerFromMessage(frame({ type: "timer.updated", payload: timer(2) }), timer(5))).toBeNull();
    expect(timerFromMessage(frame({ type: "timer.updated", payload: timer(1, "s2") }), timer(5))?.sessionId).toBe("s2");
  });

  it("ignores envelopes without a timer", () => {
    expect(timerFromMessage(frame({ type: "event.processed", payload: { outcome: "needs_review", addedSeconds: 0 } }), null)).toBeNull();
    expect(timerFromMessage(frame({ type: "timer.updated", payload: { mode: "running" } }), null)).toBeNull();
  });
});

describe("needsStateRefresh", () => {
  it.each([
    ["event.processed", true],
    ["events.history_reset", true],
    ["membership.draft_approved", true],
    ["timer.updated", false],
    ["connector.updated", false],
    ["client.presence_updated", false],
  ])("%s -> %s", (type, expected) => {
    expect(needsStateRefresh(type)).toBe(expected);
  });
});
