import { describe, expect, it } from "vitest";
import { pageFor } from "../App";
import { OVERLAY_PAGES, pageSize, presenceOf } from "../lib/overlayPages";
import type { StateDocument, TimerState } from "../lib/types";
import { mergePresence } from "./dashboardDocument";
import { firstRunSteps, rememberDone, showFirstRun, type FirstRunMemory } from "./firstRun";
import { pausedAtLastRun } from "./restart";
import { routeOf, SECTIONS } from "./sections";

describe("section addresses", () => {
  it.each([
    ["#/overlay", { section: "overlay", anchor: null }],
    ["#/sources/connector-settings", { section: "sources", anchor: "connector-settings" }],
    ["#/sources/no-such-panel", { section: "sources", anchor: null }],
    ["#/nowhere", { section: "timer", anchor: null }],
    ["", { section: "timer", anchor: null }],
  ])("%j", (hash, route) => {
    expect(routeOf(hash)).toEqual(route);
  });

  it("give every panel one section", () => {
    const anchors = SECTIONS.flatMap((s) => s.panels);
    expect(new Set(anchors).size).toBe(anchors.length);
  });
});

describe("overlay pages", () => {
  it("list only pages the app draws, one per path", () => {
    for (const page of OVERLAY_PAGES) expect(["blank", "dashboard"], page.path).not.toContain(pageFor(page.path));
    expect(new Set(OVERLAY_PAGES.map((p) => p.path)).size).toBe(OVERLAY_PAGES.length);
  });

  it("read whether a page is open from where each kind reports it", () => {
    const state: StateDocument = {
      alertRuntime: {
        connectedPages: { "overlay-obs": 2, "other-overlay": 1 },
        emoteWall: { outputs: 1 },
        throwingSticker: { outputs: 0 },
      } as never,
    };
    const of = (id: string) => presenceOf(OVERLAY_PAGES.find((p) => p.id === id)!.presence, state);
    expect(of("obs")).toEqual({ state: "open", count: 2 });
    expect(of("alerts-youtube")).toEqual({ state: "closed", count: 0 });
    expect(of("timer")).toEqual({ state: "shared", count: 1 });
    expect(of("emote-wall")).toEqual({ state: "open", count: 1 });
    expect(of("throwing-sticker")).toEqual({ state: "closed", count: 0 });
    expect(of("music").state).toBe("unknown");
    // Each open OBS page shows the layers its layout has on, on its one socket.
    const inObs = (id: string) =>
      presenceOf(OVERLAY_PAGES.find((p) => p.id === id)!.presence, state, new Set(["alerts-gank", "timer", "leaderboard"]));
    expect(inObs("alerts-gank")).toEqual({ state: "open", count: 2 });
    expect(inObs("alerts-youtube")).toEqual({ state: "closed", count: 0 });
    expect(inObs("timer")).toEqual({ state: "shared", count: 5 });
    expect(inObs("emote-wall")).toEqual({ state: "open", count: 1 });
  });

  it("size an alert page after its platform's saved card, whole with its side effects", () => {
    const page = OVERLAY_PAGES.find((p) => p.id === "alerts-gank")!;
    const card = { popupWidthPx: 980, imageHeightPx: 240, fontSizePx: 38 };
    expect(pageSize(page, null)).toEqual({ width: 1040, height: 600 });
    expect(pageSize(page, { alerts: { gank: card } })).toEqual({ width: 1040, height: 600 });
    expect(pageSize(page, { alerts: { gank: { ...card, popupWidthPx: 1400, imageHeightPx: 600, fontSizePx: 60 } } })).toEqual({
      width: 1460,
      height: 1080,
    });
    expect(
      pageSize(
        OVERLAY_PAGES.find((p) => p.id === "timer")!,
        { alerts: { gank: card } },
      ),
    ).toEqual({ width: 1120, height: 320 });
  });

  it("count arrivals and departures as the program does", () => {
    let doc: StateDocument = { alertRuntime: { connectedPages: {} } };
    doc = mergePresence(mergePresence(doc, "overlay-obs", true), "overlay-obs", true);
    doc = mergePresence(doc, "overlay-obs", false);
    expect(doc.alertRuntime?.connectedPages).toEqual({ "overlay-obs": 1 });
    expect(mergePresence(doc, "overlay-obs", false).alertRuntime?.connectedPages).toEqual({});
  });
});

describe("first run", () => {
  const base: StateDocument = {
    connections: [
      { source: "gank", status: "stopped", transport: "not-configured", lastError: null, lastEventAt: null, lastHeartbeat: null },
    ],
    rule: { vndPerUnit: "10000", secondsPerUnit: 60 },
    recentEvents: [],
    alerts: { enabled: false },
    alertRuntime: { connectedPages: { dashboard: 1 } },
  };
  const none: FirstRunMemory = { done: [], hidden: false };
  const done = (doc: StateDocument, memory = none) => Object.fromEntries(firstRunSteps(doc, memory).map((s) => [s.id, s.done]));

  it("ticks each step from the state document", () => {
    expect(done(base)).toEqual({ source: false, obs: false, alerts: false, rules: false, test: false });
    expect(
      done({
        ...base,
        connections: [{ ...base.connections![0], status: "live", transport: "socket" }],
        rule: { vndPerUnit: "5000", secondsPerUnit: 60 },
        recentEvents: [{} as never],
        alerts: { enabled: true },
        alertRuntime: { connectedPages: { "other-overlay": 1 } },
      }),
    ).toEqual({ source: true, obs: true, alerts: true, rules: true, test: true });
  });

  it("keeps a step the streamer once did, except alerts switched off again, and stays until all are done", () => {
    const open = { ...base, alertRuntime: { connectedPages: { "overlay-obs": 1 } }, alerts: { enabled: true } };
    const memory = rememberDone(firstRunSteps(open, none), none);
    expect(memory.done.sort()).toEqual(["alerts", "obs"]);
    expect(done(base, { ...memory, done: [...memory.done, "rules"] })).toEqual({
      source: false,
      obs: true,
      alerts: false,
      rules: true,
      test: false,
    });
    expect(showFirstRun(firstRunSteps(base, memory), memory)).toBe(true);
    expect(showFirstRun(firstRunSteps(base, memory), { ...memory, hidden: true })).toBe(false);
    const all: FirstRunMemory = { done: ["source", "obs", "rules", "test"], hidden: false };
    expect(showFirstRun(firstRunSteps(open, all), all)).toBe(false);
  });
});

describe("restart notice", () => {
  const timer = (mode: TimerState["mode"], updatedAt: string, remainingSeconds = 90): TimerState => ({
    sessionId: "s",
    mode,
    deadline: null,
    remainingSeconds,
    version: 3,
    updatedAt,
    computedRemainingSeconds: remainingSeconds,
  });
  const started = "2026-01-01T10:00:00Z";
  it.each([
    [timer("paused", "2026-01-01T09:59:59.000Z"), true],
    [timer("paused", "2026-01-01T10:00:05.000Z"), false],
    [timer("stopped", "2026-01-01T09:00:00.000Z"), false],
    [timer("paused", "2026-01-01T09:00:00.000Z", 0), false],
    [timer("running", "2026-01-01T09:00:00.000Z"), false],
  ])("%j", (state, shown) => {
    expect(pausedAtLastRun(state, started)).toBe(shown);
  });
});
