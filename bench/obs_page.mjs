// What /overlay/obs costs the browser source with every layer on: the
// WebSocket connections the page opens, its JavaScript heap and the time
// between its animation frames while donations arrive. The real program on a
// fresh root, every feature switched on through its own route and every
// source of the layout placed apart (apps/web/e2e/every-layer.mjs, as the
// scenario sets them up); named super chats written to a OneComme comment log
// (the scenarios' loopback stand-in) at a steady rate, so each donation takes
// the connector road; beside them a chat line fires the emote wall every 5 s,
// a test throw goes out every 7 s and a spin every 10 s. Not run by CI:
// figures go to docs/benchmarks.md.
//
//   KORVANEL_BINARY=build/test/src/main/korvanel node bench/obs_page.mjs \
//     [--runs 3] [--seconds 20] [--rate 10] [--width 1920] [--height 1080] [--shots <folder>]
//
// Sockets: Chromium's own count of the page's WebSocket connections
// (DevTools `Network.webSocketCreated`, by path), and the program's count of
// its /ws clients while the page is open; beside them the page's reads of
// the program's /api routes while it opens and settles. Heap: `JSHeapUsedSize` of DevTools
// `Performance.getMetrics` after a forced garbage collection, once the page
// has settled and again after the donations; beside it the main thread's
// share of the loaded stretch spent in script and in tasks of any kind
// (`ScriptDuration`, `TaskDuration`), which a loaded machine blurs less
// than the frame gaps. Frame time: the gaps between
// successive `requestAnimationFrame` callbacks over the loaded stretch, as
// p50 / p95 / p99 / max; at 60 Hz the floor is the vsync period, 16.7 ms.

import { mkdtempSync } from "node:fs";
import { cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { benchBrowser, everyFeatureProgram, placeEveryLayer, steadyLoad } from "../apps/web/e2e/every-layer.mjs";
import { Scenario, ensureDir, sleep, waitFor } from "../apps/web/e2e/kit.mjs";
import { superChatLine } from "../apps/web/e2e/standins.mjs";

const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const RUNS = Number(option("runs", 3));
const SECONDS = Number(option("seconds", 20));
const RATE = Number(option("rate", 10));
const WIDTH = Number(option("width", 1920));
const HEIGHT = Number(option("height", 1080));
const SETTLE_S = 5;
const NAMES = Array.from({ length: 120 }, (_, i) => `Người ủng hộ ${i + 1}`);

function quantiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
  return { n: sorted.length, p50: at(0.5), p95: at(0.95), p99: at(0.99), max: sorted[sorted.length - 1] ?? 0 };
}

