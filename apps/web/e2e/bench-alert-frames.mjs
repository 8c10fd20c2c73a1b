// Frame times of /overlay/alerts/youtube while each display interface
// animates, from Chromium's performance timeline, through the real program.
// For each of the 27 interfaces in turn, a test alert (8 s on screen, the
// default, without chime or speech) is traced on a 1920x1080 page from its
// arrival to its exit: the entrance, the loop and the leaving.
//
//   KORVANEL_BINARY=build/test/src/main/korvanel node apps/web/e2e/bench-alert-frames.mjs
//
// Per interface: the display compositor's time to draw each frame it drew
// (Display::DrawAndSwap; a frame where nothing changed is not drawn), the
// same over the first second alone (the entrance), the page's main-thread
// time per frame (ProxyMain::BeginMainFrame), and the animation-frame
// intervals at the browser's 60 Hz (a gap over 25 ms is a dropped frame).
// The browser runs as the scenarios run it: headless and without a GPU, so
// the software compositor draws every frame. KORVANEL_BENCH_INTERFACES names
// some of the interfaces; KORVANEL_BENCH_SECONDS sets the display seconds;
// KORVANEL_BENCH_DUMP=1 prints every drawn frame as "ms since arrival:draw ms".

import { tmpdir } from "node:os";
import { Scenario, waitFor } from "./kit.mjs";

const seconds = Number(process.env.KORVANEL_BENCH_SECONDS ?? 8);
const binary = process.env.KORVANEL_BINARY;
if (!binary) throw new Error("KORVANEL_BINARY must name the korvanel executable");

const INTERFACES = [
  "clean_center",
  "mono_focus",
  "aurora_glow",
  "neon_pulse",
  "gradient_wave",
  "spotlight",
  "ticker_line",
  "candy_pop",
  "comic_boom",
  "bubble_chat",
  "cyber_hud",
  "pixel_quest",
  "letter_wave",
  "ribbon_reveal",
  "orbit_spark",
  "liquid_echo",
  "prism_shards",
  "heart_beat",
  "starlight_burst",
  "holo_scan",
  "petal_drift",
  "sound_spectrum",
  "ink_brush",
  "origami_unfold",
  "cinema_gate",
  "portal_ring",
  "comet_trail",
];
const chosen = (process.env.KORVANEL_BENCH_INTERFACES ?? "").split(",").filter(Boolean);

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return { n: sorted.length, p50: quantile(sorted, 0.5), p95: quantile(sorted, 0.95), max: sorted.at(-1) ?? 0 };
};
const fmt = (n) => n.toFixed(2);

function threadOf(events, event) {
  threadOf.names ??= new WeakMap();
  let names = threadOf.names.get(events);
  if (!names) {
    names = new Map();
    for (const e of events) if (e.ph === "M" && e.name === "thread_name") names.set(`${e.pid}:${e.tid}`, e.args.name);
    threadOf.names.set(events, names);
  }
  return names.get(`${event.pid}:${event.tid}`);
}

/** Durations in ms of the complete trace events of that name on threads of that name. */
function durations(events, thread, name) {
  const names = new Map();
  for (const e of events) if (e.ph === "M" && e.name === "thread_name") names.set(`${e.pid}:${e.tid}`, e.args.name);
  return events.filter((e) => e.ph === "X" && e.name === name && names.get(`${e.pid}:${e.tid}`) === thread).map((e) => e.dur / 1000);
}

