// The overlay features as OBS shows them: a font dropped into the fonts
// folder used by the timer page and offered by the dashboard's font picker,
// the recent-events panel, and /overlay/obs
// with two enabled layers each in its frame; then the layout editor's live
// preview moving a frame on the OBS page before anything is saved, and the
// recent-events editor's sample drawn as the page draws its panel.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { blockFont } from "../tiny-font.mjs";

const FAMILY = "KvBlocks";

export default async function run(s) {
  let program;
  let browser;
  let dashboard;
  const write = (method, path, body) =>
    fetch(`${program.url}${path}`, {
      method,
      headers: { "Content-Type": "application/json", Origin: program.base },
      body: JSON.stringify(body),
    }).then(async (r) => {
      if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${await r.text()}`);
      return r.json();
    });

  await s.step("program answers /health with a font in its fonts folder", async () => {
    program = await s.startProgram({
      prepare: (root) => {
        mkdirSync(join(root, "fonts"), { recursive: true });
        writeFileSync(join(root, "fonts", `${FAMILY}-Bold.ttf`), blockFont(FAMILY, 700));
      },
    });
    const index = await fetch(`${program.url}/api/fonts`).then((r) => r.json());
    if (index.fonts[0]?.family !== FAMILY || index.fonts[0].faces[0].weight !== "700") {
      throw new Error(`font index: ${JSON.stringify(index)}`);
    }
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
  });

  await s.step("the timer page draws its digits in the dropped-in font", async () => {
    const look = await fetch(`${program.url}/api/overlay-state?view=/overlay/timer`).then((r) => r.json());
    await write("PUT", "/api/settings/timer-appearance", { ...look.timerAppearance, fontFamily: FAMILY, bold: true, fontSizePx: 120 });
    const overlay = await browser.newPage();
    await overlay.setViewportSize({ width: 900, height: 360 });
    await overlay.goto(`${program.base}/overlay/timer`);
    await waitFor("the custom face loaded and used", async () => {
      const used = await overlay.evaluate(async (family) => {
        await document.fonts.ready;
        const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, "") === family);
        return faces.some((f) => f.status === "loaded") && document.fonts.check(`700 120px "${family}"`);
      }, FAMILY);
      const family = await overlay.getByTestId("timer-value").evaluate((node) => getComputedStyle(node).fontFamily);
      return used && family.includes(FAMILY);
    });
    await s.shot(overlay, "overlay-timer-custom-font");
    await overlay.close();
  });

  await s.step("the dashboard's font picker offers the dropped-in family and shows its sample in it", async () => {
    const page = await browser.newPage();
    await page.goto(`${program.base}/#/overlay`);
    const choose = page.getByLabel("Chọn font", { exact: true }).first();
    await waitFor("the family offered", async () => (await choose.locator("option", { hasText: FAMILY }).count()) === 1);
    const picker = choose.locator("xpath=ancestor::span[@class='kv-font-picker'][1]");
    await picker.locator("input").fill("Arial");
    await choose.selectOption(FAMILY);
    if ((await picker.locator("input").inputValue()) !== FAMILY) throw new Error("the choice did not reach the field");
    await waitFor("the sample drawn in the face", async () => {
      const family = await picker.locator(".kv-font-picker__sample").evaluate((node) => getComputedStyle(node).fontFamily);
      const loaded = await page.evaluate((name) => document.fonts.check(`700 16px "${name}"`), FAMILY);
      return family.includes(FAMILY) && loaded;
    });
    await picker.scrollIntoViewIfNeeded();
    await s.shot(picker, "dashboard-font-picker");
    await page.close();
  });

  await s.step("/overlay/obs shows the two enabled layers in their frames", async () => {
    await write("PUT", "/api/settings/recent-events", {
      schemaVersion: 1,
      enabled: true,
      topN: 5,
      title: "  Ủng hộ mới  ",
      showPlatform: true,
      showTimerChange: true,
    });
    await write("POST", "/api/events/manual", { amount: "50000", currency: "VND" });
    const layout = await fetch(`${program.url}/api/obs/layout`).then((r) => r.json());
    for (const layer of layout.layers) {
      if (layer.id === "recent-events") Object.assign(layer, { enabled: true, x: 1100, y: 600, width: 624, height: 364 });
      if (layer.id === "timer") Object.assign(layer, { x: 40, y: 40 });
    }
    await write("PUT", "/api/obs/layout", layout);
    const obs = await browser.newPage();
    await obs.setViewportSize({ width: 1280, height: 720 });
    await obs.goto(`${program.base}/overlay/obs`);
    const scale = 1280 / 1920;
    await waitFor("both frames placed and filled", async () => {
      const timer = await obs
        .getByTestId("obs-layer-timer")
        .boundingBox()
        .catch(() => null);
      const recent = await obs
        .getByTestId("obs-layer-recent-events")
        .boundingBox()
        .catch(() => null);
      if (!timer || !recent) return false;
      const near = (a, b) => Math.abs(a - b) < 1.5;
      const placed =
        near(timer.x, 40 * scale) && near(recent.x, 1100 * scale) && near(recent.y, 600 * scale) && near(recent.width, 624 * scale);
      const title = await obs
        .locator(".kv-recent__title")
        .innerText()
        .catch(() => "");
      const rows = await obs.getByTestId("recent-event").count();
      const digits = await obs.getByTestId("timer-value").count();
      return placed && title === "Ủng hộ mới" && rows === 1 && digits === 1;
    });
    const others = await obs.locator("[data-testid^=obs-layer-]").count();
    if (others !== 2) throw new Error(`expected 2 layers on the page, found ${others}`);
    await s.shot(obs, "overlay-obs-two-layers");

    // The editor's live preview moves the timer's frame on the OBS page.
    dashboard = await browser.newPage();
    await dashboard.goto(`${program.base}/#/overlay`);
    const panel = dashboard.locator('section[aria-labelledby="kv-obs-heading"]');
    await panel.waitFor({ timeout: STEP_TIMEOUT_MS });
    await panel.getByLabel("X (px)", { exact: true }).fill("600");
    await panel.getByLabel("Xem trực tiếp trên OBS", { exact: true }).check();
    await waitFor("the preview reached the OBS page", async () => {
      const timer = await obs
        .getByTestId("obs-layer-timer")
        .boundingBox()
        .catch(() => null);
      return timer !== null && Math.abs(timer.x - 600 * scale) < 1.5;
    });
    await s.shot(obs, "overlay-obs-live-preview");
    await s.shot(panel, "dashboard-obs-layout-editor");
    const held = await fetch(`${program.url}/api/obs/preview`).then((r) => r.json());
    if (!held || held.selected !== "timer") throw new Error(`preview: ${JSON.stringify(held)}`);
    await panel.getByLabel("Xem trực tiếp trên OBS", { exact: true }).uncheck();
    await waitFor("the preview released", async () => (await fetch(`${program.url}/api/obs/preview`).then((r) => r.json())) === null);
    await waitFor("the stored frame is back", async () => {
      const timer = await obs
        .getByTestId("obs-layer-timer")
        .boundingBox()
        .catch(() => null);
      return timer !== null && Math.abs(timer.x - 40 * scale) < 1.5;
    });

    // The editor's sample is the page's own renderer: the same panel, drawn alike.
    const look = (node) => {
      const panel = getComputedStyle(node);
      const title = getComputedStyle(node.querySelector(".kv-recent__title"));
      return [panel.backgroundColor, panel.fontSize, panel.borderRadius, title.color, title.fontSize].join(" ");
    };
    const sample = dashboard.getByTestId("recent-events-sample");
    await sample.scrollIntoViewIfNeeded();
    await waitFor("the sample drawn with the draft's title and three sample rows", async () => {
      const title = await sample
        .locator(".kv-recent__title")
        .innerText()
        .catch(() => "");
      return title === "Ủng hộ mới" && (await sample.getByTestId("recent-event").count()) === 3;
    });
    const drawn = await sample.locator(".kv-recent").evaluate(look);
    const onPage = await obs.locator(".kv-recent").evaluate(look);
    if (drawn !== onPage) throw new Error(`the sample looks like ${drawn}, the page like ${onPage}`);
    await s.shot(sample, "dashboard-recent-events-sample");
  });

  await s.step("a live preview started before a language switch reports a lost program in the new language", async () => {
    const panel = dashboard.locator('section[aria-labelledby="kv-obs-heading"]');
    await panel.getByLabel("Xem trực tiếp trên OBS", { exact: true }).check();
    await waitFor("the preview is held", async () => (await fetch(`${program.url}/api/obs/preview`).then((r) => r.json())) !== null);
    await dashboard.getByTestId("lang-en").click();
    await panel.getByLabel("Live preview in OBS", { exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS });
    // The renewal, not a change, is what fails: it runs on the timer set up before the switch.
    await dashboard.route("**/api/obs/preview", (route) => route.abort());
    const alert = panel.getByRole("alert");
    await waitFor("the renewal's failure is told", async () => (await alert.count()) > 0);
    const text = await alert.first().innerText();
    if (text !== "Cannot reach Korvanel. Check that the app is running.") throw new Error(`failure told as: ${text}`);
    await s.shot(panel, "dashboard-obs-layout-renewal-lost-en");
    await dashboard.unroute("**/api/obs/preview");
    await panel.getByLabel("Live preview in OBS", { exact: true }).uncheck();
    await waitFor("the preview released", async () => (await fetch(`${program.url}/api/obs/preview`).then((r) => r.json())) === null);
  });
}
