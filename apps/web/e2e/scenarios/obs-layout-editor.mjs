// The OBS layout editor as a streamer uses it. The five alert sources share
// one place by default, or a corner of the canvas: each has a name
// tag of its own on the drawn canvas that can be read and picked, and looking
// changes nothing saved. A box the
// streamer empties stays empty; what the page can see itself it names in its
// own words and keeps the save greyed; what only the program can refuse (a
// newer copy saved elsewhere, another window's preview, a frame it refuses)
// reaches the page in the page's language, by the refusal's code.

import { randomUUID } from "node:crypto";
import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { sender } from "../every-layer.mjs";
import { decodePng } from "../pixels.mjs";
import { chooseLanguage } from "../screen-words.mjs";

const ALERTS = ["alerts-youtube", "alerts-gank", "alerts-zypage", "alerts-streamlabs", "alerts-wescan"];
const YELLOW = "rgb(255, 209, 102)";
const VIETNAMESE_LETTER = /[ăâđêôơưáàảãạấầẩẫậắằẳẵặéèẻẽẹếềểễệíìỉĩịóòỏõọốồổỗộớờởỡợúùủũụứừửữựýỳỷỹỵ]/i;

const WORDS = {
  vi: {
    panel: "Bố cục OBS",
    source: "Nguồn",
    save: "Lưu bố cục",
    live: "Xem trực tiếp trên OBS",
    reload: "Tải lại bố cục",
    take: "Tải bản mới (bỏ thay đổi của tôi)",
    zoom: "Zoom (%)",
    canvasWidth: "Rộng canvas (px)",
    names: {
      "alerts-youtube": "Thông báo YouTube",
      "alerts-gank": "Thông báo Gank",
      "alerts-zypage": "Thông báo ZyPage",
      "alerts-streamlabs": "Thông báo Streamlabs",
      "alerts-wescan": "Thông báo WeScan",
      timer: "Bộ đếm giờ",
    },
    number: "Hãy nhập một số.",
    geometry: "Khung và zoom phải là số.",
    frame: "Khung phải nằm trong canvas, tối thiểu 80 × 40 px.",
    zoomRange: "Zoom: 25–300%.",
    canvasRange: "Hãy nhập số nguyên từ 320 đến 3.840.",
    blocked: "Chưa lưu được: sửa các điều nêu trên trước.",
    conflict: "Bố cục đã đổi ở cửa sổ khác. Tải lại bố cục trước khi sửa.",
    busy: "Cửa sổ khác đang căn OBS. Hãy kết thúc ở cửa sổ đó trước.",
  },
  en: {
    panel: "OBS layout",
    source: "Source",
    save: "Save layout",
    live: "Live preview in OBS",
    reload: "Reload layout",
    take: "Load the newer copy (drop my changes)",
    zoom: "Zoom (%)",
    canvasWidth: "Canvas width (px)",
    names: {
      "alerts-youtube": "YouTube alerts",
      "alerts-gank": "Gank alerts",
      "alerts-zypage": "ZyPage alerts",
      "alerts-streamlabs": "Streamlabs alerts",
      "alerts-wescan": "WeScan alerts",
      timer: "Timer",
    },
    number: "Enter a number.",
    geometry: "The frame and the zoom must be numbers.",
    frame: "The frame must lie inside the canvas, at least 80 × 40 px.",
    zoomRange: "Zoom: 25–300%.",
    canvasRange: "Enter a whole number from 320 to 3,840.",
    blocked: "Cannot save yet: mend what is named above first.",
    conflict: "The layout was changed in another window. Reload the layout before editing.",
    busy: "Another window is aligning OBS. Finish there first.",
  },
};

