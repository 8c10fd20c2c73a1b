import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  allowedEmoteUrl,
  connectEmoteWall,
  defaultRule,
  effectPlan,
  planItems,
  readView,
  seededRandom,
  shouldPlay,
  type EmoteWallEffect,
  type EmoteWallRule,
  type LinkSocket,
} from "./emoteWall";
import { FEATURE_SOCKET_BACKOFF, reconnectDelayMs } from "./reconnect";

const rule: EmoteWallRule = { ...defaultRule("gg"), count: 3, stagger: 2 };
const noto = "https://fonts.gstatic.com/s/e/notoemoji/15.1/1f600/72.png";
const effect = (over: Partial<EmoteWallEffect>, r: Partial<EmoteWallRule> = {}): EmoteWallEffect => ({
  type: "effect",
  id: 7,
  at: 10_000,
  rule: { ...rule, ...r },
  emotes: [
    { id: "a", label: "Emoji", url: noto, member: false },
    { id: "b", label: "Emoji", url: "https://example.com/x.png", member: false },
  ],
  ...over,
});

describe("emote wall page rules", () => {
  it("plays only enabled or preview effects inside the drift window", () => {
    const cases: [Partial<EmoteWallEffect>, boolean, number, boolean][] = [
      [{}, true, 10_000, true],
      [{}, false, 10_000, false],
      [{ preview: true }, false, 10_000, true],
      [{}, true, 13_001, false],
      [{}, true, 13_000, true],
      [{}, true, 4_999, false],
      [{}, true, 5_000, true],
    ];
    for (const [over, enabled, now, played] of cases) expect(shouldPlay(effect(over), enabled, now)).toBe(played);
  });

  it("takes only allowed pictures and multiplies per emoji", () => {
    expect(allowedEmoteUrl("https://lh3.googleusercontent.com/x")).toBe(true);
    expect(allowedEmoteUrl("http://yt3.ggpht.com/x")).toBe(false);
    expect(allowedEmoteUrl("javascript:alert(1)")).toBe(false);
    expect(effectPlan(effect({}), () => null)).toEqual({ pictures: [noto], count: 3 });
    expect(effectPlan(effect({}, { countMode: "per_emoji", count: 40 }), () => null).count).toBe(40);
    expect(effectPlan(effect({}, { content: "image", imageId: "m1" }), (id) => `/api/alerts/media/${id}`).pictures).toEqual([
      "/api/alerts/media/m1",
    ]);
    expect(effectPlan(effect({}, { content: "image", imageId: "gone" }), () => null).pictures).toEqual([]);
  });

  it("places an effect alike for the same id and caps the stagger at 5 s", () => {
    const a = planItems(rule, 4, seededRandom(7));
    expect(planItems(rule, 4, seededRandom(7))).toEqual(a);
    expect(planItems(rule, 4, seededRandom(8))).not.toEqual(a);
    expect(a.map((item) => item.delayMs)).toEqual([0, 2000, 4000, 5000]);
    expect(a.every((item) => item.stayMs === 4000)).toBe(true);
    const sides = (launchSide: string) => planItems({ ...rule, launchSide }, 12, seededRandom(1)).map((i) => i.start.side);
    expect(new Set(sides("left"))).toEqual(new Set([1]));
    expect(new Set(sides("right"))).toEqual(new Set([-1]));
    expect(new Set(sides("both"))).toEqual(new Set([1, -1]));
  });

  it("reads pictures and sounds of the media library apart, and caps maxActive at 160", () => {
    const view = readView({
      settings: { enabled: true, maxActive: 500 },
      media: {
        assets: [
          { id: "p", kind: "image" },
          { id: "s", kind: "audio" },
        ],
      },
    });
    expect(view.enabled).toBe(true);
    expect(view.maxActive).toBe(160);
    expect([...view.images.keys()]).toEqual(["p"]);
    expect([...view.sounds.keys()]).toEqual(["s"]);
  });
});

/** A socket the test opens, closes and answers by hand. */
class FakeSocket implements LinkSocket {
  static made: FakeSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  closed = false;
  onopen: ((event: never) => void) | null = null;
  onmessage: ((event: never) => void) | null = null;
  onclose: ((event: never) => void) | null = null;
  onerror: ((event: never) => void) | null = null;
  at = Date.now();
  constructor() {
    FakeSocket.made.push(this);
  }
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({} as never);
  }
  fail() {
    this.readyState = 3;
    this.onclose?.({} as never);
  }
  message(data: unknown) {
    this.onmessage?.({ data: JSON.stringify(data) } as never);
  }
}

