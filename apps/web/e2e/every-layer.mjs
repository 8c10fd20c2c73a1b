// The OBS page with every source on, as the scenario and the frame-time
// benchmark set it up: each feature switched on through its own route, and
// every layer of the layout placed so that none covers another (the throwing
// sticker and the emote wall take the whole canvas, as their presets do).

import { chromium } from "playwright-core";
import { sleep } from "./kit.mjs";
import { chatLine, closedReleaseHost, startOneComme, superChatLine, waitForCommentLog } from "./standins.mjs";

const EMOJI_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 72 72"><circle cx="36" cy="36" r="32" fill="#ffcc33"/>' +
  '<circle cx="25" cy="28" r="5"/><circle cx="47" cy="28" r="5"/><path d="M20 44 q16 16 32 0" stroke="#000" stroke-width="5" fill="none"/></svg>';

/** The emote wall's standard emoji pictures, answered inside the browser: nothing leaves loopback. */
export async function answerEmojiInBrowser(context) {
  await context.route("https://fonts.gstatic.com/**", (route) =>
    route.fulfill({ status: 200, contentType: "image/svg+xml", body: EMOJI_SVG }),
  );
}

/** Where each source sits for this run: x, y on the 1920 x 1080 canvas, and zoom. */
export const PLACES = {
  timer: [40, 40, 0.5],
  "goals-progress": [640, 40, 0.75],
  "goals-checkpoints": [1416, 40, 0.65],
  leaderboard: [40, 240, 0.55],
  "recent-events": [480, 240, 0.5],
  spinwheel: [1000, 200, 0.45],
  music: [1440, 380, 0.7],
  "alerts-youtube": [20, 740, 0.36],
  "alerts-gank": [400, 740, 0.36],
  "alerts-zypage": [780, 740, 0.36],
  "alerts-streamlabs": [1160, 740, 0.36],
  "alerts-wescan": [1540, 740, 0.36],
  "leaderboard-ticker": [0, 1016, 1],
  "throwing-sticker": [0, 0, 1],
  "emote-wall": [0, 0, 1],
};

