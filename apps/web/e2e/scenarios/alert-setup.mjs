// Setting alerts up as a new streamer does, in Chromium on a fresh root:
// while alerts are off the switch and the test buttons say so (in both
// languages) and the first-run checklist has a step for it; a source whose
// events meet no alert kind is named and its kind added, a kind is added and
// removed by hand, a kind the program keeps cannot be removed; an empty or
// over-long display template is refused in words, never cut; the live
// sample stays below the sticky header; the speech-engine box shows its
// whole text; a disabled save looks disabled; the queue calls only one
// alert showing in sequential mode; the media library refuses in the page's
// language, catches a picture over the program's limit before sending it
// (also in the emote wall's picker), and asks before deleting a medium,
// naming the kinds that use it, those of the unsaved draft too, whose save
// is then refused naming the kind.

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { sender } from "../every-layer.mjs";
import { waitFor, sleep, freePort, STEP_TIMEOUT_MS } from "../kit.mjs";
import { discPng } from "../media-fixtures.mjs";
import { chooseLanguage } from "../screen-words.mjs";

// The widget address of a StreamElements account; its socket host answers nowhere here.
const WIDGET_URL = "https://streamelements.com/host/room1/w2/tok3";
const OFF_VI = "Thông báo đang tắt: donate thật sẽ không hiện";
const OFF_EN = "Alerts are off: real donations will not show";

/** The squared distance of two "rgb(r, g, b)" colours. */
function colourDistance(a, b) {
  const [x, y] = [a, b].map((c) =>
    c
      .match(/\d+(\.\d+)?/g)
      .slice(0, 3)
      .map(Number),
  );
  return x.reduce((sum, v, i) => sum + (v - y[i]) ** 2, 0);
}

