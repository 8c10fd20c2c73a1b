// The spin wheel's result as the stream shows it, over any scene: on every
// template, the result's words, the donor's name and the prize in each colour
// at the editor's extremes, hold 3:1 against what is right behind them over a
// black, a grey and a white scene, measured from the screenshot's pixels. A
// see-through card cannot know the scene under it, so its words must read on
// their own. A donor's name without a space and a prize of 100 letters wrap
// inside a small wheel page and read the same. (Its own file: it spins 33
// wheels, so it runs beside the other scenarios with a time limit of its own.)

import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { sender } from "../every-layer.mjs";
import { startWithNamedDonations } from "../named-donations.mjs";
import { contrastRatio, decodePng } from "../pixels.mjs";
import { wordBoxes, wordFaults } from "../word-boxes.mjs";

// The wheel's templates.
const TEMPLATES = ["classic", "neon", "carnival", "kawaii", "cyber", "royal", "glass", "retro"];

const rgbOf = (text) => text.match(/[\d.]+/g).map(Number);

// The prize colours the editor allows, at their extremes and in the middle,
// each the prize of a wheel of its own (the first spun by a donation, so its
// result carries the donor's name too); and the scenes under the stream.
const PRIZES = [
  ["Quà trắng", "#FFFFFF"],
  ["Quà đen", "#000000"],
  ["Quà vàng", "#FFFF00"],
  ["Quà xám", "#808080"],
];
const SCENES = { black: [0, 0, 0], grey: [128, 128, 128], white: [255, 255, 255] };
// Large text (the result is 24 px) must hold 3:1.
const LEAST_CONTRAST = 3;

/**
 * The contrast between each of the result's words and what is right behind
 * them, from two screenshots of the result over `scene`: as drawn, and with
 * the words' ink taken away (shadow and all), which leaves what stands behind
 * them. A pixel of a word's box is the word's fill where the first shot has
 * the word's colour (faded by its opacity over what is behind); the worst of
 * those pixels counts. A word whose fill cannot be told from what is behind
 * it has no such pixels apart from its background, which gives 1:1.
 */