/** `send(method, path, body)` for a program: the route's JSON answer, or a throw naming the refusal. */
export function sender(program) {
  return async (method, path, body) => {
    const response = await fetch(`${program.base}${path}`, {
      method,
      headers: { Origin: program.base, ...(body ? { "Content-Type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path} answered ${response.status}: ${text}`);
    return text ? JSON.parse(text) : null;
  };
}

export async function switchEveryFeatureOn(send) {
  await send("PUT", "/api/settings/spinwheel", {
    enabled: true,
    resultHoldSeconds: 20,
    // Above every donation here: only the test spin turns the wheel.
    wheels: [
      {
        id: "main",
        enabled: true,
        thresholdVnd: "10000000",
        items: [
          { id: "a", label: "Áo thun", weight: 2, color: "#e8590c" },
          { id: "b", label: "Sticker", weight: 1, color: "#1c7ed6" },
          { id: "c", label: "Hát 1 bài", weight: 1, color: "#2f9e44" },
        ],
      },
    ],
  });
  await send("PUT", "/api/settings/goals", {
    enabled: true,
    totalGoalVnd: "100000",
    checkpoints: [
      { id: "c1", amountVnd: "20000", label: "Mở quà" },
      { id: "c2", amountVnd: "50000", label: "Hát karaoke" },
      { id: "c3", amountVnd: "90000", label: "Cosplay" },
    ],
  });
  const board = await send("GET", "/api/settings/leaderboard");
  delete board.entries;
  await send("PUT", "/api/settings/leaderboard", {
    ...board,
    enabled: true,
    title: "TOP DONATE",
    ticker: { ...board.ticker, enabled: true, title: "Cảm ơn: " },
  });
  await send("PUT", "/api/settings/recent-events", {
    schemaVersion: 1,
    enabled: true,
    topN: 6,
    title: "Ủng hộ mới",
    showPlatform: true,
    showTimerChange: true,
  });
  await send("PUT", "/api/emote-wall", {
    revision: 0,
    settings: { enabled: true, rules: [{ id: "gg", trigger: "word", pattern: "gg", count: 10, duration: 8, size: 96, stagger: 0.05 }] },
  });
  const throwing = await send("GET", "/api/throwing-sticker");
  await send("PUT", "/api/throwing-sticker", {
    settings: { ...throwing.settings, enabled: true, software: "vsee_face", vmcEnabled: false },
    revision: throwing.revision,
  });
  const music = await send("GET", "/api/music/settings");
  await send("PUT", "/api/music/settings", { ...music, enabled: true });
}

/** Places every layer; `only` (source ids) switches the others off. */
export async function placeEveryLayer(send, only = null) {
  const layout = await send("GET", "/api/obs/layout");
  for (const layer of layout.layers) {
    const [x, y, zoom] = PLACES[layer.id];
    const pageWidth = layer.width / layer.zoom;
    const pageHeight = layer.height / layer.zoom;
    const enabled = only === null || only.includes(layer.id);
    Object.assign(layer, { enabled, x, y, zoom, width: pageWidth * zoom, height: pageHeight * zoom });
  }
  const saved = await send("PUT", "/api/obs/layout", layout);
  const want = only === null ? 15 : only.length;
  if (saved.layers.filter((l) => l.enabled).length !== want) throw new Error("the layers did not save as asked");
  return want;
}

/**
 * The benchmarks' load on every layer: named super chats written to the
 * OneComme comment log at `rate` a second (none at 0), each taking the
 * connector road, and on their own clocks a chat line that fires the emote
 * wall every 5 s, a test throw every 7 s and a spin every 10 s. `stop()`
 * ends it once the donation being written is in.
 */
export function steadyLoad(oneComme, send, rate, names) {
  const load = { sent: 0, writtenVnd: 0 };
  let stopped = false;
  const every = (ms, work) => setInterval(work, ms);
  const clocks = [
    every(5_000, () => oneComme.append(chatLine(`g${Date.now()}`, "Bình", "gg 😀"))),
    every(7_000, () => void send("POST", "/api/throwing-sticker/sample").catch(() => undefined)),
    every(10_000, () => void send("POST", "/api/spinwheel/main/preview").catch(() => undefined)),
  ];
  const donations = (async () => {
    if (rate <= 0) return;
    let next = Date.now();
    while (!stopped) {
      const amount = 10_000 + ((load.sent * 7919) % 90) * 1_000;
      oneComme.append(superChatLine(`b${load.sent}`, names[load.sent % names.length], `₫${amount.toLocaleString("de-DE")}`));
      load.writtenVnd += amount;
      load.sent += 1;
      next += 1000 / rate;
      await sleep(Math.max(0, next - Date.now()));
    }
  })();
  load.stop = async () => {
    stopped = true;
    for (const clock of clocks) clearInterval(clock);
    await donations;
  };
  return load;
}

/**
 * The benchmarks' program: a fresh root whose OneComme comment log is read,
 * every feature switched on. Answers { oneComme, program, send }; the caller
 * closes the stand-in.
 */
export async function everyFeatureProgram(s) {
  const oneComme = await startOneComme(s);
  try {
    const program = await s.startProgram({ env: { ...oneComme.env, ...(await closedReleaseHost()) } });
    const send = sender(program);
    await waitForCommentLog(program);
    await switchEveryFeatureOn(send);
    return { oneComme, program, send };
  } catch (e) {
    await oneComme.close();
    throw e;
  }
}

/**
 * Debian's Chromium as the benchmarks drive it: headless with software
 * compositing (the slowest case a browser source meets) and one context of
 * `viewport` size that answers the emote wall's pictures itself.
 */
export async function benchBrowser(browserPath, viewport) {
  const browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
    ],
  });
  const context = await browser.newContext({ viewport });
  await answerEmojiInBrowser(context);
  return { browser, context };
}
