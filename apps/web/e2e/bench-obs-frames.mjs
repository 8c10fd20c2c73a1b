// Frame times of /overlay/obs with every layer on while donations arrive at
// a steady rate: the real program on a fresh root, named super chats written
// to a OneComme comment log (the loopback stand-in of the scenarios), the
// page in Chromium, and Chromium's own timeline recorded while the donations
// come in. Not a scenario (the e2e runner does not pick it up): run it by
// hand, figures go to docs/benchmarks.md.
//
//   KORVANEL_BINARY=build/test/src/main/korvanel node apps/web/e2e/bench-obs-frames.mjs \
//     [--seconds 30] [--rate 10] [--width 1920] [--height 1080] [--only timer,spinwheel]
//
// --only keeps those sources on and switches the others off (what one layer costs).
//
// Prints the page renderer's frame time (the main-thread task that makes
// each frame, which must fit the 16.7 ms of one vsync period), the gaps
// between the frames the compositor drew, and the other long main-thread
// tasks, as p50 / p95 / p99 / max in ms.

import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { benchBrowser, everyFeatureProgram, placeEveryLayer, steadyLoad } from "./every-layer.mjs";
import { Scenario, sleep, waitFor } from "./kit.mjs";

const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const SECONDS = option("seconds", 30);
const RATE = option("rate", 10);
const WIDTH = option("width", 1920);
const HEIGHT = option("height", 1080);
const WARM_UP_S = 5;
const ONLY = (() => {
  const at = process.argv.indexOf("--only");
  return at > 0 ? process.argv[at + 1].split(",") : null;
})();

const NAMES = Array.from({ length: 120 }, (_, i) => `Người ủng hộ ${i + 1}`);

function quantiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { n: sorted.length, p50: at(0.5), p95: at(0.95), p99: at(0.99), max: sorted[sorted.length - 1] };
}

/**
 * The page renderer's frames out of a trace. A frame's time is the main
 * thread's task that made it (the task holding its animation callbacks,
 * style, layout, paint and the commit to the compositor): it has to fit one
 * vsync period of 16.7 ms. Besides it, the gaps between the frames the
 * compositor drew, and the other main-thread tasks longer than a period
 * (a frame waits behind them).
 */