// Runs in the page before its own scripts: every animation frame's time,
// kept only while the bench records.
function recordFrames() {
  window.__kvFrames = [];
  window.__kvRecording = false;
  let last = 0;
  const tick = (now) => {
    if (window.__kvRecording && last > 0) window.__kvFrames.push(now - last);
    last = now;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

async function heapMb(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  const { metrics } = await cdp.send("Performance.getMetrics");
  const value = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
  return {
    used: value("JSHeapUsedSize") / 2 ** 20,
    total: value("JSHeapTotalSize") / 2 ** 20,
    nodes: value("Nodes"),
    listeners: value("JSEventListeners"),
    scriptS: value("ScriptDuration"),
    taskS: value("TaskDuration"),
  };
}

async function oneRun(run, shotDir) {
  const binary = process.env.KORVANEL_BINARY;
  const browserPath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
  const s = new Scenario({ name: `bench-obs-page-${run}`, binary, shotDir, programArgs: ["--console"], browserPath });
  let browser;
  let oneComme;
  try {
    const started = await everyFeatureProgram(s);
    oneComme = started.oneComme;
    const { program, send } = started;
    // A few donors first, so the boards and lists have rows to draw.
    for (let i = 0; i < 5; i += 1) oneComme.append(superChatLine(`seed${i}`, NAMES[i], "₫20.000"));
    const layers = await placeEveryLayer(send);
    const clientsBefore = (await send("GET", "/api/state")).alertRuntime?.realtimeClients ?? 0;

    const opened = await benchBrowser(browserPath, { width: WIDTH, height: HEIGHT });
    browser = opened.browser;
    const { context } = opened;
    await context.addInitScript(recordFrames);
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    const sockets = [];
    cdp.on("Network.webSocketCreated", ({ url }) => sockets.push(new URL(url).pathname));
    // The program's routes the page reads while it opens and settles (before the donations).
    const reads = [];
    let opening = true;
    cdp.on("Network.requestWillBeSent", ({ request }) => {
      const path = new URL(request.url).pathname;
      if (opening && path.startsWith("/api/")) reads.push(path);
    });
    await cdp.send("Network.enable");
    await cdp.send("Performance.enable");
    await page.goto(`${program.base}/overlay/obs`);
    await waitFor("the OBS page's layers", async () => (await page.locator('[data-testid^="obs-layer-"]').count()) === layers);
    await sleep(SETTLE_S * 1000);
    opening = false;
    const clientsOpen = ((await send("GET", "/api/state")).alertRuntime?.realtimeClients ?? 0) - clientsBefore;
    const settled = await heapMb(cdp);

    const load = steadyLoad(oneComme, send, RATE, NAMES);
    const before = await heapMb(cdp);
    await page.evaluate(() => (window.__kvRecording = true));
    await sleep(SECONDS * 1000);
    const frames = await page.evaluate(() => {
      window.__kvRecording = false;
      return window.__kvFrames;
    });
    await load.stop();
    const loaded = await heapMb(cdp);
    await page.evaluate(() => (document.documentElement.style.background = "#2f3b46"));
    const shot = join(shotDir, `obs-page-${run}.png`);
    await page.screenshot({ path: shot });
    // The main thread's share of the loaded stretch: script alone, and every task.
    const busy = { script: (loaded.scriptS - before.scriptS) / SECONDS, task: (loaded.taskS - before.taskS) / SECONDS };
    return { sockets, reads, clientsOpen, settled, loaded, busy, frames: quantiles(frames), sent: load.sent, shot };
  } finally {
    if (browser) await browser.close().catch(() => undefined);
    await s.close();
    if (oneComme) await oneComme.close();
  }
}

const shotDir = option("shots", null) ?? mkdtempSync(join(tmpdir(), "korvanel-bench-obs-page-"));
ensureDir(shotDir);
console.log(`machine: ${cpus().length} cores (${cpus()[0]?.model}), load ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
console.log(`viewport ${WIDTH}x${HEIGHT}; ${SECONDS} s recorded at ${RATE} donations/s after ${SETTLE_S} s of settling`);
for (let run = 1; run <= RUNS; run += 1) {
  const r = await oneRun(run, shotDir);
  const byPath = new Map();
  for (const path of r.sockets) byPath.set(path, (byPath.get(path) ?? 0) + 1);
  const f = r.frames;
  const readsByPath = new Map();
  for (const path of r.reads) readsByPath.set(path, (readsByPath.get(path) ?? 0) + 1);
  console.log(
    `run ${run}: sockets ${r.sockets.length} (${[...byPath].map(([p, n]) => `${p} ×${n}`).join(", ")}), program's /ws clients +${r.clientsOpen}; ` +
      `API reads while opening ${r.reads.length} (${[...readsByPath].map(([p, n]) => `${p} ×${n}`).join(", ")}); ` +
      `heap settled ${r.settled.used.toFixed(1)} MB (of ${r.settled.total.toFixed(1)}), after load ${r.loaded.used.toFixed(1)} MB (of ${r.loaded.total.toFixed(1)}), ` +
      `DOM nodes ${r.loaded.nodes}, listeners ${r.loaded.listeners}; ` +
      `main thread script ${(100 * r.busy.script).toFixed(1)} %, tasks ${(100 * r.busy.task).toFixed(1)} %; ` +
      `frame gap p50/p95/p99/max ${f.p50.toFixed(1)} / ${f.p95.toFixed(1)} / ${f.p99.toFixed(1)} / ${f.max.toFixed(1)} ms over ${f.n} frames; ` +
      `${r.sent} donations; load ${loadavg()[0].toFixed(1)}; ${r.shot}`,
  );
}
