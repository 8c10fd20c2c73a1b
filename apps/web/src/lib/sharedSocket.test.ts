import { describe, expect, it } from "vitest";
import type { SocketMessage } from "./envelope";
import { keepOverlayDocument } from "./overlayDocument";
import { createRealtimeFeed, type FrameListener } from "./realtimeFeed";
import type { SocketStatus } from "./realtime";

const timer = (version: number, remainingSeconds: number) => ({
  sessionId: "s1",
  mode: "running",
  deadline: null,
  remainingSeconds,
  version,
  updatedAt: "2026-12-19T10:00:00Z",
  computedRemainingSeconds: remainingSeconds,
});

const snapshot = (payload: Record<string, unknown>): SocketMessage => ({
  kind: "snapshot",
  payload,
  language: "vi",
  sentAt: "2026-12-19T10:00:00Z",
});
const envelope = (type: string, payload: unknown): SocketMessage => ({ kind: "envelope", type, payload });

/** A layer that follows the page's socket, and everything it was handed. */
function follower() {
  const statuses: SocketStatus[] = [];
  const messages: SocketMessage[] = [];
  const listener: FrameListener = { onStatus: (s) => statuses.push(s), onMessage: (m) => messages.push(m) };
  return { listener, statuses, messages };
}

describe("a page's shared socket", () => {
  it("hands a layer that starts late the document as the envelopes since the snapshot left it", () => {
    const feed = createRealtimeFeed(keepOverlayDocument);
    feed.setStatus("connecting");
    feed.setStatus("live");
    feed.deliver(
      snapshot({ timer: timer(5, 100), goals: { raisedVnd: "1" }, leaderboard: { rows: [] }, recentEvents: [{ id: "e1" }] }),
      1000,
    );
    feed.deliver(envelope("goals.updated", { raisedVnd: "2" }), 1100);
    feed.deliver(envelope("timer.updated", timer(7, 90)), 1200);
    // Envelopes of separate requests interleave: an older version does not win.
    feed.deliver(envelope("timer.updated", timer(6, 95)), 1300);
    // The list is not carried: a later layer must read it again.
    feed.deliver(envelope("event.processed", { outcome: "processed" }), 1400);
    feed.deliver(envelope("ui.language", { language: "en" }), 1500);

    const late = follower();
    feed.follow(late.listener);
    expect(late.statuses).toEqual(["live"]);
    expect(late.messages).toHaveLength(1);
    const [held] = late.messages;
    expect(held.kind).toBe("snapshot");
    if (held.kind !== "snapshot") return;
    expect(held.payload.goals).toEqual({ raisedVnd: "2" });
    expect(held.payload.timer).toMatchObject({ version: 7, remainingSeconds: 90 });
    expect(held.payload.leaderboard).toEqual({ rows: [] });
    expect("recentEvents" in held.payload).toBe(false);
    expect(held.language).toBe("en");
    // The clock offset is the snapshot's own: its sending time with its arrival.
    expect(held.sentAt).toBe("2026-12-19T10:00:00Z");
  });

  it("passes every frame and change of state on in order, resyncs after a drop, and stops at the layer's stop", () => {
    const feed = createRealtimeFeed(keepOverlayDocument);
    const types: string[] = [];
    feed.subscribe("goals.updated", () => types.push("goals.updated"));
    const early = follower();
    const stop = feed.follow(early.listener);
    feed.setStatus("live");
    feed.deliver(snapshot({ goals: { raisedVnd: "1" } }), 1000);
    feed.deliver(envelope("goals.updated", { raisedVnd: "2" }), 1100);
    feed.setStatus("offline");

    // A layer that starts while the socket is down waits for the snapshot of the next connection.
    const during = follower();
    feed.follow(during.listener);
    expect(during.statuses).toEqual(["offline"]);
    expect(during.messages).toEqual([]);

    feed.setStatus("connecting");
    feed.setStatus("live");
    feed.deliver(snapshot({ goals: { raisedVnd: "3" } }), 2000);
    stop();
    feed.deliver(envelope("goals.updated", { raisedVnd: "4" }), 2100);

    expect(early.statuses).toEqual(["live", "offline", "connecting", "live"]);
    expect(early.messages.map((m) => (m.kind === "snapshot" ? m.payload.goals : m.payload))).toEqual([
      { raisedVnd: "1" },
      { raisedVnd: "2" },
      { raisedVnd: "3" },
    ]);
    expect(during.messages.map((m) => m.kind)).toEqual(["snapshot", "envelope"]);
    // The type listeners (the dashboard's panels) hear the envelopes as before.
    expect(types).toEqual(["goals.updated", "goals.updated"]);
  });

  it("holds nothing for a feed that keeps no document", () => {
    const feed = createRealtimeFeed();
    feed.setStatus("live");
    feed.deliver(snapshot({ goals: {} }), 1000);
    const late = follower();
    feed.follow(late.listener);
    expect(late.messages).toEqual([]);
  });
});
