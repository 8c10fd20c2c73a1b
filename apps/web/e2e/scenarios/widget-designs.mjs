// The goal, leaderboard, ticker and spin wheel widgets as the streamer sets
// them: each switch empties its page (pixels read back) and brings it back
// without a reload; templates picked in the dashboard's editors give pages
// that differ pixel for pixel; a saved accent is the painted colour; a font
// dropped into the font folder while the program runs is the board title's
// face; and the ticker, its amounts readable on its band, rests for its
// pause between two passes, timed by the page's own clock.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { sleep, waitFor } from "../kit.mjs";
import { GOAL_WITH_CHECKPOINTS as GOAL, pixelsOf, startWithNamedDonations } from "../named-donations.mjs";
import { contrastRatio } from "../pixels.mjs";
import { blockFont } from "../tiny-font.mjs";

const FAMILY = "KvBlocks";
const WHEEL = {
  id: "main",
  enabled: true,
  mergeAdjacentSlots: true,
  thresholdVnd: "10000",
  items: [
    { id: "a", label: "Áo thun", weight: 3, color: "#e8590c" },
    { id: "b", label: "Sticker", weight: 1, color: "#1c7ed6" },
  ],
};

function distinct(what, shots) {
  const hashes = Object.values(shots).map((p) => p.hash);
  if (new Set(hashes).size !== hashes.length) throw new Error(`${what} look alike: ${JSON.stringify(shots)}`);
  for (const [name, p] of Object.entries(shots)) if (p.opaque < 500) throw new Error(`${what} ${name} drew almost nothing`);
}