export default async function run(s) {
  let program;
  let page;
  let send;
  const sent = [];
  const panel = (language) => page.getByRole("region", { name: WORDS[language].panel, exact: true });
  const stored = async () => JSON.stringify(await send("GET", "/api/obs/layout"));

  await s.step("program and the dashboard's OBS layout editor", async () => {
    program = await s.startProgram();
    send = sender(program);
    const browser = await s.launchBrowser({ viewport: { width: 1400, height: 1000 } });
    page = await browser.newPage();
    page.on("request", (r) => {
      if (r.method() !== "GET") sent.push(`${r.method()} ${new URL(r.url()).pathname}`);
    });
    await page.goto(`${program.base}/#/overlay`);
    await panel("vi").getByTestId("obs-canvas").waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  // Where the five alert frames share a place: the default one, and small in
  // the canvas's bottom-right corner, where the tags run out of room below
  // and to the right.
  const PLACES = [
    ["at their default place", null],
    [
      "made small in the bottom-right corner",
      (layout, layer) => {
        const [width, height] = [(layer.width / layer.zoom) * 0.36, (layer.height / layer.zoom) * 0.36];
        Object.assign(layer, { zoom: 0.36, width, height, x: layout.width - width, y: layout.height - height });
      },
    ],
  ];
  for (const [where, move] of PLACES) {
    await s.step(`the five alert sources ${where} each have a tag of their own, read and picked on the canvas`, async () => {
      const words = WORDS.vi;
      const editor = panel("vi");
      const canvas = editor.getByTestId("obs-canvas");
      let x = "440";
      if (move) {
        const layout = await send("GET", "/api/obs/layout");
        for (const layer of layout.layers.filter((l) => ALERTS.includes(l.id))) move(layout, layer);
        const saved = await send("PUT", "/api/obs/layout", layout);
        x = String(saved.layers.find((l) => l.id === ALERTS[0]).x);
        await waitFor("the moved frames drawn", async () => {
          const box = await canvas.locator(`[data-layer="${ALERTS[0]}"]`).boundingBox();
          const whole = await canvas.boundingBox();
          return box && whole && Math.abs(box.x + box.width - (whole.x + whole.width)) < 2;
        });
      }
      await canvas.scrollIntoViewIfNeeded();
      const before = await stored();
      const sentBefore = sent.length;
      // They do share one place.
      const frames = await Promise.all(ALERTS.map((id) => canvas.locator(`[data-layer="${id}"]`).boundingBox()));
      if (new Set(frames.map((f) => JSON.stringify(f))).size !== 1) throw new Error(`the alert frames differ: ${JSON.stringify(frames)}`);

      const tags = await canvas.locator("[data-tag]").evaluateAll((nodes) =>
        nodes.map((n) => {
          const r = n.getBoundingClientRect();
          const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest("[data-tag]");
          return {
            id: n.dataset.tag,
            text: n.innerText,
            x: r.x,
            y: r.y,
            w: r.width,
            h: r.height,
            whole: n.scrollWidth <= n.clientWidth,
            top: hit === n,
          };
        }),
      );
      if (tags.length !== 15) throw new Error(`${tags.length} tags on the canvas`);
      for (const id of ALERTS) {
        const tag = tags.find((t) => t.id === id);
        if (!tag || tag.text !== words.names[id] || !tag.whole || !tag.top)
          throw new Error(`the tag of ${id} is not read in whole on top: ${JSON.stringify(tag)}`);
      }
      for (const [i, a] of tags.entries()) {
        for (const b of tags.slice(i + 1)) {
          if (a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h)
            throw new Error(`the tags of ${a.id} and ${b.id} overlap`);
        }
      }

      const canvasBox = await canvas.boundingBox();
      const pixel = (png, tag) => {
        const { width, rgba } = png;
        const x = Math.round(tag.x - canvasBox.x + 3);
        const y = Math.round(tag.y - canvasBox.y + tag.h / 2);
        const at = (y * width + x) * 4;
        return [rgba[at], rgba[at + 1], rgba[at + 2]];
      };
      for (const id of ALERTS) {
        await canvas.locator(`[data-tag="${id}"]`).click();
        await waitFor(`${id} picked`, async () => (await editor.getByLabel(words.source, { exact: true }).inputValue()) === id);
        const frame = canvas.locator(`[data-layer="${id}"]`);
        const look = await frame.evaluate((n) => [getComputedStyle(n).borderTopColor, getComputedStyle(n).zIndex]);
        if (look[0] !== YELLOW || look[1] !== "2") throw new Error(`the picked frame of ${id} is drawn ${JSON.stringify(look)}`);
        if ((await editor.getByLabel("X (px)", { exact: true }).inputValue()) !== x) throw new Error(`the fields do not show ${id}`);
        // By pixels: the picked tag is lit, the other four are not.
        const png = decodePng(await canvas.screenshot());
        for (const other of ALERTS) {
          const [r, g, b] = pixel(
            png,
            tags.find((t) => t.id === other),
          );
          const lit = r > 220 && g > 180 && b < 140;
          if (lit !== (other === id)) throw new Error(`with ${id} picked, the tag of ${other} is ${lit ? "" : "not "}lit: ${[r, g, b]}`);
        }
      }
      await s.shot(canvas, move ? "obs-editor-alert-tags-corner" : "obs-editor-alert-tags");
      await sleep(300);
      if ((await stored()) !== before) throw new Error("looking at the sources changed the saved layout");
      if (sent.length !== sentBefore) throw new Error(`looking sent ${sent.slice(sentBefore).join(", ")}`);
      if ((await page.getByTestId("newer-copy").count()) !== 0) throw new Error("looking counted as an edit");
    });
  }

  for (const language of ["vi", "en"]) {
    await s.step(`an emptied box stays empty, and what the page can see it names itself with the save greyed (${language})`, async () => {
      const words = WORDS[language];
      const editor = panel(language);
      if (language === "en") {
        await chooseLanguage(page, "en");
        // The refusals still shown from before the switch are said again in English.
        await editor.getByTestId("obs-canvas").waitFor({ timeout: STEP_TIMEOUT_MS });
        const shown = await editor.getByRole("alert").allInnerTexts();
        if (shown.length === 0 || shown.some((text) => VIETNAMESE_LETTER.test(text)))
          throw new Error(`after the switch: ${JSON.stringify(shown)}`);
      }
      await editor.getByTestId("obs-canvas").locator('[data-tag="timer"]').click();
      const save = editor.getByRole("button", { name: words.save, exact: true });
      const problems = editor.getByTestId("obs-problems");
      const beside = (label) =>
        editor
          .getByLabel(label, { exact: true })
          .locator("xpath=ancestor::div[contains(concat(' ', @class, ' '), ' kv-field ')][1]")
          .getByTestId("number-problem");
      const x = editor.getByLabel("X (px)", { exact: true });
      const before = sent.length;

      await x.fill("");
      await waitFor(
        "the emptied box refused",
        async () =>
          (await beside("X (px)")
            .innerText()
            .catch(() => "")) === words.number,
      );
      if ((await x.inputValue()) !== "") throw new Error(`the emptied box shows “${await x.inputValue()}”`);
      if ((await problems.innerText()) !== `${words.names.timer}: ${words.geometry}`)
        throw new Error(`named: ${await problems.innerText()}`);
      if (!(await save.isDisabled())) throw new Error("the save stays pressable with an empty box");
      if ((await editor.getByTestId("save-blocked").innerText()) !== words.blocked) throw new Error("the greyed save does not say why");
      await x.pressSequentially("320");
      if ((await x.inputValue()) !== "320") throw new Error(`typing 320 into the emptied box gave “${await x.inputValue()}”`);
      await waitFor("the refusal gone", async () => (await problems.count()) === 0 && !(await save.isDisabled()));

      await x.fill("1800");
      await waitFor("the frame named", async () => (await problems.innerText().catch(() => "")) === `${words.names.timer}: ${words.frame}`);
      if (!(await save.isDisabled())) throw new Error("the save stays pressable while the page names the frame");
      await s.shot(editor, `obs-editor-frame-named-${language}`);
      await x.fill("40");
      // A box whose own bound is broken says so beside itself, and the save waits.
      for (const [label, bad, good, sentence] of [
        [words.zoom, "500", "65", words.zoomRange],
        [words.canvasWidth, "100", "1920", words.canvasRange],
      ]) {
        const box = editor.getByLabel(label, { exact: true });
        await box.fill(bad);
        await waitFor(
          `${label} refused beside its box`,
          async () =>
            (await beside(label)
              .innerText()
              .catch(() => "")) === sentence,
        );
        if (!(await save.isDisabled())) throw new Error(`the save stays pressable with ${label} ${bad}`);
        await box.fill(good);
      }
      await waitFor("everything mended", async () => (await problems.count()) === 0 && !(await save.isDisabled()));
      if (sent.length !== before) throw new Error(`a refused draft sent ${sent.slice(before).join(", ")}`);
    });

    await s.step(`what only the program refuses reaches the page in its language, by the code (${language})`, async () => {
      const words = WORDS[language];
      const editor = panel(language);
      const alert = editor.getByRole("alert");
      const told = async (what, sentence) => {
        await waitFor(what, async () => (await alert.allInnerTexts()).includes(sentence));
      };
      const save = editor.getByRole("button", { name: words.save, exact: true });

      // A newer copy saved in another window while this one edits.
      await editor.getByLabel("X (px)", { exact: true }).fill("100");
      const other = await send("GET", "/api/obs/layout");
      other.layers[1].enabled = !other.layers[1].enabled;
      await send("PUT", "/api/obs/layout", other);
      await page.getByTestId("newer-copy").waitFor({ timeout: STEP_TIMEOUT_MS });
      await save.click();
      await told("the conflict told", words.conflict);
      await s.shot(editor, `obs-editor-conflict-${language}`);
      await editor.getByRole("button", { name: words.reload, exact: true }).click();
      await waitFor("the newer copy taken", async () => (await editor.getByLabel("X (px)", { exact: true }).inputValue()) === "40");

      // A frame the page passed but the program refuses (its answer's sentence is Vietnamese).
      await page.route("**/api/obs/layout", async (route) => {
        if (route.request().method() !== "PUT") return route.continue();
        const body = route.request().postDataJSON();
        body.layers[0].x = 1900;
        return route.continue({ postData: JSON.stringify(body) });
      });
      const kept = await stored();
      await save.click();
      await told("the program's frame refusal told", words.frame);
      await page.unroute("**/api/obs/layout");
      if ((await stored()) !== kept) throw new Error("a refused frame was stored");

      // Another window holds the live preview.
      const owner = randomUUID();
      await send("PUT", "/api/obs/preview", { owner, layout: await send("GET", "/api/obs/layout") });
      await editor.getByLabel(words.live, { exact: true }).check();
      await told("the busy preview told", words.busy);
      await editor.getByLabel(words.live, { exact: true }).uncheck();
      await send("PUT", "/api/obs/preview", { owner });
    });
  }
}
