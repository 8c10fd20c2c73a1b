// The spin wheel, goal and leaderboard pages in Chromium after a few named
// donations: the donations arrive as OneComme comment-log lines beside a tiny
// OneComme stand-in on loopback, the wheel page lands on the drawn slot, the
// goal pages show the total and the reached checkpoints (the bar names them),
// and a checkpoint's amount stays whole under a long label, which takes the
// ellipsis, at every width and inside /overlay/obs, in both languages; the
// leaderboard and its ticker rank the donors, and the dashboard's editors
// render.

import { join } from "node:path";
import { waitFor } from "../kit.mjs";
import { placeEveryLayer } from "../every-layer.mjs";
import { GOAL_WITH_CHECKPOINTS, startWithNamedDonations } from "../named-donations.mjs";

// Checkpoints whose labels are longer than their room on the bar, at its two ends and between.
const LONG_LABELS = {
  enabled: true,
  totalGoalVnd: "5000000",
  checkpoints: [
    { id: "k1", amountVnd: "50000", label: "Mở quà" },
    { id: "k2", amountVnd: "800000", label: "COSPLAY CẢ ĐÊM THEO YÊU CẦU CỦA CẢ NHÀ" },
    { id: "k3", amountVnd: "3000000", label: "Hát karaoke cả đêm với khán giả thân thương" },
    { id: "k4", amountVnd: "5000000", label: "Cắt tóc kiểu mới ngay trên sóng trực tiếp" },
  ],
};
const AMOUNTS = {
  vi: ["50.000 ₫", "800.000 ₫", "3.000.000 ₫", "5.000.000 ₫"],
  en: ["50,000 ₫", "800,000 ₫", "3,000,000 ₫", "5,000,000 ₫"],
};

/** Each caption of the bar as drawn: its amount's text, and whether anything of it is cut. */
function captionsNow() {
  return [...document.querySelectorAll(".kv-goal__caption")].map((caption) => {
    const amount = caption.querySelector(".kv-goal__caption-amount");
    const label = caption.querySelector(".kv-goal__caption-label");
    const bar = caption.closest(".kv-goal__captions").getBoundingClientRect();
    const box = caption.getBoundingClientRect();
    const a = amount.getBoundingClientRect();
    const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
    return {
      label: label.textContent,
      amount: amount.innerText,
      captionCut: caption.scrollWidth > caption.clientWidth,
      amountCut: amount.scrollWidth > amount.clientWidth || !within(a, box) || !within(a, bar),
      labelEllipsis: label.scrollWidth > label.clientWidth && getComputedStyle(label).textOverflow === "ellipsis",
    };
  });
}

/** Fails unless every amount is whole and every long label is the one cut. */
function expectWholeAmounts(where, captions, language) {
  const amounts = captions.map((c) => c.amount);
  if (JSON.stringify(amounts) !== JSON.stringify(AMOUNTS[language]))
    throw new Error(`${where}: the amounts read ${JSON.stringify(amounts)}`);
  const cut = captions.filter((c) => c.captionCut || c.amountCut);
  if (cut.length > 0) throw new Error(`${where}: amounts cut in ${JSON.stringify(cut)}`);
  const long = captions.filter((c) => c.label.length > 20 && !c.labelEllipsis);
  if (long.length > 0) throw new Error(`${where}: long labels drawn without their ellipsis: ${JSON.stringify(long)}`);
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

  await s.step("a checkpoint's amount stays whole under a long label, alone and inside /overlay/obs, in both languages", async () => {
    await send("PUT", "/api/settings/goals", LONG_LABELS);
    await placeEveryLayer(send, ["goals-progress"]);
    const alone = await browser.newPage();
    await alone.goto(`${program.base}/overlay/goals/progress`);
    const obs = await browser.newPage();
    await obs.goto(`${program.base}/overlay/obs`);
    for (const language of ["vi", "en"]) {
      await send("PUT", "/api/settings/language", { language });
      for (const width of [1280, 560, 400, 340]) {
        await alone.setViewportSize({ width, height: 240 });
        const captions = await waitFor(`the ${language} captions at ${width} px`, async () => {
          const now = await alone.evaluate(captionsNow);
          return now.length === 4 && now[0].amount === AMOUNTS[language][0] ? now : false;
        });
        expectWholeAmounts(`the goal page at ${width} px (${language})`, captions, language);
        await s.shot(alone, `goal-captions-${language}-${width}`);
      }
      const captions = await waitFor(`the ${language} captions inside /overlay/obs`, async () => {
        const now = await obs.evaluate(captionsNow);
        return now.length === 4 && now[0].amount === AMOUNTS[language][0] ? now : false;
      });
      expectWholeAmounts(`the goals layer of /overlay/obs (${language})`, captions, language);
      await obs.evaluate(() => (document.documentElement.style.background = "#2f3b46"));
      await s.shot(obs, `goal-captions-obs-${language}`);
    }
    await send("PUT", "/api/settings/language", { language: "vi" });
    await alone.close();
    await obs.close();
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
    donations.close();
  });
}
