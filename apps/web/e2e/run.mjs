// End-to-end check of the dashboard and the timer overlay against the real
// program: a fresh root, a free loopback port, Debian's Chromium driven by
// playwright-core. Prints "N passed, N failed" and exits non-zero on failure.
//
//   KORVANEL_BINARY          path of the korvanel executable (required)
//   KORVANEL_SCREENSHOT_DIR  where screenshots and the program's output go
//                            (default: e2e-screenshots beside this folder)
//   KORVANEL_E2E_ARGS        arguments for the program (default: --console)
//   CHROMIUM_PATH            browser executable (default: /usr/bin/chromium)

import { spawn } from "node:child_process";
import { createWriteStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const binary = process.env.KORVANEL_BINARY;
const shotDir = resolve(process.env.KORVANEL_SCREENSHOT_DIR ?? join(here, "..", "e2e-screenshots"));
const programArgs = (process.env.KORVANEL_E2E_ARGS ?? "--console").split(" ").filter(Boolean);
const browserPath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
const STEP_TIMEOUT_MS = 15_000;

if (!binary || !existsSync(binary)) {
  console.error(`KORVANEL_BINARY must name the korvanel executable (got ${binary ?? "nothing"})`);
  console.log("0 passed, 1 failed");
  process.exit(1);
}
mkdirSync(shotDir, { recursive: true });

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** "HH:MM:SS" or "Nd HH:MM:SS" as seconds; NaN for anything else. */
function seconds(text) {
  const match = /^(?:(\d+)\D+\s)?(\d+):(\d{2}):(\d{2})$/.exec(text.trim());
  if (!match) return Number.NaN;
  const [, d, h, m, s] = match;
  return (Number(d ?? 0) * 24 + Number(h)) * 3600 + Number(m) * 60 + Number(s);
}

async function waitFor(what, probe, timeoutMs = STEP_TIMEOUT_MS) {
  const until = Date.now() + timeoutMs;
  let last;
  while (Date.now() < until) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

const root = mkdtempSync(join(tmpdir(), "korvanel-e2e-"));
const profile = mkdtempSync(join(tmpdir(), "korvanel-e2e-chromium-"));
const port = await freePort();
const host = "127.0.0.1";
const programUrl = `http://${host}:${port}`;
// Pages are opened under the dashboard origin the program recorded, as the
// program itself opens them: its sockets and writes accept only that origin.
let base = programUrl;
const log = createWriteStream(join(shotDir, "korvanel-e2e.log"));

const env = { ...process.env, KORVANEL_ROOT: root, KORVANEL_NO_BROWSER: "1", PORT: String(port), HOST: host };
delete env.ADMIN_TOKEN;
const program = spawn(binary, programArgs, { cwd: root, env, stdio: ["ignore", "pipe", "pipe"] });
let programExit = null;
program.stdout.pipe(log, { end: false });
program.stderr.pipe(log, { end: false });
program.on("exit", (code, signal) => {
  programExit = { code, signal };
});

const results = [];
let browser = null;
const pageErrors = [];

async function step(name, body) {
  if (results.some((r) => !r.ok)) {
    results.push({ name, ok: false, skipped: true });
    return;
  }
  const started = Date.now();
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push({ name, ok: false, error: e });
    console.log(`FAIL ${name}: ${e instanceof Error ? e.message : e}`);
  }
}

async function stopProgram() {
  if (programExit) return;
  try {
    const instance = JSON.parse(readFileSync(join(root, "data", "instance.json"), "utf8"));
    await fetch(`${programUrl}/api/system/shutdown`, {
      method: "POST",
      headers: { "x-korvanel-instance-token": String(instance.controlToken ?? "") },
    });
  } catch {
    // Fall through to signals.
  }
  for (const [signal, waitMs] of [[null, 10_000], ["SIGTERM", 5_000], ["SIGKILL", 2_000]]) {
    if (signal && !programExit) program.kill(signal);
    const until = Date.now() + waitMs;
    while (!programExit && Date.now() < until) await sleep(100);
    if (programExit) return;
  }
}

try {
  let overlay;
  let dashboard;

  await step("program answers /health", async () => {
    await waitFor("/health", async () => {
      if (programExit) throw new Error(`program exited early: ${JSON.stringify(programExit)}`);
      const response = await fetch(`${programUrl}/health`).catch(() => null);
      return response?.ok ? (await response.json()).status === "ok" : false;
    }, 30_000);
    const state = await fetch(`${programUrl}/api/state`).then((r) => (r.ok ? r.json() : null)).catch(() => null);
    const origin = state?.alertRuntime?.origin;
    if (typeof origin === "string" && /^http:\/\/[^/]+$/.test(origin)) base = origin;
  });

  await step("browser starts", async () => {
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: browserPath,
      headless: true,
      viewport: { width: 1400, height: 1000 },
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    browser.on("page", (page) => page.on("pageerror", (e) => pageErrors.push(`${page.url()}: ${e.message}`)));
  });

  const overlayValue = async () => seconds(await overlay.getByTestId("timer-value").innerText());

  await step("timer overlay shows a new session at zero", async () => {
    overlay = await browser.newPage();
    overlay.on("pageerror", (e) => pageErrors.push(`overlay: ${e.message}`));
    await overlay.setViewportSize({ width: 900, height: 360 });
    await overlay.goto(`${base}/overlay/timer`);
    await waitFor("overlay at 00:00:00", async () => (await overlayValue()) === 0);
  });

  await step("dashboard loads and connects", async () => {
    dashboard = await browser.newPage();
    dashboard.on("pageerror", (e) => pageErrors.push(`dashboard: ${e.message}`));
    await dashboard.goto(`${base}/`);
    await dashboard.getByTestId("timer-reset-input").waitFor({ timeout: STEP_TIMEOUT_MS });
    await waitFor("realtime connection", async () =>
      (await dashboard.getByTestId("socket-status").getAttribute("class"))?.includes("kv-socket--live"),
    );
  });

  await step("setting a time on the dashboard reaches the overlay", async () => {
    await dashboard.getByTestId("timer-reset-input").fill("2:00");
    await dashboard.getByTestId("timer-reset").click();
    await waitFor("overlay at 00:02:00", async () => (await overlayValue()) === 120);
  });

  let countingFrom = 0;
  await step("starting the timer makes the overlay count down", async () => {
    await dashboard.getByTestId("timer-start").click();
    const first = await waitFor("overlay below 120", async () => {
      const value = await overlayValue();
      return value < 120 && value > 100 ? value : false;
    });
    await sleep(2_200);
    const later = await overlayValue();
    if (!(later < first)) throw new Error(`overlay did not count down: ${first} then ${later}`);
    countingFrom = later;
    await overlay.screenshot({ path: join(shotDir, "overlay-timer-running.png") });
  });

  await step("a manual donation grows the timer and is listed", async () => {
    await dashboard.getByTestId("manual-amount").fill("50000");
    await dashboard.getByTestId("manual-currency").fill("VND");
    await dashboard.getByTestId("manual-submit").click();
    // The default rule buys 60 seconds per 10,000 VND: 50,000 VND adds 300.
    await waitFor("overlay grown by the donation", async () => (await overlayValue()) > countingFrom + 250);
    await waitFor("donation in the recent events", async () =>
      (await dashboard.locator('[data-testid="recent-events"] tr[data-source="manual"]').count()) > 0,
    );
    await overlay.screenshot({ path: join(shotDir, "overlay-timer-after-donation.png") });
    await dashboard.screenshot({ path: join(shotDir, "dashboard-vi.png"), fullPage: true });
  });

  await step("switching to English changes the labels", async () => {
    const heading = dashboard.locator("#kv-timer-heading");
    const before = await heading.innerText();
    await dashboard.getByTestId("lang-en").click();
    await waitFor("English timer heading", async () => (await heading.innerText()) === "Timer" && before !== "Timer");
    await waitFor("English overlay status", async () => (await overlay.getByTestId("timer-status").innerText()).includes("Running"));
    await dashboard.screenshot({ path: join(shotDir, "dashboard-en.png"), fullPage: true });
    await overlay.screenshot({ path: join(shotDir, "overlay-timer-en.png") });
  });
} finally {
  if (browser) await browser.close().catch(() => undefined);
  await stopProgram();
  log.end();
  rmSync(profile, { recursive: true, force: true });
  rmSync(root, { recursive: true, force: true });
}

if (pageErrors.length > 0) console.log(`page errors:\n  ${pageErrors.join("\n  ")}`);
const passed = results.filter((r) => r.ok).length;
const failed = results.length - passed;
if (failed > 0) console.log(`program output: ${join(shotDir, "korvanel-e2e.log")}`);
console.log(`screenshots: ${shotDir}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
