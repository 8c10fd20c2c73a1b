// The program under a crowd of slow connections (slowloris: each sends the
// start of a request header and then one more header line every 10 s, and
// a connection the program closed is opened again at the next line, as the
// attack's own tool does). For each crowd size, while the crowd is held: the
// program's CPU over a quiet stretch, a fresh Chromium loading the dashboard
// until its realtime connection is live, and manual donations sent one after
// another, each acknowledged and then counted in the database. The same
// before any crowd is the floor. Not run by CI: figures go to
// docs/benchmarks.md.
//
//   KORVANEL_BINARY=build/bench-release/src/main/korvanel node bench/slow_connections.mjs \
//     [--crowds 1100,5000] [--nofile 1024:<the shell's hard limit>] [--donations 100] [--quiet 10] \
//     [--tool own|slowhttptest] [--shots build/slow-connections]
//
// --nofile starts the program under that soft:hard open-file limit (prlimit),
// as a desktop session hands it over; the program raises the soft one.
// --tool slowhttptest lets Debian's slowhttptest (-H, slow headers) make the
// crowd instead: it opens the connections at 500 a second and does not open
// again what the program closed.

import { execFileSync, spawn } from "node:child_process";
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import { connect } from "node:net";
import { cpus, loadavg } from "node:os";
import { join, resolve } from "node:path";
import { Scenario, ensureDir, sleep, waitFor } from "../apps/web/e2e/kit.mjs";

const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const CROWDS = option("crowds", "1100,5000").split(",").map(Number);
// By default the customary soft limit under this shell's own hard limit.
const NOFILE = option("nofile", `1024:${execFileSync("sh", ["-c", "ulimit -Hn"]).toString().trim()}`);
const DONATIONS = Number(option("donations", "100"));
const QUIET_S = Number(option("quiet", "10"));
const TOOL = option("tool", "own");
const SHOTS = ensureDir(resolve(option("shots", "build/slow-connections")));
const DRIBBLE_MS = 10_000;
const binary = process.env.KORVANEL_BINARY;

const ticks = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim());

function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / ticks;  // utime, stime
}

function descriptors(pid) {
  let sockets = 0;
  let all = 0;
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    all += 1;
    try {
      if (readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith("socket:")) sockets += 1;
    } catch {
      // closed while listed
    }
  }
  return { all, sockets };
}

function residentMb(pid) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
  return Math.round(Number(line.split(/\s+/)[1]) / 102.4) / 10;
}

function limits(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, "utf8").split("\n").find((l) => l.startsWith("Max open files"));
  return line.split(/\s{2,}/).slice(1, 3).join(":");
}

function quantiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `p50=${at(0.5).toFixed(1)} p99=${at(0.99).toFixed(1)} max=${sorted[sorted.length - 1].toFixed(1)}`;
}