const s = new Scenario({
  name: "bench-alert-frames",
  binary,
  shotDir: tmpdir(),
  programArgs: ["--console"],
  browserPath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
});
try {
  const program = await s.startProgram();
  const write = async (method, path, body) => {
    const r = await fetch(`${program.base}${path}`, {
      method,
      headers: { Origin: program.base, ...(body ? { "Content-Type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${await r.text()}`);
    return r.json();
  };
  const settings = await fetch(`${program.base}/api/settings/alerts`).then((r) => r.json());
  settings.queueMode = "sequential";
  settings.youtube.displaySeconds = seconds;
  settings.youtube.variants.super_chat.speechEnabled = false;
  settings.youtube.variants.super_chat.chimeAssetId = null;
  const browser = await s.launchBrowser({ viewport: { width: 1920, height: 1080 } });
  const page = await browser.newPage();
  await page.goto(`${program.base}/overlay/alerts/youtube`);
  await waitFor("overlay socket", async () => {
    const state = await fetch(`${program.base}/api/state`).then((r) => r.json());
    return (state.alertRuntime?.connectedPages?.["overlay-alerts-youtube"] ?? 0) >= 1;
  });
  const cdp = await browser.newCDPSession(page);

  const rows = [];
  for (const name of chosen.length > 0 ? chosen : INTERFACES) {
    settings.youtube.variants.super_chat.displayInterface = name;
    await write("PUT", "/api/settings/alerts", settings);
    await waitFor("the page empty", async () => (await page.$('[data-testid="alert-card"]')) === null, 30_000);

    const events = [];
    const collect = (data) => events.push(...data.value);
    cdp.on("Tracing.dataCollected", collect);
    const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.start", { categories: "viz,cc,benchmark,devtools.timeline", transferMode: "ReportEvents" });
    // The page counts its animation frames from the card's arrival to its removal.
    const counted = page.evaluate(
      () =>
        new Promise((resolve) => {
          const out = [];
          let last = null;
          const frame = (now) => {
            const card = document.querySelector('[data-testid="alert-card"]');
            if (card && last !== null) out.push(now - last);
            if (card) last = now;
            if (!card && last !== null) return resolve(out);
            requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        }),
    );
    await write("POST", "/api/alerts/youtube/super_chat/preview");
    const intervals = await counted;
    await cdp.send("Tracing.end");
    await complete;
    cdp.off("Tracing.dataCollected", collect);
    const draws = events
      .filter((e) => e.ph === "X" && e.name === "Display::DrawAndSwap")
      .filter((e) => threadOf(events, e) === "VizCompositorThread")
      .sort((a, b) => a.ts - b.ts);
    if (process.env.KORVANEL_BENCH_DUMP) {
      console.log(draws.map((e) => `${Math.round((e.ts - draws[0].ts) / 1000)}:${(e.dur / 1000).toFixed(0)}`).join(" "));
    }
    // The empty page draws nothing: its first frame drawn is the card's arrival.
    const arrival = draws[0]?.ts ?? 0;
    const first = draws.filter((e) => e.ts - arrival < 1_000_000).map((e) => e.dur / 1000);
    rows.push({
      name,
      draw: stats(draws.map((e) => e.dur / 1000)),
      entrance: stats(first),
      main: stats(durations(events, "CrRendererMain", "ProxyMain::BeginMainFrame")),
      interval: stats(intervals),
      dropped: intervals.filter((d) => d > 25).length,
    });
  }

  console.log(`one ${seconds} s alert per interface, 1920x1080, software compositing`);
  console.log(
    "| interface | frames drawn | draw p50 / p95 / max (ms) | first second p95 (ms) | main p95 (ms) | 60 Hz frames, over 25 ms |",
  );
  console.log("|---|---|---|---|---|---|");
  for (const r of rows) {
    console.log(
      `| ${r.name} | ${r.draw.n} | ${fmt(r.draw.p50)} / ${fmt(r.draw.p95)} / ${fmt(r.draw.max)} | ${fmt(r.entrance.p95)} | ${fmt(r.main.p95)} | ` +
        `${r.interval.n}, ${r.dropped} |`,
    );
  }
  const worst = rows.reduce((a, b) => (b.draw.p95 > a.draw.p95 ? b : a));
  const all = stats(rows.map((r) => r.draw.p95));
  console.log(
    `draw p95: worst ${fmt(worst.draw.p95)} ms (${worst.name}), median ${fmt(all.p50)} ms; ` +
      `dropped frames in all: ${rows.reduce((n, r) => n + r.dropped, 0)} of ${rows.reduce((n, r) => n + r.interval.n, 0)}`,
  );
} finally {
  await s.close();
}