export default async function run(s) {
  let program;
  let donations;
  let browser;
  let board;
  const send = (...args) => donations.send(...args);
  const spinwheel = (appearance, enabled = true, resultHoldSeconds = 30) =>
    send("PUT", "/api/settings/spinwheel", { enabled, resultHoldSeconds, appearance, wheels: [WHEEL] });
  const putBoard = (patch) => send("PUT", "/api/settings/leaderboard", { ...board, ...patch });
  // Pixels of one page as OBS gets them: without the browser's own white.
  const pagePixels = async (page, file) => {
    const png = await page.screenshot({ omitBackground: true, path: join(s.shotDir, `${file}.png`) });
    return pixelsOf(browser, png);
  };
  const openPage = async (path, size = { width: 900, height: 620 }) => {
    const page = await browser.newPage();
    await page.setViewportSize(size);
    await page.goto(`${program.base}${path}`);
    // Realtime events only reach a page whose socket is open.
    await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => e.name.includes("/api/overlay-state")));
    await sleep(1200);
    return page;
  };

  await s.step("program with named donations and the widgets set up", async () => {
    donations = await startWithNamedDonations(s);
    program = donations.program;
    await donations.donate("d1", "Khoai Lang", "₫30.000");
    await donations.donate("d2", "Bình An", "₫12.000");
    await donations.donate("d3", "Mai", "₫8.000");
    board = await send("GET", "/api/settings/leaderboard");
    delete board.entries;
    board.enabled = true;
    board.title = "TOP DONATE";
    board.ticker = { ...board.ticker, enabled: true };
    await putBoard({});
    await send("PUT", "/api/settings/goals", GOAL);
    await spinwheel({});
    browser = await s.launchBrowser();
  });

  await s.step("each switch empties its page and brings it back on the open page", async () => {
    const widgets = [
      ["leaderboard", "/overlay/leaderboard", "leaderboard", (on) => putBoard({ enabled: on })],
      ["ticker", "/overlay/leaderboard-ticker", "leaderboard-ticker", (on) => putBoard({ ticker: { ...board.ticker, enabled: on } })],
      ["goal-progress", "/overlay/goals/progress", "goal-progress", (on) => send("PUT", "/api/settings/goals", { ...GOAL, enabled: on })],
      [
        "goal-checkpoints",
        "/overlay/goals/checkpoints",
        "goal-checkpoints",
        (on) => send("PUT", "/api/settings/goals", { ...GOAL, enabled: on }),
      ],
      ["spinwheel", "/overlay/spinwheel", "spin-wheel", (on) => spinwheel({}, on)],
    ];
    for (const [name, path, testId, turn] of widgets) {
      const page = await openPage(path);
      if (name === "spinwheel") await send("POST", "/api/spinwheel/main/preview");
      const widget = page.getByTestId(testId);
      await widget.waitFor({ timeout: 15_000 });
      await turn(false);
      await widget.waitFor({ state: "detached", timeout: 15_000 });
      const off = await pagePixels(page, `switch-${name}-off`);
      if (off.opaque !== 0) throw new Error(`${name} switched off still paints ${off.opaque} pixels`);
      await turn(true);
      await widget.waitFor({ timeout: 15_000 });
      await sleep(400);
      const on = await pagePixels(page, `switch-${name}-on`);
      if (on.opaque < 500) throw new Error(`${name} switched on paints only ${on.opaque} pixels`);
      await page.close();
    }
  });

  await s.step("three leaderboard templates picked in the editor look apart on the page", async () => {
    const overlay = await openPage("/overlay/leaderboard");
    const dashboard = await browser.newPage();
    await dashboard.setViewportSize({ width: 1500, height: 1100 });
    await dashboard.goto(`${program.base}/#/overlay`);
    const panel = dashboard.locator("#leaderboard");
    await panel.waitFor({ timeout: 15_000 });
    const shots = {};
    for (const [label, mode, template] of [
      ["Đường đua", "Tối", "racing"],
      ["Báo giấy", "Sáng", "newspaper"],
      ["Cửa sổ XP", "Sáng", "winxp"],
    ]) {
      await panel.getByLabel("Kiểu bảng", { exact: true }).selectOption({ label });
      await panel.getByRole("radio", { name: mode, exact: true }).check();
      await panel.getByRole("radio", { name: "Đặc", exact: true }).check();
      await panel.getByRole("button", { name: "Lưu bảng xếp hạng" }).click();
      await overlay.locator(`[data-testid="leaderboard"][data-template="${template}"]`).waitFor({ timeout: 15_000 });
      await sleep(500);
      shots[template] = await pagePixels(overlay, `leaderboard-template-${template}`);
    }
    distinct("leaderboard templates", shots);
    await panel.scrollIntoViewIfNeeded();
    await panel.screenshot({ path: join(s.shotDir, "dashboard-leaderboard-editor.png") });
    await dashboard.close();
    await overlay.close();
  });

  await s.step("three goal templates picked in the editor look apart, and the saved accent is the bar's colour", async () => {
    const overlay = await openPage("/overlay/goals/progress", { width: 900, height: 260 });
    const dashboard = await browser.newPage();
    await dashboard.setViewportSize({ width: 1500, height: 1100 });
    await dashboard.goto(`${program.base}/#/overlay`);
    const panel = dashboard.locator("#goals");
    await panel.waitFor({ timeout: 15_000 });
    await panel.getByRole("radio", { name: "Đặc", exact: true }).check();
    const shots = {};
    for (const [name, template] of [
      ["Soft Pill", "ocean"],
      ["Bold Block", "warm"],
      ["Cyber HUD", "cyber"],
    ]) {
      await panel.getByRole("radio", { name: new RegExp(`^${name}`) }).check();
      await panel.getByRole("button", { name: "Lưu mục tiêu" }).click();
      await overlay.locator(`[data-testid="goal-progress"][data-template="${template}"]`).waitFor({ timeout: 15_000 });
      await sleep(500);
      shots[template] = await pagePixels(overlay, `goal-template-${template}`);
    }
    distinct("goal templates", shots);
    await panel.getByRole("radio", { name: /^Classic/ }).check();
    await panel.getByRole("radio", { name: "Xanh mòng két", exact: true }).check();
    await panel.getByRole("button", { name: "Lưu mục tiêu" }).click();
    await waitFor(
      "the teal bar",
      async () =>
        (await overlay
          .locator(".kv-goal__fill")
          .evaluate((node) => getComputedStyle(node).backgroundColor)
          .catch(() => "")) === "rgb(18, 165, 148)",
    );
    const saved = await send("GET", "/api/settings/goals");
    if (saved.progressTheme.accent !== "teal") throw new Error(`saved accent ${saved.progressTheme.accent}`);
    await s.shot(overlay, "goal-accent-teal");
    await panel.scrollIntoViewIfNeeded();
    await panel.screenshot({ path: join(s.shotDir, "dashboard-goals-editor.png") });
    await dashboard.close();
    await overlay.close();
  });

  await s.step("two wheel templates look apart, and a prize's neighbouring slots are one slice", async () => {
    const overlay = await openPage("/overlay/spinwheel", { width: 560, height: 620 });
    const shots = {};
    for (const appearance of [
      { template: "neon", pegStyle: "gem", pointerStyle: "crystal", rimStyle: "neon", hubStyle: "orbit", separatorStyle: "glow" },
      { template: "carnival", pegStyle: "bumper", pointerStyle: "paddle", rimStyle: "marquee", hubStyle: "coin", separatorStyle: "gold" },
    ]) {
      await spinwheel(appearance, true, 2);
      await sleep(300);
      const spin = await send("POST", "/api/spinwheel/main/preview");
      const landed = overlay.locator(`[data-spin-id="${spin.trigger.id}"][data-landed="true"]`);
      await landed.waitFor({ timeout: 20_000 });
      await sleep(600);
      shots[appearance.template] = await pagePixels(overlay, `spinwheel-template-${appearance.template}`);
      // Weights 3 and 1 lay out as A A B A: merged, the three A slots are one slice across the top.
      const segments = await overlay.locator(".kv-spin__wheel").getAttribute("data-segments");
      if (segments !== "2") throw new Error(`merged wheel drew ${segments} slices`);
      await landed.waitFor({ state: "detached", timeout: 15_000 });
    }
    distinct("wheel templates", shots);
    await overlay.close();
  });

  await s.step("a font dropped into the font folder is the board title's face", async () => {
    const overlay = await openPage("/overlay/leaderboard");
    mkdirSync(join(program.root, "fonts"), { recursive: true });
    writeFileSync(join(program.root, "fonts", `${FAMILY}-Bold.ttf`), blockFont(FAMILY, 700));
    await waitFor(
      "the font index",
      async () => {
        const index = await fetch(`${program.base}/api/fonts`).then((r) => r.json());
        return index.fonts.some((f) => f.family === FAMILY);
      },
      20_000,
    );
    const dashboard = await browser.newPage();
    await dashboard.setViewportSize({ width: 1500, height: 1100 });
    await dashboard.goto(`${program.base}/#/overlay`);
    const panel = dashboard.locator("#leaderboard");
    await panel.waitFor({ timeout: 15_000 });
    await panel.getByLabel("Font tiêu đề", { exact: true }).fill(FAMILY);
    await panel.getByRole("button", { name: "Lưu bảng xếp hạng" }).click();
    await waitFor(
      "the title drawn in the dropped-in face",
      async () => {
        const family = await overlay
          .locator(".kv-board__title")
          .evaluate((node) => getComputedStyle(node).fontFamily)
          .catch(() => "");
        const loaded = await overlay.evaluate(async (name) => {
          await document.fonts.ready;
          return (
            [...document.fonts].some((f) => f.family.replace(/"/g, "") === name && f.status === "loaded") &&
            document.fonts.check(`700 30px "${name}"`)
          );
        }, FAMILY);
        return family.replace(/"/g, "").startsWith(FAMILY) && loaded;
      },
      20_000,
    );
    await s.shot(overlay, "leaderboard-title-custom-font");
    await dashboard.close();
    await overlay.close();
  });

  await s.step("the ticker rests for its pause between two passes, by the page's clock", async () => {
    await putBoard({ ticker: { ...board.ticker, enabled: true, speedPxPerSecond: 400, repeatDelaySeconds: 5, fontSizePx: 20 } });
    const page = await openPage("/overlay/leaderboard-ticker", { width: 640, height: 90 });
    await page.getByTestId("ticker-strip").waitFor({ timeout: 15_000 });
    await s.shot(page, "ticker-running");
    // The amounts take the theme's colour, readable on the band.
    const [ink, band] = await page.evaluate(() => [
      getComputedStyle(document.querySelector(".kv-ticker__amount")).color,
      getComputedStyle(document.querySelector('[data-testid="leaderboard-ticker"]')).backgroundColor,
    ]);
    if (contrastRatio(ink, band) < 3) throw new Error(`ticker amounts ${ink} on ${band}`);
    const samples = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const strip = document.querySelector('[data-testid="ticker-strip"]');
          const out = [];
          const start = performance.now();
          const tick = (now) => {
            out.push([now - start, strip.getBoundingClientRect().left]);
            if (now - start < 17_000) requestAnimationFrame(tick);
            else resolve(out);
          };
          requestAnimationFrame(tick);
        }),
    );
    // Still stretches (no move for a while), each between two moving frames.
    const rests = [];
    let from = null;
    for (let i = 1; i < samples.length; i += 1) {
      const moved = Math.abs(samples[i][1] - samples[i - 1][1]) > 0.5;
      if (!moved && from === null) from = samples[i - 1][0];
      if (moved && from !== null) {
        if (rests.length > 0 || from > samples[0][0] + 50) rests.push(samples[i - 1][0] - from);
        from = null;
      }
    }
    const long = rests.filter((r) => r > 1000);
    if (long.length === 0 || long.some((r) => Math.abs(r - 5000) > 500))
      throw new Error(`rests between passes: ${JSON.stringify(rests.map(Math.round))}`);
    await page.close();
    donations.close();
  });
}