/** Our own slowloris: `size` connections held, closed ones opened again at the next line. */
function ownCrowd(port, size) {
  const open = new Set();
  let closedByProgram = 0;
  let opened = 0;
  let stopping = false;
  const head = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUser-Agent: slow-connections\r\n`;
  const one = () =>
    new Promise((done) => {
      const socket = connect({ host: "127.0.0.1", port }, () => {
        socket.write(head);
        opened += 1;
        done();
      });
      socket.on("error", () => undefined);
      socket.on("close", () => {
        if (open.delete(socket) && !stopping) closedByProgram += 1;
        done();
      });
      socket.on("data", () => undefined);
      open.add(socket);
    });
  // Opens `count` more, 500 at a time: the listen queue takes them as fast
  // as they come. What the program closes meanwhile waits for the next line.
  const fill = async (count) => {
    for (let left = count; !stopping && left > 0; left -= 500) {
      const batch = [];
      for (let i = 0; i < Math.min(500, left); i += 1) batch.push(one());
      await Promise.all(batch);
    }
  };
  let line = 0;
  const timer = setInterval(() => {
    line += 1;
    for (const socket of open) socket.write(`X-Line-${line}: ${line}\r\n`);
    void fill(size - open.size);
  }, DRIBBLE_MS);
  return {
    ready: fill(size),
    held: () => open.size,
    stats: () => ({ opened, closedByProgram }),
    stop() {
      stopping = true;
      clearInterval(timer);
      for (const socket of open) socket.destroy();
    },
  };
}

/** Debian's slowhttptest in slow-header mode. */
function slowhttptestCrowd(port, size) {
  const child = spawn("slowhttptest", ["-H", "-c", String(size), "-r", "500", "-i", "10", "-s", "8192",
    "-t", "GET", "-l", "3600", "-u", `http://127.0.0.1:${port}/`], { stdio: ["ignore", "pipe", "pipe"] });
  let last = "";
  // Its status screen, without the colours.
  const keep = (chunk) => {
    last = (last + chunk.toString().replace(/\x1b\[[0-9;]*[A-Za-z]/g, "")).slice(-4000);
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  const number = (label) => Number((last.match(new RegExp(`${label}:\\s+(\\d+)`, "g")) ?? []).pop()?.split(/\s+/).pop() ?? 0);
  return {
    ready: waitFor("slowhttptest opened its connections", async () => number("pending") === 0 && number("connected") > 0,
      60_000),
    held: () => number("connected"),
    stats: () => ({ opened: number("connected") + number("closed"), closedByProgram: number("closed") }),
    stop() {
      child.kill("SIGINT");
    },
  };
}

async function main() {
  if (!binary) throw new Error("KORVANEL_BINARY must name the korvanel executable");
  const s = new Scenario({ name: "slow-connections", binary: "/usr/bin/prlimit", shotDir: SHOTS,
    programArgs: [`--nofile=${NOFILE}`, resolve(binary), "--console"], browserPath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium" });
  try {
    const program = await s.startProgram();
    const pid = Number(JSON.parse(readFileSync(join(program.root, "data", "instance.json"), "utf8")).pid);
    const database = join(program.root, "data", "korvanel.sqlite");
    console.log(`machine cpu="${cpus()[0].model}" cores=${cpus().length} load=${loadavg().map((l) => l.toFixed(1)).join("/")}`);
    console.log(`program pid=${pid} open_file_limit=${limits(pid)} tool=${TOOL}`);

    const stored = () =>
      Number(execFileSync("sqlite3", ["-readonly", database, "SELECT COUNT(*) FROM donations"]).toString().trim());

    const measure = async (label, crowd) => {
      const cpu0 = cpuSeconds(pid);
      const t0 = performance.now();
      await sleep(QUIET_S * 1000);
      const quietCpu = (100 * (cpuSeconds(pid) - cpu0)) / ((performance.now() - t0) / 1000);
      const fds = descriptors(pid);

      // A program that stops serving is part of what is measured: a load
      // or a donation that does not come through is counted, not thrown.
      const launched = performance.now();
      const browser = await s.launchBrowser();
      const page = await browser.newPage();
      const started = performance.now();
      let live = "timeout";
      try {
        await page.goto(`${program.base}/`, { timeout: 60_000 });
        await page.getByTestId("timer-reset-input").waitFor({ timeout: 60_000 });
        await waitFor("realtime connection", async () =>
          (await page.getByTestId("socket-status").getAttribute("class"))?.includes("kv-socket--live"), 60_000);
        live = (performance.now() - started).toFixed(0);
      } catch {
        // stays "timeout"
      }
      await s.shot(page, `dashboard-${label}`).catch(() => undefined);

      const before = stored();
      const latencies = [];
      let failed = 0;
      for (let i = 0; i < DONATIONS; i += 1) {
        const t = performance.now();
        const answer = await fetch(`${program.url}/api/events/manual`, {
          method: "POST",
          headers: { "content-type": "application/json", origin: program.base },
          body: JSON.stringify({ amount: String(10_000 + i), currency: "VND" }),
          signal: AbortSignal.timeout(20_000),
        }).catch(() => null);
        if (answer?.status === 201) latencies.push(performance.now() - t);
        else failed += 1;
        await answer?.arrayBuffer().catch(() => undefined);
        // Three in a row unanswered: the program is not serving; the rest
        // count as failed without waiting for each.
        if (failed >= 3 && latencies.length === 0) {
          failed = DONATIONS - latencies.length;
          break;
        }
      }
      const after = stored();
      await browser.close();
      const held = crowd ? crowd.held() : 0;
      const stats = crowd ? crowd.stats() : { opened: 0, closedByProgram: 0 };
      console.log(
        `${label} crowd_held=${held} crowd_opened=${stats.opened} closed_by_program=${stats.closedByProgram} ` +
          `program_sockets=${fds.sockets} program_descriptors=${fds.all} rss_mb=${residentMb(pid)} ` +
          `quiet_cpu_percent=${quietCpu.toFixed(1)} ` +
          `chromium_start_ms=${(started - launched).toFixed(0)} dashboard_live_ms=${live} ` +
          `donations_acknowledged=${latencies.length} donations_failed=${failed} donations_stored=${after - before} ` +
          `donation_ms ${latencies.length ? quantiles(latencies) : "none"} load=${loadavg()[0].toFixed(1)}`,
      );
    };

    await measure("floor", null);
    for (const size of CROWDS) {
      const crowd = TOOL === "slowhttptest" ? slowhttptestCrowd(program.port, size) : ownCrowd(program.port, size);
      await crowd.ready;
      await sleep(2_000);
      await measure(`crowd-${size}`, crowd);
      crowd.stop();
      await sleep(3_000);
    }
    const log = readFileSync(program.log, "utf8").split("\n").filter((l) => /limit|descriptors/.test(l));
    for (const line of log) console.log(`log ${line}`);
  } finally {
    await s.close();
  }
}

await main();