export default async function run(s) {
  let program;
  let browser;
  let page;
  let editor;
  // A picture over the program's 20 MiB limit, handed to the file box by its path.
  let huge;
  let byteOver;
  // The program is started by the first step.
  const send = (method, path, body) => sender(program)(method, path, body);

  const settings = () => send("GET", "/api/settings/alerts");
  const openAlerts = async () => {
    await page.goto(`${program.base}/#/alerts`);
    editor = page.locator("#alerts form.kv-alerts__editor");
    await editor.waitFor({ timeout: 20_000 });
  };

  await s.step("program on a fresh root, StreamElements' socket host answering nowhere", async () => {
    program = await s.startProgram({ env: { KORVANEL_TEST_RESOLVE: `astro.streamelements.com:443:127.0.0.1:${await freePort()}` } });
    browser = await s.launchBrowser({ viewport: { width: 1366, height: 768 } });
    await browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.base });
    page = await browser.newPage();
    huge = join(s.tempDir("korvanel-e2e-huge-"), "to.png");
    writeFileSync(huge, Buffer.concat([discPng([200, 40, 40]), Buffer.alloc(21 * 1024 * 1024)]));
    // One byte over the limit: its size must not read as the limit's own.
    const picture = discPng([40, 200, 40]);
    byteOver = join(s.tempDir("korvanel-e2e-over-"), "over.png");
    writeFileSync(byteOver, Buffer.concat([picture, Buffer.alloc(20 * 1024 * 1024 + 1 - picture.length)]));
  });

  await s.step("the first-run checklist has a step for the alerts, off", async () => {
    await page.goto(`${program.base}/#/timer`);
    const step = page.locator('[data-testid="first-run"] [data-step="alerts"]');
    await step.waitFor({ timeout: STEP_TIMEOUT_MS });
    const text = await step.innerText();
    if (
      (await step.getAttribute("data-done")) !== "false" ||
      !text.includes("Bật thông báo donate") ||
      !text.includes("donate thật sẽ không hiện")
    ) {
      throw new Error(`alerts step: ${text}`);
    }
    if ((await step.locator("a").getAttribute("href")) !== "#/alerts/alerts") throw new Error("the step does not open the alert panel");
  });

  for (const [language, off, sentPrefix] of [
    ["vi", OFF_VI, "Đã gửi thông báo thử #"],
    ["en", OFF_EN, "Test alert #"],
  ]) {
    await s.step(`while alerts are off the switch and the test buttons say so (${language})`, async () => {
      await openAlerts();
      if (language === "en") await chooseLanguage(page, "en");
      const notices = page.locator('#alerts [data-testid="alerts-off"]');
      await waitFor("both notices", async () => (await notices.count()) === 2 && (await notices.first().innerText()).includes(off));
      for (const [i, where] of [
        [0, ".kv-alerts__switch"],
        [1, ".kv-alerts__previews"],
      ]) {
        const notice = notices.nth(i);
        if (!(await notice.isVisible()) || (await notice.evaluate((n, w) => !n.closest(w), where)))
          throw new Error(`notice ${i} not beside ${where}`);
        const look = await notice.evaluate((n) => ({ color: getComputedStyle(n).color, background: getComputedStyle(n).backgroundColor }));
        if (look.color === look.background) throw new Error(`notice drawn ${JSON.stringify(look)}`);
      }
      await page.locator('#alerts [data-preview="gank/donation"]').click();
      const said = page.locator("#alerts .kv-alerts__previews .kv-status__notice");
      await waitFor("the test's answer", async () => (await said.count()) > 0 && (await said.innerText()).startsWith(sentPrefix));
      if (!(await said.innerText()).includes(language === "vi" ? "Thông báo đang tắt" : "Alerts are off"))
        throw new Error(`test answer: ${await said.innerText()}`);
      await page.locator("#alerts .kv-alerts__previews").scrollIntoViewIfNeeded();
      await s.shot(page, `alert-setup-off-tests-${language}`);
      await page.evaluate(() => window.scrollTo(0, 0));
      await s.shot(page, `alert-setup-off-switch-${language}`);
      if (language === "en") await chooseLanguage(page, "vi");
    });
  }

  for (const viewport of [
    { width: 1366, height: 768 },
    { width: 1920, height: 1080 },
  ]) {
    await s.step(
      `at ${viewport.width}×${viewport.height} the live sample stays below the sticky header and the engine box shows its text`,
      async () => {
        await page.setViewportSize(viewport);
        await openAlerts();
        const aside = page.locator("#alerts .kv-alerts__aside");
        await page.evaluate(() => {
          const form = document.querySelector("#alerts .kv-alerts__form").getBoundingClientRect();
          window.scrollTo(0, form.top + window.scrollY + 900);
        });
        await sleep(300);
        const place = await aside.evaluate((node) => ({
          top: node.getBoundingClientRect().top,
          heading: node.querySelector("h4").getBoundingClientRect().top,
          header: document.querySelector(".kv-top").getBoundingClientRect().bottom,
          scrolled: window.scrollY,
        }));
        if (place.scrolled < 500 || place.heading < place.header) throw new Error(`sample heading at ${JSON.stringify(place)}`);
        await s.shot(page, `alert-setup-sticky-${viewport.width}`);
        const engine = editor.locator(".kv-alerts__engine select");
        await engine.scrollIntoViewIfNeeded();
        const fit = await engine.evaluate((select) => {
          const style = getComputedStyle(select);
          const context = document.createElement("canvas").getContext("2d");
          context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const longest = Math.max(...[...select.options].map((o) => context.measureText(o.text).width));
          const inner = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return { longest, inner };
        });
        // The closed box keeps room for its arrow on the right.
        if (fit.longest > fit.inner - 16) throw new Error(`engine names ${fit.longest} px in a box of ${fit.inner} px`);
      },
    );
  }

  await s.step("a disabled save looks disabled, an enabled one looks pressable", async () => {
    await page.setViewportSize({ width: 1366, height: 768 });
    await openAlerts();
    const save = editor.getByRole("button", { name: "Lưu cài đặt thông báo" });
    const look = () =>
      save.evaluate((b) => ({ background: getComputedStyle(b).backgroundColor, color: getComputedStyle(b).color, disabled: b.disabled }));
    const card = await page.locator("#alerts").evaluate((n) => getComputedStyle(n).backgroundColor);
    const off = await look();
    await editor.getByLabel("Bật thông báo", { exact: true }).check();
    const on = await look();
    await save.scrollIntoViewIfNeeded();
    await s.shot(page, "alert-setup-save-enabled");
    await editor.getByLabel("Bật thông báo", { exact: true }).uncheck();
    if (!off.disabled || on.disabled) throw new Error("the save's state does not follow the edits");
    if (
      colourDistance(off.background, on.background) < 60 ** 2 ||
      colourDistance(off.background, card) > colourDistance(off.background, on.background)
    ) {
      throw new Error(`disabled ${JSON.stringify(off)}, enabled ${JSON.stringify(on)}, card ${card}`);
    }
    await s.shot(page, "alert-setup-save-disabled");
  });

  await s.step("in sequential mode the queue calls only the alert on screen showing", async () => {
    const list = page.locator("#alerts .kv-alerts__queue-list li");
    for (const [platform, kind] of [
      ["gank", "donation"],
      ["wescan", "donation"],
      ["zypage", "donation"],
    ]) {
      await send("POST", `/api/alerts/${platform}/${kind}/preview`);
    }
    await waitFor(
      "two alerts the program counts as playing, as the page lists them",
      async () => {
        const queue = await send("GET", "/api/alerts/queue");
        if (queue.items.filter((i) => i.status === "playing").length < 2) return false;
        const texts = await list.allInnerTexts();
        return texts.length >= 2 && texts.filter((t) => t.includes("Chờ tới lượt trên overlay")).length >= 1;
      },
      45_000,
    );
    const texts = await list.allInnerTexts();
    if (texts.filter((t) => t.endsWith("Đang hiển thị")).length > 1) throw new Error(`queue reads ${JSON.stringify(texts)}`);
    await page.locator("#alerts .kv-alerts__queue").scrollIntoViewIfNeeded();
    await s.shot(page, "alert-setup-queue");
  });

  await s.step("a StreamElements tip's missing kind is named and added; kinds are added and removed by hand", async () => {
    await send("PUT", "/api/settings/connectors", { youtubeProvider: "streamelements", streamElementsWidgetUrl: WIDGET_URL });
    await openAlerts();
    const row = page.locator('#alerts [data-testid="alerts-unmatched"] li[data-source="streamelements"]');
    await row.waitFor({ timeout: STEP_TIMEOUT_MS });
    const text = await row.innerText();
    if (!text.includes("StreamElements") || !text.includes("“Donate”") || !text.includes("YouTube")) throw new Error(`named as: ${text}`);
    await page.evaluate(() => window.scrollTo(0, 0));
    await s.shot(page, "alert-setup-unmatched");
    await row.locator('[data-add-kind="youtube/donation"]').click();
    await waitFor(
      "the new kind chosen",
      async () => (await editor.getByRole("tab", { name: "Donate", exact: true }).getAttribute("aria-selected")) === "true",
    );
    await editor.getByRole("button", { name: "Lưu cài đặt thông báo" }).click();
    await waitFor("the kind saved", async () => "donation" in (await settings()).youtube.variants);
    await waitFor("the notice gone", async () => (await page.locator('#alerts [data-testid="alerts-unmatched"]').count()) === 0);

    // A kind the program keeps cannot be removed.
    await editor.getByRole("tab", { name: "Mốc hội viên", exact: true }).click();
    if ((await editor.getByRole("button", { name: "Xóa loại này" }).count()) !== 0) throw new Error("a kept kind offers removal");
    if (!(await editor.locator(".kv-alerts__kind-actions").innerText()).includes("Korvanel luôn giữ loại này cho YouTube"))
      throw new Error("no word for a kept kind");

    await editor.getByRole("tab", { name: "Gank", exact: true }).click();
    const offered = await editor.getByTestId("alert-kind-add").evaluate((sel) => [...sel.options].map((o) => o.text));
    if (!offered.includes("Hội viên mới")) throw new Error(`Gank offers ${JSON.stringify(offered)}`);
    await editor.getByTestId("alert-kind-add").selectOption({ label: "Hội viên mới" });
    await editor.getByRole("button", { name: "Thêm loại", exact: true }).click();
    await editor.getByRole("tab", { name: "Hội viên mới", exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS });
    await editor.locator(".kv-alerts__kind-actions").scrollIntoViewIfNeeded();
    await s.shot(page, "alert-setup-kind-added");
    await editor.getByRole("button", { name: "Xóa loại này" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor({ timeout: STEP_TIMEOUT_MS });
    if (!(await dialog.innerText()).includes("Hội viên mới")) throw new Error(`asked: ${await dialog.innerText()}`);
    await dialog.getByRole("button", { name: "Xóa loại này" }).click();
    await waitFor("the kind gone", async () => (await editor.getByRole("tab", { name: "Hội viên mới", exact: true }).count()) === 0);
    // Added and removed again: nothing is left to save.
    if (!(await editor.getByRole("button", { name: "Bỏ thay đổi" }).isDisabled())) throw new Error("the editor holds a change");
  });

  await s.step("an empty display template is refused in words; a pasted one over 1,000 characters is kept whole and told", async () => {
    await editor.getByRole("tab", { name: "YouTube", exact: true }).click();
    await editor.getByRole("tab", { name: "Super Chat", exact: true }).click();
    const display = editor.getByLabel("Mẫu hiển thị", { exact: true });
    const save = editor.getByRole("button", { name: "Lưu cài đặt thông báo" });
    const problems = editor.locator(".kv-alerts__problems");
    await display.fill("   ");
    await waitFor(
      "the empty template named",
      async () => (await problems.count()) > 0 && (await problems.innerText()).includes("Mẫu hiển thị (Super Chat): đang trống"),
    );
    if (!(await save.isDisabled())) throw new Error("an empty display template can be saved");
    await s.shot(page, "alert-setup-empty-template");

    const long = "Cảm ơn <donor_name> rất nhiều! ".repeat(40);
    await page.evaluate((text) => navigator.clipboard.writeText(text), long);
    await display.fill("");
    await display.focus();
    await page.keyboard.press("Control+V");
    await waitFor("the pasted text", async () => (await display.inputValue()).length === long.length);
    const count = editor.getByTestId("count-visualTemplate");
    const told = await count.innerText();
    if (
      !told.startsWith(`${[...long].length} / 1000`) ||
      !(await problems.innerText()).includes("tối đa 1000 ký tự") ||
      !(await save.isDisabled())
    ) {
      throw new Error(`told ${told}: ${await problems.innerText()}`);
    }
    await display.scrollIntoViewIfNeeded();
    await s.shot(page, "alert-setup-long-template");
    await editor.getByRole("button", { name: "Bỏ thay đổi" }).click();
  });

  await s.step("switched on and saved, the notices go and the checklist ticks its step", async () => {
    await editor.getByLabel("Bật thông báo", { exact: true }).check();
    await editor.getByRole("button", { name: "Lưu cài đặt thông báo" }).click();
    await waitFor("saved on", async () => (await settings()).enabled === true);
    // The page holds the edit as unsaved until the save's answer reaches it,
    // and would rightly ask before leaving until then.
    await waitFor("the page took the save", async () => (await editor.getByText("Đã lưu cài đặt thông báo.").count()) > 0);
    await waitFor("no notice", async () => (await page.locator('#alerts [data-testid="alerts-off"]').count()) === 0);
    await page.goto(`${program.base}/#/timer`);
    await waitFor("the step ticked", async () => (await page.locator('[data-step="alerts"]').getAttribute("data-done")) === "true");
  });

  await s.step("the media library refuses in the page's language and catches a picture over the limit before sending it", async () => {
    await openAlerts();
    const library = page.locator("#alerts .kv-alerts__library");
    const uploads = [];
    page.on("request", (r) => r.method() === "POST" && r.url().endsWith("/api/alerts/media") && uploads.push(r.url()));
    for (const [language, notPicture, tooLarge, overByOne] of [
      ["vi", "Chỉ nhận ảnh PNG, JPG, GIF hoặc WebP.", "Ảnh quá lớn (21 MB): tối đa 20 MB.", "Ảnh quá lớn (20.971.521 byte): tối đa 20 MB."],
      [
        "en",
        "Only PNG, JPG, GIF or WebP pictures are taken.",
        "The picture is too large (21 MB): at most 20 MB.",
        "The picture is too large (20,971,521 bytes): at most 20 MB.",
      ],
    ]) {
      if (language === "en") await chooseLanguage(page, "en");
      const nameBox = library.locator(".kv-alerts__upload input:not([type=file])").first();
      const refusal = library.getByRole("alert");
      await nameBox.fill("ghi chú");
      await library
        .locator("input[type=file]")
        .setInputFiles({ name: "ghi-chu.png", mimeType: "image/png", buffer: Buffer.from("not a picture") });
      await library.locator(".kv-alerts__upload button[type=submit]").click();
      await waitFor(`the refusal (${language})`, async () => (await refusal.count()) > 0 && (await refusal.innerText()) === notPicture);
      const sent = uploads.length;
      await library.locator("input[type=file]").setInputFiles(huge);
      await library.locator(".kv-alerts__upload button[type=submit]").click();
      await waitFor(`the size refusal (${language})`, async () => (await refusal.count()) > 0 && (await refusal.innerText()) === tooLarge);
      await library.locator("input[type=file]").setInputFiles(byteOver);
      await library.locator(".kv-alerts__upload button[type=submit]").click();
      await waitFor(`a byte over (${language})`, async () => (await refusal.count()) > 0 && (await refusal.innerText()) === overByOne);
      if (uploads.length !== sent) throw new Error("the picture over the limit was sent");
      await library.scrollIntoViewIfNeeded();
      await s.shot(page, `alert-setup-library-refused-${language}`);
      if (language === "en") await chooseLanguage(page, "vi");
    }
  });

  await s.step("a damaged picture dropped into the stickers folder is shown greyed with its reason, and never offered", async () => {
    // A real picture cut short, as a copy that stopped early leaves it.
    const whole = discPng([90, 90, 200]);
    writeFileSync(join(program.root, "media", "stickers", "cut.png"), whole.subarray(0, Math.floor(whole.length / 2)));
    // The streamer's own rescan, as after dropping a file into the folder.
    await openAlerts();
    await page.locator("#alerts .kv-alerts__library").getByRole("button", { name: "Quét lại thư mục", exact: true }).click();
    const item = page.locator('#alerts .kv-alerts__media li[data-unusable^="folder:image:"]');
    for (const [language, reason] of [
      ["vi", "Không dùng được: Ảnh bị hỏng hoặc không trọn vẹn; hãy xuất lại ảnh."],
      ["en", "Unusable: The picture is damaged or incomplete; export it again."],
    ]) {
      if (language === "en") await chooseLanguage(page, "en");
      // The language switch keeps the library the rescan read.
      await waitFor(
        `the unusable file (${language})`,
        async () => (await item.count()) === 1 && (await item.innerText()).includes(reason),
        20_000,
      );
      if (!(await item.innerText()).includes("cut.png")) throw new Error(`listed as ${await item.innerText()}`);
      const look = await item.evaluate((el) => ({ opacity: getComputedStyle(el).opacity, filter: getComputedStyle(el).filter }));
      if (Number(look.opacity) > 0.7 || !look.filter.includes("grayscale")) throw new Error(`not greyed: ${JSON.stringify(look)}`);
      const offered = await page.locator("#alerts option").evaluateAll((options) => options.map((o) => o.textContent ?? ""));
      if (offered.some((text) => text.includes("cut.png"))) throw new Error("the unusable file is offered as a choice");
      await item.scrollIntoViewIfNeeded();
      await s.shot(page, `alert-setup-library-unusable-${language}`);
      if (language === "en") await chooseLanguage(page, "vi");
    }
  });

  await s.step("a rescan heard while the library is being read stays shown, on a language switch and on a reload", async () => {
    const item = page.locator('#alerts .kv-alerts__media li[data-unusable^="folder:image:"]');
    // A slow answer: the library as it was when asked, handed over later.
    let asked = () => undefined;
    const slow = async (route) => {
      if (route.request().method() !== "GET") return route.continue();
      const response = await route.fetch();
      asked();
      await sleep(1_500);
      return route.fulfill({ response });
    };
    await page.route("**/api/alerts/media", slow);
    const dropAndRescan = async (name, count) => {
      const whole = discPng([200, 90, 20 * count]);
      writeFileSync(join(program.root, "media", "stickers", name), whole.subarray(0, Math.floor(whole.length / 2)));
      // Another window's rescan, answered while this page's read is on its way.
      await send("POST", "/api/alerts/media/refresh");
      await waitFor(`${count} unusable files`, async () => (await item.count()) === count, 10_000);
      // Past the slow answer and the folder's next watch period.
      await sleep(2_500);
      if ((await item.count()) !== count) throw new Error(`the library went back to ${await item.count()} unusable file(s)`);
    };
    await chooseLanguage(page, "en");
    await sleep(300);
    await dropAndRescan("cut-again.png", 2);
    await chooseLanguage(page, "vi");
    const socket = page.waitForEvent("websocket");
    const read = new Promise((resolve) => {
      asked = resolve;
    });
    await page.reload();
    const opened = await socket;
    await Promise.all([opened.waitForEvent("framereceived"), read]);
    await dropAndRescan("cut-third.png", 3);
    await page.unroute("**/api/alerts/media", slow);
  });

  await s.step("deleting a medium in use asks first, and a draft still naming it is refused in Vietnamese words", async () => {
    const library = page.locator("#alerts .kv-alerts__library");
    await library.locator(".kv-alerts__upload input:not([type=file])").first().fill("Mèo đỏ");
    await library.locator("input[type=file]").setInputFiles({ name: "meo.png", mimeType: "image/png", buffer: discPng([220, 40, 60]) });
    await library.locator(".kv-alerts__upload button[type=submit]").click();
    const item = library.locator("li", { hasText: "Mèo đỏ" });
    await item.waitFor({ timeout: STEP_TIMEOUT_MS });
    const pictures = editor.getByRole("list", { name: "Hình", exact: true });
    await editor.getByRole("tab", { name: "Super Chat", exact: true }).click();
    await pictures.getByRole("button", { name: /^Mèo đỏ/ }).click();
    await editor.getByRole("button", { name: "Lưu cài đặt thông báo" }).click();
    const id = await item.getAttribute("data-asset");
    await waitFor("the picture saved", async () => (await settings()).youtube.variants.super_chat.mediaAssetId === id);

    const dialog = page.getByRole("dialog");
    await item.getByRole("button", { name: "Xóa" }).click();
    await dialog.waitFor({ timeout: STEP_TIMEOUT_MS });
    const asked = await dialog.innerText();
    if (!asked.includes("Mèo đỏ") || !asked.includes("1 loại thông báo")) throw new Error(`asked: ${asked}`);
    await s.shot(page, "alert-setup-delete-asks");
    await dialog.getByRole("button", { name: "Hủy" }).click();
    await sleep(300);
    if ((await send("GET", "/api/alerts/media")).assets.length !== 1) throw new Error("deleted although cancelled");

    // The draft names the picture for another kind, then the picture goes:
    // the question counts the draft's kind and names both, the unsaved apart.
    await editor.getByRole("tab", { name: "Tặng gói hội viên", exact: true }).click();
    await pictures.getByRole("button", { name: /^Mèo đỏ/ }).click();
    await item.getByRole("button", { name: "Xóa" }).click();
    await dialog.waitFor({ timeout: STEP_TIMEOUT_MS });
    const draftAsked = await dialog.innerText();
    for (const words of [
      "2 loại thông báo",
      "YouTube · Super Chat, YouTube · Tặng gói hội viên (trong thay đổi chưa lưu)",
      "Thay đổi chưa lưu vẫn dùng nó ở YouTube · Tặng gói hội viên, YouTube · Super Chat: hãy chọn ảnh hoặc âm thanh khác ở đó trước khi lưu.",
    ]) {
      if (!draftAsked.includes(words)) throw new Error(`asked: ${draftAsked}`);
    }
    await s.shot(page, "alert-setup-delete-asks-draft");
    await dialog.getByRole("button", { name: "Xóa" }).click();
    await waitFor("the picture gone", async () => (await send("GET", "/api/alerts/media")).assets.length === 0);
    if ((await settings()).youtube.variants.super_chat.mediaAssetId !== null) throw new Error("the saved kind kept the deleted picture");
    // The deletion saved the settings without the picture, so the held draft
    // is older than the program's copy: the save asks before it goes over it.
    await editor.getByTestId("newer-copy").waitFor({ timeout: STEP_TIMEOUT_MS });
    await editor.getByRole("button", { name: "Lưu cài đặt thông báo" }).click();
    await dialog.getByRole("button", { name: "Lưu đè" }).click();
    const refusal = page.locator("#alerts .kv-alerts__aside").getByRole("alert");
    await waitFor("the refusal", async () => (await refusal.count()) > 0);
    // The refusal names the kind that still names the picture, in the page's language.
    for (const [language, sentence] of [
      ["vi", "Ảnh hoặc âm thanh của YouTube · Tặng gói hội viên, YouTube · Super Chat đã bị xóa hoặc không còn. Hãy chọn lại rồi lưu."],
      ["en", "The picture or sound of YouTube · Gifted memberships, YouTube · Super Chat was deleted or is gone. Choose another and save."],
    ]) {
      if (language === "en") {
        await chooseLanguage(page, "en");
        await editor.getByRole("button", { name: "Save alert settings" }).click();
        await dialog.getByRole("button", { name: "Save over it" }).click();
      }
      const shown = async () => ((await refusal.count()) > 0 ? await refusal.innerText() : "");
      await waitFor(`the refusal (${language})`, async () => (await shown()) === sentence || Promise.reject(new Error(await shown())));
      await refusal.scrollIntoViewIfNeeded();
      await s.shot(page, `alert-setup-refused-names-kind-${language}`);
    }
    await chooseLanguage(page, "vi");
    await editor.getByRole("button", { name: "Bỏ thay đổi", exact: true }).click();
  });

  await s.step("the emote wall's picture picker catches a picture over the limit in both languages", async () => {
    await page.goto(`${program.base}/#/emote-wall`);
    const panel = page.getByTestId("emote-wall-panel");
    await panel.waitFor({ timeout: 20_000 });
    await panel.getByRole("button", { name: "Thêm luật", exact: true }).click();
    await panel.getByLabel("Nội dung hiển thị", { exact: true }).selectOption({ label: "Ảnh trong thư viện media" });
    for (const [language, sentence] of [
      ["vi", "Ảnh quá lớn (21 MB): tối đa 20 MB."],
      ["en", "The picture is too large (21 MB): at most 20 MB."],
    ]) {
      if (language === "en") await chooseLanguage(page, "en");
      await panel.locator('input[type="file"][accept^="image"]').setInputFiles(huge);
      const refusal = panel.getByRole("alert").filter({ hasText: sentence });
      await waitFor(`the refusal (${language})`, async () => (await refusal.count()) === 1);
      await refusal.scrollIntoViewIfNeeded();
      await s.shot(page, `alert-setup-emote-wall-too-large-${language}`);
    }
    await chooseLanguage(page, "vi");
  });
}
