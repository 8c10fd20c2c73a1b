// The spin wheel, goal and leaderboard pages in Chromium after a few named
// donations: the donations arrive as OneComme comment-log lines beside a tiny
// OneComme stand-in on loopback, the wheel page lands on the drawn slot, the
// goal pages show the total and the reached checkpoints, the leaderboard and
// its ticker rank the donors, and the dashboard's editors render.

import { appendFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { freePort, waitFor } from "../kit.mjs";

function superChat(id, name, paidText) {
  return JSON.stringify({
    service: "youtube",
    data: { id, giftType: "superchat", paidText, userId: `u-${id}`, displayName: name, timestamp: "2024-05-01T10:00:00Z", comment: "hi" },
  });
}

export default async function run(s) {
  let program;
  let browser;
  let standIn;
  const logs = s.tempDir("korvanel-e2e-onecomme-");
  const logFile = join(logs, "live.ndjson");

  const send = async (method, path, body) => {
    const response = await fetch(`${program.base}${path}`, {
      method,
      headers: { Origin: program.base, ...(body ? { "Content-Type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await response.text();
    if (response.status !== 200) throw new Error(`${method} ${path} answered ${response.status}: ${text}`);
    return JSON.parse(text);
  };
  const accepted = async () => {
    const state = await fetch(`${program.base}/api/state`).then((r) => r.json());
    return (state.recentEvents ?? []).filter((e) => e.status === "accepted").length;
  };

  await s.step("program with a OneComme comment log answers /health", async () => {
    const port = await freePort();
    standIn = createServer((req, res) => {
      if (req.url === "/api/info") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ name: "OneComme", platform: "win" }));
        return;
      }
      res.writeHead(404);
      res.end();
    });
    await new Promise((resolve) => standIn.listen(port, "127.0.0.1", resolve));
    mkdirSync(logs, { recursive: true });
    // A line already in the log at the start is never read; the reader's
    // stored cursor then says it has reached the end.
    appendFileSync(logFile, `${superChat("before", "Sớm", "₫50.000")}\n`);
    program = await s.startProgram({
      env: { YOUTUBE_PROVIDER: "onecomme", ONECOMME_LOCAL_URL: `http://127.0.0.1:${port}`, ONECOMME_LOG_DIRECTORY: logs },
    });
  });

  await s.step("the three documents are set up through their routes", async () => {
    await send("PUT", "/api/settings/spinwheel", {
      enabled: true,
      resultHoldSeconds: 30,
      wheels: [
        {
          id: "main",
          enabled: true,
          thresholdVnd: "10000",
          items: [
            { id: "a", label: "Áo thun <b>", weight: 2, color: "#e8590c" },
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
    board.title = "TOP DONATE";
    board.ticker = { enabled: true, title: "Cảm ơn: ", position: "bottom" };
    await send("PUT", "/api/settings/leaderboard", board);
  });

  await s.step("named donations arrive from the comment log", async () => {
    await waitFor("the comment-log reader", async () => {
      const state = await fetch(`${program.base}/api/state`).then((r) => r.json());
      return (state.connections ?? []).some((c) => c.source === "onecomme" && typeof c.cursor === "string");
    }, 20_000);
    const donations = [
      ["e1", "Khoai Lang", "₫30.000"],
      ["e2", "@khoai lang", "₫15.000"],
      ["e3", "Bình <i>An</i>", "₫12.000"],
    ];
    for (const [i, [id, name, paid]] of donations.entries()) {
      appendFileSync(logFile, `${superChat(id, name, paid)}\n`);
      await waitFor(`donation ${id}`, async () => (await accepted()) === i + 1, 20_000);
    }
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser({ viewport: { width: 1280, height: 720 } });
  });

  await s.step("the goal pages show the total and the reached checkpoints", async () => {
    const page = await browser.newPage();
    await page.goto(`${program.base}/overlay/goals/progress`);
    await waitFor("goal progress", async () => {
      const text = await page.textContent('[data-testid="goal-progress"]').catch(() => null);
      return text && text.includes("57.000");
    });
    await s.shot(page, "overlay-goals-progress");
    await page.goto(`${program.base}/overlay/goals/checkpoints`);
    await waitFor("reached checkpoints", async () => (await page.$$('[data-reached="true"]')).length === 2);
    await s.shot(page, "overlay-goals-checkpoints");
    await page.close();
  });

  await s.step("the leaderboard and its ticker rank the donors", async () => {
    const page = await browser.newPage();
    await page.goto(`${program.base}/overlay/leaderboard`);
    const rows = await waitFor("two ranked donors", async () => {
      const found = await page.$$eval(".kv-board__row", (els) => els.map((e) => e.textContent));
      return found.length === 2 ? found : false;
    });
    if (!rows[0].includes("@khoai lang") || !rows[0].includes("45.000")) throw new Error(`first row: ${rows[0]}`);
    // A name holding markup is shown as its text.
    if ((await page.$(".kv-board__row i")) !== null) throw new Error("a donor name was rendered as markup");
    await s.shot(page, "overlay-leaderboard");
    await page.goto(`${program.base}/overlay/leaderboard-ticker`);
    await waitFor("ticker", async () => (await page.$('[data-testid="leaderboard-ticker"]')) !== null);
    await s.shot(page, "overlay-leaderboard-ticker");
    await page.close();
  });

  await s.step("the wheel page lands on the drawn slot", async () => {
    const page = await browser.newPage();
    await page.goto(`${program.base}/overlay/spinwheel`);
    await waitFor("wheel page socket", async () => {
      const state = await fetch(`${program.base}/api/state`).then((r) => r.json());
      return Object.keys(state.alertRuntime?.connectedPages ?? {}).some((k) => k.includes("spinwheel"));
    }).catch(() => page.waitForTimeout(1500));
    const spin = await send("POST", "/api/spinwheel/main/preview");
    await waitFor("landed wheel", async () => (await page.$(`[data-spin-id="${spin.trigger.id}"][data-landed="true"]`)) !== null, 20_000);
    const result = await page.textContent('[data-testid="spin-result"]');
    if (!result.includes(spin.trigger.selectedItemLabel)) throw new Error(`result ${result} for ${spin.trigger.selectedItemLabel}`);
    await s.shot(page, "overlay-spinwheel");
    await page.close();
  });

  await s.step("the dashboard's editors render with the spin history", async () => {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1400, height: 1800 });
    await page.goto(`${program.base}/#/overlay`);
    await waitFor("spin history rows", async () => (await page.$$('[data-testid="spin-history"] tbody tr')).length === 3, 20_000);
    await waitFor("standings", async () => (await page.$$('[data-testid="leaderboard-standings"] li')).length === 2);
    for (const id of ["#spinwheel", "#goals", "#leaderboard"]) {
      const section = await page.$(id);
      await section.scrollIntoViewIfNeeded();
      await section.screenshot({ path: join(s.shotDir, `dashboard-${id.slice(1)}.png`) });
    }
    await page.close();
    standIn.close();
  });
}
