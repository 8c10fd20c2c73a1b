// What the stream and the dashboard show in words. On every spin wheel
// template, prizes whose labels fit their slices are drawn whole and clear of
// the hub, and the prize on the result card reads on that card even when it
// is the card's own colour (over any scene: wheel-result-contrast). On the
// dashboard, in both languages: the OBS layout names its layers as the
// overlay pages are named, the throwing sticker's command picker names the
// built-in objects, the emoji source says its state in words, the settings
// revision is not shown as a bare number, and the source settings show no
// internal word.

import { join } from "node:path";
import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { sender } from "../every-layer.mjs";
import { startWithNamedDonations } from "../named-donations.mjs";
import { contrastRatio } from "../pixels.mjs";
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
