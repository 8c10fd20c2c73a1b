// The emote wall editor on the dashboard as a streamer uses it: a picture
// rule built from scratch with a picture and a sound uploaded from the rule's
// own pickers, its area dragged on the small stage, refusals read as
// sentences naming the field, the save, and a preview that the overlay page
// draws with that picture inside that area and with that sound; the editor's
// sample plays the rule on the page's own stage.

import { discPng, toneWav } from "../media-fixtures.mjs";
import { sleep, waitFor } from "../kit.mjs";

const view = (program) => fetch(`${program.base}/api/emote-wall`).then((r) => r.json());

async function drag(page, locator, dx, dy) {
  const box = await locator.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 4 });
  await page.mouse.move(x + dx, y + dy, { steps: 4 });
  await page.mouse.up();
}

export default async function run(s) {
  let program;
  let browser;
  let dashboard;
  let panel;
  let saved;

  const alertText = () => panel.getByRole("alert").first().textContent();
  const field = (label) => panel.getByLabel(label, { exact: true });

  await s.step("program and the dashboard's emote wall editor", async () => {
    program = await s.startProgram();
    // OBS plays a browser source's sounds without a click; so does this browser.
    browser = await s.launchBrowser({ args: ["--autoplay-policy=no-user-gesture-required"] });
    dashboard = await browser.newPage();
    await dashboard.goto(`${program.base}/#/emote-wall`);
    panel = dashboard.getByTestId("emote-wall-panel");
    await panel.waitFor({ timeout: 20_000 });
    await panel.scrollIntoViewIfNeeded();
  });

  await s.step("a new picture rule without a picture is refused by name", async () => {
    await panel.getByRole("button", { name: "Thêm luật", exact: true }).click();
    await field("Tên luật").fill("Mèo vẫy tay");
    await field("Nội dung hiển thị").selectOption({ label: "Ảnh trong thư viện media" });
    await panel.getByRole("button", { name: "Lưu emote wall" }).click();
    const text = await waitFor("the refusal", alertText);
    const expected = "Luật “Mèo vẫy tay”: nội dung ảnh cần chọn một ảnh trong thư viện media.";
    if (text !== expected) throw new Error(`refusal "${text}"`);
    if ((await view(program)).revision !== 0) throw new Error("a refused rule was saved");
    // Without a picture of its own the sample still plays the rule, with a stand-in face.
    const faces = panel.getByTestId("emote-wall-sample").locator('img.kv-emote-wall__item[src^="data:image/svg+xml"]');
    await waitFor("the sample's stand-in items", async () => (await faces.count()) === 8);
  });

  await s.step("a picture and a sound uploaded from the pickers are chosen for the rule", async () => {
    await panel
      .locator('input[type="file"][accept^="image"]')
      .setInputFiles({ name: "meo.png", mimeType: "image/png", buffer: discPng([235, 90, 190]) });
    await waitFor("the picture", async () => (await panel.getByRole("radio", { name: "meo" }).getAttribute("aria-checked")) === "true");
    await panel
      .locator('input[type="file"][accept^="audio"]')
      .setInputFiles({ name: "chuong.wav", mimeType: "audio/wav", buffer: toneWav(0.4) });
    await waitFor("the sound", async () => panel.getByRole("radio", { name: "chuong" }).isChecked());
    const notice = await panel.getByRole("status").last().textContent();
    if (notice !== "Đã thêm “chuong” vào thư viện media.") throw new Error(`notice "${notice}"`);
    await field("Âm lượng (%)").fill("80");
  });

  await s.step("motion, count and a wrong time on screen, refused naming the field", async () => {
    await field("Kiểu chuyển động").selectOption({ label: "Bay vòng tròn" });
    await field("Số emote").fill("6");
    await field("Kích thước (px)").fill("64");
    await field("Thời gian hiện (giây)").fill("0.3");
    await panel.getByRole("button", { name: "Lưu emote wall" }).click();
    const text = await waitFor("the refusal", alertText);
    if (text !== "Luật “Mèo vẫy tay”: thời gian hiện (giây) phải từ 0,4 đến 30.") throw new Error(`refusal "${text}"`);
    if ((await field("Thời gian hiện (giây)").getAttribute("aria-invalid")) !== "true") throw new Error("the field is not marked");
    await field("Thời gian hiện (giây)").fill("6");
  });

  await s.step("the area is drawn by dragging its box on the stage", async () => {
    const stage = panel.getByTestId("emote-wall-area-stage");
    await stage.scrollIntoViewIfNeeded();
    const size = await stage.boundingBox();
    // Corner first: half as wide, 60% as high; then the box 25% right and 20% down.
    await drag(dashboard, panel.getByTestId("emote-wall-area-handle"), -0.5 * size.width, -0.4 * size.height);
    await drag(dashboard, panel.getByTestId("emote-wall-area-box"), 0.25 * size.width, 0.2 * size.height);
    // A pointer move is drawn with the next render, which a loaded machine
    // may give after the mouse is let go: the numbers are read until they
    // settle there.
    const want = { x: 25, y: 20, w: 50, h: 60 };
    let numbers = {};
    const settled = async () => {
      numbers = {};
      for (const [key, label] of [
        ["x", "Trái (%)"],
        ["y", "Trên (%)"],
        ["w", "Rộng (%)"],
        ["h", "Cao (%)"],
      ]) {
        numbers[key] = Number(await field(label).inputValue());
      }
      return Object.keys(want).every((key) => Math.abs(numbers[key] - want[key]) <= 1);
    };
    if (!(await waitFor("the dragged area", settled, 3000).catch(() => false))) {
      throw new Error(`area ${JSON.stringify(numbers)}`);
    }
    const drawn = await panel.getByTestId("emote-wall-area-box").evaluate((el) => [el.style.left, el.style.width]);
    if (drawn[0] !== `${numbers.x}%` || drawn[1] !== `${numbers.w}%`) throw new Error(`box drawn at ${drawn.join(", ")}`);
    await panel.screenshot({ path: `${s.shotDir}/dashboard-emote-wall-picture-rule.png` });
  });

  await s.step("the rule is saved whole", async () => {
    await panel.getByRole("button", { name: "Lưu emote wall" }).click();
    await waitFor("the save", async () => (await panel.getByRole("status").last().textContent()) === "Đã lưu.");
    const doc = await view(program);
    const rule = doc.settings.rules[0];
    const picture = doc.media.assets.find((a) => a.name === "meo");
    const sound = doc.media.assets.find((a) => a.name === "chuong");
    const want = { content: "image", imageId: picture?.id, soundId: sound?.id, mode: "orbit", count: 6, duration: 6, size: 64, volume: 80 };
    for (const [key, value] of Object.entries(want)) {
      if (rule[key] !== value) throw new Error(`saved ${key} ${rule[key]}, expected ${value}`);
    }
    if (Object.keys(rule).length !== 29) throw new Error(`saved rule has ${Object.keys(rule).length} keys`);
    saved = rule;
  });

  await s.step("a preview without an open overlay is refused with its sentence", async () => {
    await panel.getByRole("button", { name: "Xem thử trên overlay" }).click();
    const text = await waitFor("the refusal", async () => panel.locator(".kv-emote-preview").getByRole("alert").textContent());
    if (text !== "Chưa có overlay emote wall nào đang mở. Hãy mở overlay (hoặc thêm nó vào OBS) rồi xem thử.") {
      throw new Error(`refusal "${text}"`);
    }
  });

  await s.step("the preview shows the picture inside the area on the overlay, with the sound", async () => {
    const overlay = await browser.newPage();
    await overlay.setViewportSize({ width: 1280, height: 720 });
    await overlay.addInitScript(() => {
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        (window.__played ??= []).push(this.src);
        return play.call(this);
      };
    });
    await overlay.goto(`${program.base}/overlay/emote-wall`);
    await waitFor(
      "the page's socket and view",
      async () => (await overlay.getAttribute('[data-testid="emote-wall-stage"]', "data-state")) === "live",
    );
    await waitFor("one overlay output", async () => (await view(program)).outputs === 1);
    await panel.getByRole("button", { name: "Xem thử trên overlay" }).click();
    const notice = await waitFor("the preview notice", async () => panel.locator(".kv-emote-preview").getByRole("status").textContent());
    if (notice !== "Đã gửi xem thử tới overlay.") throw new Error(`notice "${notice}"`);
    const items = `[data-rule="${saved.id}"]`;
    await waitFor("six items", async () => (await overlay.$$(items)).length === 6);
    await sleep(700);
    const drawn = await overlay.$$eval(items, (list) =>
      list.map((el) => {
        const r = el.getBoundingClientRect();
        return {
          src: el.getAttribute("src"),
          loaded: el.complete && el.naturalWidth > 0,
          x: r.left + r.width / 2,
          y: r.top + r.height / 2,
        };
      }),
    );
    for (const item of drawn) {
      if (item.src !== `/api/alerts/media/${saved.imageId}` || !item.loaded)
        throw new Error(`item shows ${item.src} (loaded ${item.loaded})`);
      const a = saved.area;
      const inside =
        item.x >= (a.x / 100) * 1280 &&
        item.x <= ((a.x + a.w) / 100) * 1280 &&
        item.y >= (a.y / 100) * 720 &&
        item.y <= ((a.y + a.h) / 100) * 720;
      if (!inside) throw new Error(`item at ${item.x}, ${item.y} outside the area ${JSON.stringify(a)}`);
    }
    const played = await overlay.evaluate(() => window.__played ?? []);
    if (!played.some((src) => src.endsWith(`/api/alerts/media/${saved.soundId}`))) throw new Error(`sounds played: ${played.join(", ")}`);
    await s.shot(overlay, "overlay-emote-wall-picture-preview");
    const reports = await waitFor("the page's report", async () => {
      const r = (await view(program)).outputReports;
      return r.rendered >= 1 ? r : null;
    });
    if (reports.audio_failed || reports.image_failed || reports.image_missing) throw new Error(`reports ${JSON.stringify(reports)}`);
  });

  await s.step("the editor's sample plays the rule on the page's own stage", async () => {
    const sample = panel.getByTestId("emote-wall-sample");
    await sample.scrollIntoViewIfNeeded();
    const stage = sample.locator('[data-testid="emote-wall-stage"]');
    const items = stage.locator(`img.kv-emote-wall__item[data-rule="${saved.id}"]`);
    await waitFor("the rule's six items", async () => (await items.count()) === 6);
    const sources = await items.evaluateAll((list) => list.map((el) => el.getAttribute("src")));
    if (sources.some((src) => src !== `/api/alerts/media/${saved.imageId}`)) throw new Error(`sample items show ${sources.join(", ")}`);
    // Drawn as the page draws: the same stage, at the overlay's size, scaled into the editor.
    const look = (el) => {
      const stage = getComputedStyle(el);
      return { style: [el.className, stage.position, stage.overflow, stage.pointerEvents].join(" "), width: el.clientWidth };
    };
    const page = await browser.newPage();
    await page.goto(`${program.base}/overlay/emote-wall`);
    const onPage = await page.getByTestId("emote-wall-stage").evaluate(look);
    await page.close();
    const drawn = await stage.evaluate(look);
    if (drawn.style !== onPage.style || drawn.width !== 1920)
      throw new Error(`the sample's stage ${JSON.stringify(drawn)}, the page's ${JSON.stringify(onPage)}`);
    await sleep(700);
    await sample.screenshot({ path: `${s.shotDir}/dashboard-emote-wall-sample.png` });
  });
}
