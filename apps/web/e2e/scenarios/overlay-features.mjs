// The spin wheel, goal and leaderboard pages in Chromium after a few named
// donations: the donations arrive as OneComme comment-log lines beside a tiny
// OneComme stand-in on loopback, the wheel page lands on the drawn slot, the
// goal pages show the total and the reached checkpoints (the bar names them),
// and a goal's captions and checkpoints never meet, leave the page or cut an
// amount over a table of goals and page widths, alone and inside
// /overlay/obs, in both languages (their labels giving way); the
// leaderboard and its ticker rank the donors, and the dashboard's editors
// render.

import { join } from "node:path";
import { waitFor } from "../kit.mjs";
import { placeEveryLayer } from "../every-layer.mjs";
import { wordBoxes, wordFaults } from "../word-boxes.mjs";
import { GOAL_WITH_CHECKPOINTS, startWithNamedDonations } from "../named-donations.mjs";

const vnd = (amount, language) => `${amount.replace(/\B(?=(\d{3})+(?!\d))/g, language === "vi" ? "." : ",")} ₫`;
const goalOf = (total, checkpoints) => ({
  enabled: true,
  totalGoalVnd: total,
  itemsPerPage: 12,
  checkpoints: checkpoints.map(([amountVnd, label], i) => ({ id: `k${i}`, amountVnd, label })),
});
const LONG_LABEL = "Hát karaoke cả đêm với khán giả thân thương, mỗi người một bài tủ, không bỏ sót ai trong phòng chờ";

// Goals whose captions must stand apart under the bar: an ordinary one, one
// and ten checkpoints, bunched and far apart, long Vietnamese labels and the
// largest amounts the goal allows.
const GOAL_CASES = {
  ordinary: goalOf("5000000", [
    ["500000", "Ăn ớt"],
    ["1000000", "Hát karaoke"],
    ["2000000", "Cosplay"],
    ["3000000", "Mở quà"],
    ["5000000", "Cắt tóc"],
  ]),
  one: goalOf("2000000", [["2000000", LONG_LABEL]]),
  "ten-apart": goalOf(
    "10000000",
    Array.from({ length: 10 }, (_, i) => [String((i + 1) * 1_000_000), `Mốc thứ ${i + 1} của buổi live`]),
  ),
  "ten-bunched": goalOf(
    "10000000",
    Array.from({ length: 10 }, (_, i) => [String(9_100_000 + i * 100_000), `${LONG_LABEL.slice(0, 30 + i * 5)}`]),
  ),
  "bunched-start": goalOf("100000000", [
    ["1000000", LONG_LABEL],
    ["2000000", "Nhảy một điệu thật dài cho cả nhà cùng xem"],
    ["3000000", "Đọc truyện ma đến sáng"],
  ]),
  long: goalOf("5000000", [
    ["50000", "Mở quà"],
    ["800000", "COSPLAY CẢ ĐÊM THEO YÊU CẦU CỦA CẢ NHÀ"],
    ["3000000", "Hát karaoke cả đêm với khán giả thân thương"],
    ["5000000", "Cắt tóc kiểu mới ngay trên sóng trực tiếp"],
  ]),
  large: goalOf("1000000000000000", [
    ["123456789012345", "Mua đảo riêng cho cả nhà"],
    ["500000000000000", LONG_LABEL],
    ["999999999999999", "Gần tới rồi"],
    ["1000000000000000", "Đích đến cuối cùng của cả hành trình dài"],
  ]),
};
const WIDTHS = [320, 480, 640, 1280, 1920];
// Amounts and the percent are what viewers read: shown whole or the case fails.
const WHOLE = /kv-goal__(caption-amount|amount|current|total|percent)/;

/**
 * The goal part under `root` as drawn: its faults (words that meet, leave the
 * page or are cut where they must be whole), the amounts it shows, and its
 * labels' widths against their letters' size in the checkpoint list.
 */
async function goalDrawn(page, root, frame = null) {
  const boxes = await wordBoxes(page, root, frame);
  if (!boxes) return null;
  const amounts = boxes.words
    .filter((w) => /kv-goal__(caption-amount|amount)\b/.test(w.classes))
    .reduce((list, w) => {
      const last = list[list.length - 1];
      if (last && last.owner === w.owner) last.text += w.text;
      else list.push({ owner: w.owner, text: w.text });
      return list;
    }, [])
    .map((a) => a.text);
  const narrow = await page.evaluate(
    (r) =>
      [...document.querySelectorAll(`${r} .kv-goal__label`)]
        .filter((l) => l.offsetWidth < 4 * parseFloat(getComputedStyle(l).fontSize))
        .map((l) => l.textContent),
    root,
  );
  return { faults: wordFaults(boxes, WHOLE), amounts, narrow };
}

/** Waits until the part shows `amounts` and reads the same twice over (the placing is done). */
async function settledGoal(page, root, amounts, what, frame = null) {
  let last = null;
  return waitFor(what, async () => {
    const now = await goalDrawn(page, root, frame);
    const same = now && last && JSON.stringify(now) === JSON.stringify(last);
    last = now;
    return same && JSON.stringify(now.amounts) === JSON.stringify(amounts) ? now : false;
  });
}

