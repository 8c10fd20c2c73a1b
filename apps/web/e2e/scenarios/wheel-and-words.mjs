// What the stream and the dashboard show in words. On every spin wheel
// template, prizes whose labels fit their slices are drawn whole and clear of
// the hub, and the prize on the result card reads on that card even when it
// is the card's own colour. The result's words, the donor's name and the
// prize in each colour at the editor's extremes, hold 3:1 against what is
// right behind them over a black, a grey and a white scene, measured from
// the screenshot's pixels. On the dashboard, in both languages: the OBS
// layout names its layers as the overlay pages are named, the throwing
// sticker's command picker names the built-in objects, the emoji source says
// its state in words, the settings revision is not shown as a bare number,
// and the source settings show no internal word.

import { join } from "node:path";
import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { sender } from "../every-layer.mjs";
import { startWithNamedDonations } from "../named-donations.mjs";
import { contrastRatio, decodePng } from "../pixels.mjs";
import { chooseLanguage, expectOnlyWords } from "../screen-words.mjs";

// Each template's result card as the stream shows it (see-through ones over a
// dark stream); the scenario checks the page still paints these.
const CARDS = {
  classic: "#080808",
  neon: "#07071A",
  carnival: "#D7261E",
  kawaii: "#FFF0F6",
  cyber: "#05070D",
  royal: "#2A1240",
  glass: "#515151",
  retro: "#F4E4C1",
};
const LABELS = ["Quà Bar54 An", "Quà Bar54 Bình", "Quà Bar54 Châu"];
// The room of a label in the wheel's own units: from inside the rim to clear of the hub.
const LABEL_ROOM = 160 * 0.9 - 40;
// See-through cards are read over a dark stream.
const STREAM = [32, 32, 32];