async function wordContrasts(page, scene) {
  await page.evaluate((rgb) => (document.documentElement.style.background = `rgb(${rgb.join(" ")})`), scene);
  const result = page.locator(".kv-spin__result");
  const box = await result.boundingBox();
  const clip = { x: Math.floor(box.x), y: Math.floor(box.y), width: Math.ceil(box.width), height: Math.ceil(box.height) };
  const words = await result.locator(".kv-spin__donor, .kv-spin__prize").evaluateAll((els) =>
    els.map((el) => {
      const r = el.getBoundingClientRect();
      let opacity = 1;
      for (let n = el; n && !n.classList.contains("kv-spin__result"); n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
      return { word: el.className, fill: getComputedStyle(el).color, opacity, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    }),
  );
  const drawn = decodePng(await page.screenshot({ clip }));
  const hide = await page.addStyleTag({
    content: ".kv-spin__donor, .kv-spin__prize { color: transparent !important; text-shadow: none !important; }",
  });
  const behind = decodePng(await page.screenshot({ clip }));
  await hide.evaluate((el) => el.remove());
  await page.evaluate(() => (document.documentElement.style.background = ""));
  return words.map(({ word, fill, opacity, left, top, right, bottom }) => {
    const ink = rgbOf(fill).slice(0, 3);
    let worst = Infinity;
    let fillPixels = 0;
    let inkedPixels = 0;
    for (let y = Math.max(0, Math.ceil(top - clip.y)); y < Math.min(clip.height, Math.floor(bottom - clip.y)); y += 1) {
      for (let x = Math.max(0, Math.ceil(left - clip.x)); x < Math.min(clip.width, Math.floor(right - clip.x)); x += 1) {
        const i = (y * drawn.width + x) * 4;
        const back = [0, 1, 2].map((c) => behind.rgba[i + c]);
        const here = [0, 1, 2].map((c) => drawn.rgba[i + c]);
        const expected = ink.map((c, k) => c * opacity + back[k] * (1 - opacity));
        if (here.some((c, k) => Math.abs(c - expected[k]) > 10)) continue;
        fillPixels += 1;
        if (here.some((c, k) => Math.abs(c - back[k]) > 40)) inkedPixels += 1;
        worst = Math.min(worst, contrastRatio(expected, back));
      }
    }
    return { word, fill, fillPixels, inkedPixels, contrast: fillPixels > 0 ? worst : 0 };
  });
}

export default async function run(s) {
  let program;
  let browser;
  let send;
  let donations;

  await s.step("program answers /health and a browser starts", async () => {
    donations = await startWithNamedDonations(s);
    program = donations.program;
    send = sender(program);
    browser = await s.launchBrowser({ viewport: { width: 1400, height: 1000 } });
  });

  await s.step("every template's result reads at 3:1 over black, grey and white scenes in any prize colour", async () => {
    const wheelPages = () => send("GET", "/api/state").then((state) => state.alertRuntime?.connectedPages?.["other-overlay"] ?? 0);
    const failures = [];
    const rows = [];
    for (const template of TEMPLATES) {
      await send("PUT", "/api/settings/spinwheel", {
        enabled: true,
        resultHoldSeconds: 30,
        appearance: { template },
        wheels: PRIZES.map(([label, color], i) => ({
          id: `c${i}`,
          enabled: true,
          thresholdVnd: String((i + 1) * 10_000),
          items: [{ id: "p", label, weight: 1, color }],
        })),
      });
      // One page per prize, each opened after the spins before its own were sent: its first spin is its prize's.
      const pages = [];
      for (const [i, [label]] of PRIZES.entries()) {
        const page = await browser.newPage();
        await page.setViewportSize({ width: 560, height: 620 });
        await page.goto(`${program.base}/overlay/spinwheel`);
        await waitFor("the wheel page's socket", async () => (await wheelPages()) === i + 1);
        // The first spin comes from a donation, so its result carries the donor's name; the others are test spins.
        if (i === 0) await donations.donate(`${template}-0`, "Khoai Lang", "₫10.000");
        else await send("POST", `/api/spinwheel/c${i}/preview`);
        await page.locator('[data-testid="spin-wheel"]').waitFor({ timeout: STEP_TIMEOUT_MS });
        pages.push({ page, label });
      }
      for (const [i, { page, label }] of pages.entries()) {
        await page.locator('[data-landed="true"]').waitFor({ timeout: 20_000 });
        const shown = await page.getByTestId("spin-result").innerText();
        if (!shown.includes(label) || (i === 0 && !shown.includes("Khoai Lang")))
          throw new Error(`${template}: the result reads ${JSON.stringify(shown)}, not ${label}`);
      }
      const landedAt = Date.now();
      // Past the result's pop.
      await sleep(600);
      for (const [i, { page }] of pages.entries()) {
        // The oldest spin holds for 36 s after it started: every page is measured within that.
        if ((await page.locator('[data-landed="true"]').count()) !== 1)
          throw new Error(
            `${template}: ${PRIZES[i][0]} left ${Date.now() - landedAt} ms after the last result landed, before it was measured`,
          );
        // A page in the background waits for its turn to paint each screenshot.
        await page.bringToFront();
        for (const [scene, rgb] of Object.entries(SCENES)) {
          for (const word of await wordContrasts(page, rgb)) {
            const row = `${template} ${PRIZES[i][1]} over ${scene}: ${word.word} ${word.fill} ${word.contrast.toFixed(2)}:1 (${word.fillPixels} fill pixels)`;
            rows.push({ row, contrast: word.contrast });
            if (word.contrast < LEAST_CONTRAST || word.inkedPixels < 30) failures.push(row);
          }
          if ((template === "glass" && i !== 1) || (scene === "white" && i === 0)) {
            await page.evaluate((c) => (document.documentElement.style.background = `rgb(${c.join(" ")})`), rgb);
            await s.shot(page, `spin-result-${template}-${PRIZES[i][1].slice(1)}-over-${scene}`);
            await page.evaluate(() => (document.documentElement.style.background = ""));
          }
        }
      }
      for (const { page } of pages) await page.close();
      await waitFor("the wheel pages gone", async () => (await wheelPages()) === 0);
    }
    const least = rows.reduce((a, b) => (b.contrast < a.contrast ? b : a));
    console.log(`     ${rows.length} words measured; the least: ${least.row}`);
    if (failures.length > 0) throw new Error(`words that do not read:\n${failures.join("\n")}`);
  });
  await s.step("a 37-letter name without a space and a 100-letter prize wrap inside a 400–500 px wheel page, still at 3:1", async () => {
    const name = "ThánhLiveSiêuCấpVũTrụNgânHàBaoLaXaZzz";
    const prize = "GiảiĐặcBiệtMộtChuyếnDuLịchVòngQuanhThếGiớiCùngCảNhàVàThêmMộtChiếcXeMáyĐiệnMàuHồngThậtXinhNữaNhéHahaa";
    if (Array.from(name).length !== 37 || Array.from(prize).length !== 100) throw new Error("the long words are not 37 and 100 letters");
    await send("PUT", "/api/settings/spinwheel", {
      enabled: true,
      resultHoldSeconds: 30,
      appearance: { template: "classic" },
      wheels: [{ id: "long", enabled: true, thresholdVnd: "10000", items: [{ id: "p", label: prize, weight: 1, color: "#FFFF00" }] }],
    });
    const wheelPages = () => send("GET", "/api/state").then((state) => state.alertRuntime?.connectedPages?.["other-overlay"] ?? 0);
    const sizes = [
      [400, 400],
      [500, 500],
      [480, 420],
      [400, 500],
    ];
    const pages = [];
    for (const [width, height] of sizes) {
      const page = await browser.newPage();
      await page.setViewportSize({ width, height });
      await page.goto(`${program.base}/overlay/spinwheel`);
      pages.push({ page, width, height });
    }
    await waitFor("the wheel pages' sockets", async () => (await wheelPages()) === pages.length);
    await donations.donate("long-words", name, "₫10.000");
    const failures = [];
    for (const { page, width, height } of pages) {
      await page.locator('[data-landed="true"]').waitFor({ timeout: 20_000 });
      await sleep(600);
      await page.bringToFront();
      const where = `${width} × ${height} px`;
      const shown = (await page.getByTestId("spin-result").innerText()).replace(/\s+/g, "");
      if (!shown.includes(name) || !shown.includes(prize)) failures.push(`${where}: the result reads ${JSON.stringify(shown)}`);
      const boxes = await wordBoxes(page, ".kv-spin__result");
      for (const fault of wordFaults(boxes, /kv-spin__(donor|prize)/)) failures.push(`${where}: ${fault}`);
      const wheelSide = await page.locator(".kv-spin__wheel").evaluate((n) => n.getBoundingClientRect().width);
      if (wheelSide < 120) failures.push(`${where}: the wheel is squeezed to ${wheelSide} px`);
      for (const [scene, rgb] of Object.entries(SCENES)) {
        for (const word of await wordContrasts(page, rgb)) {
          if (word.contrast < LEAST_CONTRAST || word.inkedPixels < 30)
            failures.push(
              `${where} over ${scene}: ${word.word} ${word.fill} at ${word.contrast.toFixed(2)}:1 (${word.inkedPixels} inked pixels)`,
            );
        }
      }
      await page.evaluate(() => (document.documentElement.style.background = "rgb(128 128 128)"));
      await s.shot(page, `spin-result-long-words-${width}x${height}`);
    }
    for (const { page } of pages) await page.close();
    if (failures.length > 0) throw new Error(failures.join("\n"));
  });
  if (donations) await donations.close();
}
