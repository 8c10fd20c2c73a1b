// What every end-to-end scenario needs: a program on a fresh root and a free
// loopback port, Debian's Chromium through playwright-core, steps that stop
// a scenario at its first failure, and waits with a deadline.

import { spawn } from "node:child_process";
import { createWriteStream, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const STEP_TIMEOUT_MS = 15_000;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

/** "HH:MM:SS" or "Nd HH:MM:SS" as seconds; NaN for anything else. */
export function seconds(text) {
  const match = /^(?:(\d+)\D+\s)?(\d+):(\d{2}):(\d{2})$/.exec(text.trim());
  if (!match) return Number.NaN;
  const [, d, h, m, s] = match;
  return (Number(d ?? 0) * 24 + Number(h)) * 3600 + Number(m) * 60 + Number(s);
}

export async function waitFor(what, probe, timeoutMs = STEP_TIMEOUT_MS) {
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

/**
 * One scenario's run: its steps, its program(s), its browser. A step after a
 * failed one is skipped, so one broken feature does not hide the others'.
 */
export class Scenario {
  constructor({ name, binary, shotDir, programArgs, browserPath }) {
    this.name = name;
    this.binary = binary;
    this.shotDir = shotDir;
    this.programArgs = programArgs;
    this.browserPath = browserPath;
    this.results = [];
    this.pageErrors = [];
    this.programs = [];
    this.browsers = [];
    this.temps = [];
  }

  async step(name, body) {
    const label = `${this.name}: ${name}`;
    if (this.results.some((r) => !r.ok)) {
      this.results.push({ name: label, ok: false, skipped: true });
      return;
    }
    const started = Date.now();
    try {
      await body();
      this.results.push({ name: label, ok: true });
      console.log(`ok   ${label} (${Date.now() - started} ms)`);
    } catch (e) {
      this.results.push({ name: label, ok: false, error: e });
      console.log(`FAIL ${label}: ${e instanceof Error ? (e.stack ?? e.message) : e}`);
    }
  }

  /** A screenshot under the run's folder: `shot(page, "alerts-overlay")`. */
  async shot(page, file, options = {}) {
    await page.screenshot({ path: join(this.shotDir, `${file}.png`), ...options });
  }

  tempDir(prefix) {
    const dir = mkdtempSync(join(tmpdir(), prefix));
    this.temps.push(dir);
    return dir;
  }

  /**
   * Starts the program on a fresh root (or `root`), waits for /health and
   * answers { url, base, root, port, output(), exited(), stop() }. `prepare`
   * runs on the root before the start (files dropped into media/, ...).
   */
  async startProgram({ env = {}, args, root, prepare } = {}) {
    const programRoot = root ?? this.tempDir("korvanel-e2e-");
    if (prepare) await prepare(programRoot);
    const port = await freePort();
    const host = "127.0.0.1";
    const url = `http://${host}:${port}`;
    const logName = `korvanel-e2e-${this.name.replace(/[^a-z0-9]+/gi, "-")}-${this.programs.length}.log`;
    const log = createWriteStream(join(this.shotDir, logName));
    const fullEnv = { ...process.env, KORVANEL_ROOT: programRoot, KORVANEL_NO_BROWSER: "1", PORT: String(port), HOST: host, ...env };
    if (!("ADMIN_TOKEN" in env)) delete fullEnv.ADMIN_TOKEN;
    const child = spawn(this.binary, args ?? this.programArgs, { cwd: programRoot, env: fullEnv, stdio: ["ignore", "pipe", "pipe"] });
    let exit = null;
    let output = "";
    const keep = (chunk) => {
      output += chunk.toString();
      log.write(chunk);
    };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    child.on("exit", (code, signal) => {
      exit = { code, signal };
      log.end();
    });
    const program = {
      url,
      base: url,
      root: programRoot,
      port,
      log: join(this.shotDir, logName),
      output: () => output,
      exited: () => exit,
      async stop() {
        if (exit) return;
        try {
          const instance = JSON.parse(readFileSync(join(programRoot, "data", "instance.json"), "utf8"));
          await fetch(`${url}/api/system/shutdown`, {
            method: "POST",
            headers: { "x-korvanel-instance-token": String(instance.controlToken ?? "") },
          });
        } catch {
          // Fall through to signals.
        }
        for (const [signal, waitMs] of [
          [null, 10_000],
          ["SIGTERM", 5_000],
          ["SIGKILL", 2_000],
        ]) {
          if (signal && !exit) child.kill(signal);
          const until = Date.now() + waitMs;
          while (!exit && Date.now() < until) await sleep(100);
          if (exit) return;
        }
      },
    };
    this.programs.push(program);
    await waitFor(
      "/health",
      async () => {
        if (exit) throw new Error(`program exited early: ${JSON.stringify(exit)}`);
        const response = await fetch(`${url}/health`).catch(() => null);
        return response?.ok ? (await response.json()).status === "ok" : false;
      },
      30_000,
    );
    // Pages are opened under the dashboard origin the program recorded, as
    // the program itself opens them: its sockets and writes accept only it.
    const state = await fetch(`${url}/api/state`)
      .then((r) => (r.ok ? r.json() : null))
      .catch(() => null);
    const origin = state?.alertRuntime?.origin;
    if (typeof origin === "string" && /^http:\/\/[^/]+$/.test(origin)) program.base = origin;
    return program;
  }

  /** A persistent Chromium context on a fresh profile; `args` are added. */
  async launchBrowser({ args = [], viewport = { width: 1400, height: 1000 } } = {}) {
    const profile = this.tempDir("korvanel-e2e-chromium-");
    const browser = await chromium.launchPersistentContext(profile, {
      executablePath: this.browserPath,
      headless: true,
      viewport,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        ...args,
      ],
    });
    browser.on("page", (page) => page.on("pageerror", (e) => this.pageErrors.push(`${page.url()}: ${e.message}`)));
    this.browsers.push(browser);
    return browser;
  }

  async close() {
    for (const browser of this.browsers) await browser.close().catch(() => undefined);
    for (const program of this.programs) await program.stop().catch(() => undefined);
    for (const dir of this.temps) rmSync(dir, { recursive: true, force: true });
  }
}

export function ensureDir(dir) {
  mkdirSync(dir, { recursive: true });
  return dir;
}