const rgbOf = (text) => text.match(/[\d.]+/g).map(Number);
/** A computed colour laid over the stream, as [r, g, b]. */
function over([r, g, b, a = 1]) {
  return [r, g, b].map((c, i) => Math.round(c * a + STREAM[i] * (1 - a)));
}
const hexOf = (rgb) => `#${rgb.map((c) => c.toString(16).padStart(2, "0")).join("")}`.toUpperCase();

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
  const wheel = (template, colors) =>
    send("PUT", "/api/settings/spinwheel", {
      enabled: true,
      resultHoldSeconds: 2,
      appearance: { template },
      wheels: [
        {
          id: "w",
          enabled: true,
          thresholdVnd: "10000",
          items: LABELS.map((label, i) => ({ id: `p${i}`, label, weight: 1, color: colors[i] })),
        },
      ],
    });
  /** A fresh wheel page (no spin queued before this one), its spin drawn. */
  const spun = async () => {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 560, height: 620 });
    await page.goto(`${program.base}/overlay/spinwheel`);
    // A spin reaches only a page whose socket is open.
    await waitFor("the wheel page's socket", async () => {
      const state = await send("GET", "/api/state");
      return (state.alertRuntime?.connectedPages?.["other-overlay"] ?? 0) > 0;
    });
    const spin = await send("POST", "/api/spinwheel/w/preview");
    await page.locator(`[data-spin-id="${spin.trigger.id}"]`).waitFor({ timeout: STEP_TIMEOUT_MS });
    return { page, spin };
  };

  await s.step("program answers /health and a browser starts", async () => {
    donations = await startWithNamedDonations(s);
    program = donations.program;
    send = sender(program);
    browser = await s.launchBrowser({ viewport: { width: 1400, height: 1000 } });
  });

  await s.step("on every wheel template, labels that fit are drawn whole and the prize reads on its card", async () => {
    for (const [template, card] of Object.entries(CARDS)) {
      // Every prize in the card's own colour: the drawn one must still read.
      await wheel(
        template,
        LABELS.map(() => card),
      );
      const { page } = await spun();
      const labels = await page.$$eval(".kv-spin__label", (els) => els.map((e) => [e.textContent, e.getComputedTextLength()]));
      const shown = labels.map(([text]) => text).sort();
      if (JSON.stringify(shown) !== JSON.stringify([...LABELS].sort())) throw new Error(`${template} draws ${JSON.stringify(shown)}`);
      const long = labels.filter(([, length]) => length > LABEL_ROOM + 0.5);
      if (long.length > 0) throw new Error(`${template}: labels run under the hub: ${JSON.stringify(long)}`);
      const drawn = over(rgbOf(await page.locator(".kv-spin__result").evaluate((el) => getComputedStyle(el).backgroundColor)));
      if (hexOf(drawn) !== card) throw new Error(`${template}: the card is ${hexOf(drawn)} over the stream, not ${card}`);
      const ink = rgbOf(await page.locator(".kv-spin__prize").evaluate((el) => getComputedStyle(el).color));
      const ratio = contrastRatio(ink, drawn);
      if (ratio < 3) throw new Error(`${template}: the prize ${JSON.stringify(ink)} on its card ${card} (${ratio.toFixed(2)})`);
      if (template === "classic" || template === "carnival") {
        await page.locator('[data-landed="true"]').waitFor({ timeout: 20_000 });
        await sleep(500);
        await s.shot(page, `spin-wheel-${template}-prize-in-card-colour`);
      }
      await page.close();
      // The next page counts as open only once this one no longer does.
      await waitFor(
        "the wheel page gone",
        async () => ((await send("GET", "/api/state")).alertRuntime?.connectedPages?.["other-overlay"] ?? 0) === 0,
      );
    }
  });

  await s.step("every template's result reads at 3:1 over black, grey and white scenes in any prize colour", async () => {
    const wheelPages = () => send("GET", "/api/state").then((state) => state.alertRuntime?.connectedPages?.["other-overlay"] ?? 0);
    const failures = [];
    const rows = [];
    for (const template of Object.keys(CARDS)) {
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

  let page;
  const layerNames = () =>
    page
      .getByRole("region", { name: /^(Bố cục OBS|OBS layout)$/ })
      .locator("select")
      .first()
      .evaluate((el) => [...el.options].map((o) => o.textContent));
  const picker = () => page.getByTestId("throwing-command").first().locator("select").first();

  await s.step("in Vietnamese the layers, the built-in objects and the emoji source are named in words", async () => {
    page = await browser.newPage();
    await page.goto(`${program.base}/#/overlay`);
    await page.getByTestId("obs-canvas").waitFor({ timeout: STEP_TIMEOUT_MS });
    const layers = await layerNames();
    for (const name of ["Thông báo YouTube", "Thông báo ZyPage", "Ném sticker", "Sự kiện gần đây"]) {
      if (!layers.includes(name)) throw new Error(`the OBS layers lack ${name}: ${JSON.stringify(layers)}`);
    }
    const english = layers.filter((name) => /^Alert |Throwing Sticker|^Event /.test(name));
    if (english.length > 0) throw new Error(`the Vietnamese OBS layers say ${JSON.stringify(english)}`);
    await page.getByTestId("obs-canvas").scrollIntoViewIfNeeded();
    await page.getByTestId("obs-canvas").screenshot({ path: join(s.shotDir, "obs-layers-vi.png") });

    await page.goto(`${program.base}/#/throwing-sticker`);
    await picker().waitFor({ timeout: STEP_TIMEOUT_MS });
    const objects = await picker().evaluate((el) => [...el.options].map((o) => o.textContent).slice(0, 4));
    if (JSON.stringify(objects) !== JSON.stringify(["Ngôi sao", "Bóng", "Ống", "Bom đồ chơi"]))
      throw new Error(`the command picker offers ${JSON.stringify(objects)}`);
    const emoji = await page.getByTestId("throwing-emoji-status").innerText();
    if (emoji !== "Nguồn emoji: chờ buổi live YouTube để đọc emoji của kênh") throw new Error(`emoji source: ${emoji}`);
    const panel = page.locator("#throwing-sticker");
    const { revision } = await send("GET", "/api/throwing-sticker");
    if ((await panel.innerText()).includes(String(revision))) throw new Error("the panel shows the settings revision");
    await expectOnlyWords(panel, "vi", "throwing sticker panel");
    await page.getByTestId("throwing-chat-commands").scrollIntoViewIfNeeded();
    await page.getByTestId("throwing-chat-commands").screenshot({ path: join(s.shotDir, "throwing-commands-vi.png") });
  });

  await s.step("in English the same, and the source settings hold no internal word", async () => {
    await chooseLanguage(page, "en");
    await waitFor("the English picker", async () => (await picker().evaluate((el) => el.options[0].textContent)) === "Star");
    const objects = await picker().evaluate((el) => [...el.options].map((o) => o.textContent).slice(0, 4));
    if (JSON.stringify(objects) !== JSON.stringify(["Star", "Ball", "Pipe", "Toy bomb"]))
      throw new Error(`the English command picker offers ${JSON.stringify(objects)}`);
    const emoji = await page.getByTestId("throwing-emoji-status").innerText();
    if (emoji !== "Emoji source: waiting for a YouTube live stream to read the channel's emoji") throw new Error(`emoji source: ${emoji}`);
    await expectOnlyWords(page.locator("#throwing-sticker"), "en", "throwing sticker panel");

    await page.goto(`${program.base}/#/overlay`);
    await page.getByTestId("obs-canvas").waitFor({ timeout: STEP_TIMEOUT_MS });
    const layers = await layerNames();
    for (const name of ["YouTube alerts", "ZyPage alerts", "Throwing sticker", "Recent events"]) {
      if (!layers.includes(name)) throw new Error(`the English OBS layers lack ${name}: ${JSON.stringify(layers)}`);
    }

    for (const language of ["en", "vi"]) {
      await page.goto(`${program.base}/#/sources`);
      if (language === "vi") await chooseLanguage(page, "vi");
      const form = page.getByRole("region", { name: language === "vi" ? "Cấu hình nguồn" : "Source settings" });
      await form.getByRole("group", { name: "OneComme" }).waitFor({ timeout: STEP_TIMEOUT_MS });
      const text = await form.innerText();
      if (/comment-log/.test(text)) throw new Error(`the ${language} source settings show an internal word:\n${text}`);
      await expectOnlyWords(form, language, "source settings");
    }
  });
  if (donations) await donations.close();
}