/** Fails with every fault the drawn goal has. */
function expectApart(where, drawn) {
  const faults = [...drawn.faults, ...drawn.narrow.map((l) => `the label “${l}” is squeezed to a few letters a line`)];
  if (faults.length > 0) throw new Error(`${where}:\n  ${faults.slice(0, 12).join("\n  ")}`);
}

export default async function run(s) {
  let program;
  let browser;
  let donations;
  const send = (...args) => donations.send(...args);

  await s.step("program with a OneComme comment log answers /health", async () => {
    donations = await startWithNamedDonations(s);
    program = donations.program;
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
    await send("PUT", "/api/settings/goals", GOAL_WITH_CHECKPOINTS);
    const board = await send("GET", "/api/settings/leaderboard");
    delete board.entries;
    board.enabled = true;
    board.title = "TOP DONATE";
    board.ticker = { enabled: true, title: "Cảm ơn: ", position: "bottom" };
    await send("PUT", "/api/settings/leaderboard", board);
  });

  await s.step("named donations arrive from the comment log", async () => {
    await donations.donate("e1", "Khoai Lang", "₫30.000");
    await donations.donate("e2", "@khoai lang", "₫15.000");
    await donations.donate("e3", "Bình <i>An</i>", "₫12.000");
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
    // The bar names its checkpoints, the reached ones told apart.
    const captions = await page.$$eval(".kv-goal__caption", (els) => els.map((e) => [e.textContent, e.dataset.reached]));
    if (captions.length !== 3 || !captions[0][0].includes("Mở quà") || captions[0][1] !== "true" || captions[2][1] !== "false") {
      throw new Error(`bar captions: ${JSON.stringify(captions)}`);
    }
    await s.shot(page, "overlay-goals-progress");
    await page.goto(`${program.base}/overlay/goals/checkpoints`);
    await waitFor("reached checkpoints", async () => (await page.$$('[data-reached="true"]')).length === 2);
    await s.shot(page, "overlay-goals-checkpoints");
    await page.close();
  });

  await s.step(
    "a goal's captions and checkpoints never meet, leave the page or cut an amount, alone and inside /overlay/obs, in both languages",
    async () => {
      await placeEveryLayer(send, ["goals-progress"]);
      // One page per part and width, so each document is drawn at every width at once.
      const pages = [];
      for (const width of WIDTHS) {
        for (const [part, path, root, height] of [
          ["bar", "/overlay/goals/progress", '[data-testid="goal-progress"]', 420],
          ["list", "/overlay/goals/checkpoints", '[data-testid="goal-checkpoints"]', 1800],
        ]) {
          const page = await browser.newPage();
          await page.setViewportSize({ width, height });
          await page.goto(`${program.base}${path}`);
          pages.push({ page, width, part, root });
        }
      }
      const obs = await browser.newPage();
      await obs.setViewportSize({ width: 1280, height: 720 });
      await obs.goto(`${program.base}/overlay/obs`);
      const failures = [];
      const check = async (body) => {
        try {
          await body();
        } catch (e) {
          failures.push(e.message);
        }
      };
      for (const language of ["vi", "en"]) {
        await send("PUT", "/api/settings/language", { language });
        for (const [name, goal] of Object.entries(GOAL_CASES)) {
          await send("PUT", "/api/settings/goals", goal);
          const amounts = goal.checkpoints.map((c) => vnd(c.amountVnd, language));
          for (const { page, width, part, root } of pages) {
            const where = `the goal's ${part} “${name}” at ${width} px (${language})`;
            await check(async () => expectApart(where, await settledGoal(page, root, amounts, where)));
            // A page in the background waits for its turn to paint a screenshot: a few are kept.
            if (language === "vi" ? width === 320 || (part === "bar" && name === "ordinary") : width === 320 && part === "bar") {
              await page.bringToFront();
              await s.shot(page, `goal-${part}-${name}-${language}-${width}`);
            }
          }
          const where = `the goals layer of /overlay/obs, “${name}” (${language})`;
          await check(async () => {
            expectApart(
              where,
              await settledGoal(obs, '[data-testid="goal-progress"]', amounts, where, '[data-testid="obs-layer-goals-progress"]'),
            );
          });
          if (name === "ordinary" || name === "large") {
            await obs.evaluate(() => (document.documentElement.style.background = "#2f3b46"));
            await s.shot(obs, `goal-obs-${name}-${language}`, { clip: { x: 420, y: 20, width: 380, height: 100 } });
          }
        }
      }
      await send("PUT", "/api/settings/language", { language: "vi" });
      for (const { page } of pages) await page.close();
      await obs.close();
      if (failures.length > 0) throw new Error(`${failures.length} cases fail:\n${failures.join("\n")}`);
    },
  );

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
    donations.close();
  });
}