function framesOf(trace) {
  const events = trace.traceEvents ?? trace;
  const threads = new Map();
  for (const e of events) if (e.ph === "M" && e.name === "thread_name") threads.set(`${e.pid}:${e.tid}`, e.args.name);
  const isMain = (e) => threads.get(`${e.pid}:${e.tid}`) === "CrRendererMain";
  const tasks = events.filter((e) => e.ph === "X" && isMain(e) && (e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask"));
  // The page's renderer: the one whose main thread worked most.
  const work = new Map();
  for (const t of tasks) work.set(t.pid, (work.get(t.pid) ?? 0) + t.dur);
  const pid = [...work.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  // Top-level tasks only: a task run inside another is counted with it.
  const top = [];
  for (const t of tasks.filter((t) => t.pid === pid).sort((a, b) => a.ts - b.ts)) {
    const last = top[top.length - 1];
    if (last && t.ts < last.ts + last.dur) continue;
    top.push(t);
  }
  const commits = events
    .filter((e) => e.pid === pid && isMain(e) && e.name === "Commit")
    .map((e) => e.ts)
    .sort((a, b) => a - b);
  const frameTasks = new Set();
  let k = 0;
  for (const ts of commits) {
    while (k < top.length && top[k].ts + top[k].dur < ts) k += 1;
    if (k < top.length && top[k].ts <= ts) frameTasks.add(top[k]);
  }
  const budget = 1000 / 60;
  const frameMs = [...frameTasks].map((t) => t.dur / 1000);
  const long = top.filter((t) => !frameTasks.has(t) && t.dur / 1000 > budget).map((t) => t.dur / 1000);
  const draws = events
    .filter((e) => e.pid === pid && e.name === "DrawFrame")
    .map((e) => e.ts)
    .sort((a, b) => a - b);
  const gaps = draws.slice(1).map((ts, i) => (ts - draws[i]) / 1000);
  if (process.env.KORVANEL_BENCH_PROFILE) {
    const byName = new Map();
    for (const e of events) if (e.pid === pid && e.ph === "X" && isMain(e)) byName.set(e.name, (byName.get(e.name) ?? 0) + e.dur);
    console.log(
      [...byName.entries()]
        .sort((a, b) => b[1] - a[1])
        .slice(0, 25)
        .map(([n, d]) => `${n} ${(d / 1000).toFixed(0)} ms`)
        .join("\n"),
    );
    for (const t of top.filter((t) => !frameTasks.has(t) && t.dur / 1000 > budget)) {
      const inside = events.filter((e) => e.pid === pid && isMain(e) && e.ph === "X" && e.ts >= t.ts && e.ts < t.ts + t.dur && e !== t);
      console.log(
        `long task ${(t.dur / 1000).toFixed(1)} ms:`,
        inside
          .slice(0, 12)
          .map(
            (e) =>
              `${e.name}${e.args?.data?.url ? `(${e.args.data.url.split("/").pop()}:${e.args.data.lineNumber ?? ""})` : ""}${e.args?.data?.functionName ? `[${e.args.data.functionName}]` : ""} ${(e.dur / 1000).toFixed(1)}`,
          )
          .join(" | "),
      );
    }
  }
  return {
    frames: quantiles(frameMs.length ? frameMs : [0]),
    gaps: quantiles(gaps.length ? gaps : [0]),
    drawn: draws.length,
    lateGaps: gaps.filter((g) => g > budget * 1.5).length,
    long: long.length,
    longMax: long.length ? Math.max(...long) : 0,
    mainBusyMs: top.reduce((n, t) => n + t.dur, 0) / 1000,
  };
}

const binary = process.env.KORVANEL_BINARY;
const browserPath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
const shotDir = mkdtempSync(join(tmpdir(), "korvanel-bench-obs-"));
const s = new Scenario({ name: "bench-obs-frames", binary, shotDir, programArgs: ["--console"], browserPath });
let browser;
let oneComme;
try {
  const started = await everyFeatureProgram(s);
  oneComme = started.oneComme;
  const { program, send } = started;
  const layers = await placeEveryLayer(send, ONLY);

  const opened = await benchBrowser(browserPath, { width: WIDTH, height: HEIGHT });
  browser = opened.browser;
  const { context } = opened;
  const page = await context.newPage();
  await page.goto(`${program.base}/overlay/obs`);
  await waitFor("the OBS page's layers", async () => (await page.locator('[data-testid^="obs-layer-"]').count()) === layers);

  const load = steadyLoad(oneComme, send, RATE, NAMES);

  await sleep(WARM_UP_S * 1000);
  await browser.startTracing(page, {
    categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "disabled-by-default-devtools.timeline.frame", "toplevel"],
  });
  const sentBefore = load.sent;
  const tracedFrom = Date.now();
  await sleep(SECONDS * 1000);
  const sentDuring = load.sent - sentBefore;
  const tracedS = (Date.now() - tracedFrom) / 1000;
  const trace = JSON.parse((await browser.stopTracing()).toString("utf8"));
  await load.stop();
  const { sent, writtenVnd } = load;
  await page.screenshot({ path: join(shotDir, "obs-under-load.png") });

  // Every donation written reached the ledger: the session total is their sum.
  const total = await waitFor(
    "every donation in the session total",
    async () => {
      const state = await fetch(`${program.base}/api/state`).then((r) => r.json());
      return Number(state.totals?.totalVnd) === writtenVnd ? state.totals.totalVnd : false;
    },
    30_000,
  ).catch(() => "not all");
  const frames = framesOf(trace);
  const fmt = (q) => `${q.p50.toFixed(2)} / ${q.p95.toFixed(2)} / ${q.p99.toFixed(2)} / ${q.max.toFixed(2)}`;
  console.log(`layers: ${ONLY ? ONLY.join(", ") : "all 15"}`);
  console.log(
    `viewport ${WIDTH}x${HEIGHT}, ${tracedS.toFixed(1)} s traced after ${WARM_UP_S} s, ${sentDuring} donations written in it (${(sentDuring / tracedS).toFixed(1)}/s)`,
  );
  console.log(`${sent} donations written in all; session total ${total} VND of ${writtenVnd}`);
  console.log(
    `frame time (main-thread task of each frame), ms p50 / p95 / p99 / max: ${fmt(frames.frames)} over ${frames.frames.n} frames`,
  );
  console.log(
    `frames drawn: ${frames.drawn} (${(frames.drawn / SECONDS).toFixed(1)}/s); gap between drawn frames p50 / p95 / p99 / max: ${fmt(frames.gaps)}; gaps over 25 ms: ${frames.lateGaps}`,
  );
  console.log(
    `other main-thread tasks over 16.7 ms: ${frames.long} (longest ${frames.longMax.toFixed(2)} ms); main thread busy ${(frames.mainBusyMs / SECONDS / 10).toFixed(1)} %`,
  );
  console.log(`screenshot: ${join(shotDir, "obs-under-load.png")}`);
} finally {
  if (browser) await browser.close().catch(() => undefined);
  await s.close();
  if (oneComme) await oneComme.close();
}