describe("emote wall page link", () => {
  let views: (string | null)[];
  let effects: EmoteWallEffect[];
  let loads: { resolve: (v: string) => void; reject: (e: Error) => void; signal: AbortSignal }[];
  const start = () =>
    connectEmoteWall<string>({
      open: () => new FakeSocket(),
      load: (signal) => new Promise((resolve, reject) => loads.push({ resolve, reject, signal })),
      onView: (v) => views.push(v),
      onEffect: (e) => effects.push(e),
    });
  const latest = () => FakeSocket.made[FakeSocket.made.length - 1];

  beforeEach(() => {
    vi.useFakeTimers();
    FakeSocket.made = [];
    views = [];
    effects = [];
    loads = [];
  });
  afterEach(() => vi.useRealTimers());

  it("retries a failing socket after 0.5, 1, 2, 4, 8 and then every 10 s", async () => {
    const link = start();
    const gaps: number[] = [];
    for (let attempt = 0; attempt < 8; attempt += 1) {
      const socket = latest();
      socket.fail();
      const before = FakeSocket.made.length;
      const from = Date.now();
      while (FakeSocket.made.length === before) await vi.advanceTimersByTimeAsync(50);
      gaps.push(Math.round((Date.now() - from) / 50) * 50);
    }
    expect(gaps).toEqual([500, 1000, 2000, 4000, 8000, 10_000, 10_000, 10_000]);
    link.stop();
  });

  it("gives opening and loading 8 s together, then starts again", async () => {
    start();
    await vi.advanceTimersByTimeAsync(7000);
    latest().open();
    expect(loads).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(latest().closed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.made[0].closed).toBe(true);
    expect(loads[0].signal.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(500);
    expect(FakeSocket.made).toHaveLength(2);
  });

  it("plays effects only with a loaded view, reloads on reset and forgets failures once live", async () => {
    const link = start();
    latest().fail();
    await vi.advanceTimersByTimeAsync(500);
    latest().fail();
    await vi.advanceTimersByTimeAsync(1000);
    const socket = latest();
    socket.open();
    socket.message({ type: "effect", id: 1 });
    expect(effects).toHaveLength(0);
    loads[0].resolve("view-1");
    await vi.advanceTimersByTimeAsync(0);
    socket.message({ type: "effect", id: 2 });
    socket.message("not an object");
    expect(effects.map((e) => e.id)).toEqual([2]);
    link.report("rendered");
    expect(socket.sent).toEqual(['{"type":"report","code":"rendered"}']);
    socket.message({ type: "reset" });
    expect(views.slice(-2)).toEqual(["view-1", null]);
    socket.message({ type: "effect", id: 3 });
    expect(effects).toHaveLength(1);
    loads[1].resolve("view-2");
    await vi.advanceTimersByTimeAsync(0);
    expect(views[views.length - 1]).toBe("view-2");
    // Live once: the next loss retries after the first step again.
    socket.fail();
    const before = FakeSocket.made.length;
    await vi.advanceTimersByTimeAsync(500);
    expect(FakeSocket.made.length).toBe(before + 1);
  });

  it("reconnects at once when woken while waiting, and never opens a second socket", async () => {
    const link = start();
    link.wake();
    expect(FakeSocket.made).toHaveLength(1);
    for (let i = 0; i < 4; i += 1) {
      latest().fail();
      await vi.advanceTimersByTimeAsync(reconnectDelayMs(FEATURE_SOCKET_BACKOFF, i));
    }
    latest().fail();
    expect(FakeSocket.made).toHaveLength(5);
    link.wake();
    expect(FakeSocket.made).toHaveLength(6);
    latest().open();
    loads[loads.length - 1].resolve("view");
    // The back-off that was pending does not open another one later.
    await vi.advanceTimersByTimeAsync(20_000);
    expect(FakeSocket.made).toHaveLength(6);
    expect(latest().closed).toBe(false);
    link.stop();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(FakeSocket.made.every((s) => s.closed || s.readyState === 3)).toBe(true);
  });
});
