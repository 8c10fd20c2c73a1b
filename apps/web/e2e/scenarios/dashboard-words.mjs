// The dashboard's words where the throwing sticker, the donation music and
// the emote wall refuse or warn, in both languages: the throw library and
// the command picker name the samples alike; the throwing page's switch and
// its test throw speak the page's language; each number box of the chat
// commands is refused under its own label, and a command's count of 256 gets
// the bounds sentence 13 gets; an amount box says when it cannot read an
// amount and how to write one; a music tier is named as its row is; and the
// notice of a newer copy on the two cards that refuse a stale save says so,
// which is what the save then does.

import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { sender } from "../every-layer.mjs";
import { chooseLanguage, expectOnlyWords } from "../screen-words.mjs";

const WORDS = {
  vi: {
    samples: ["Bóng", "Ống", "Bom đồ chơi", "Ngôi sao"],
    enabled: "Bật ném sticker",
    save: "Lưu cài đặt",
    sharedCooldown: ["Nghỉ chung (giây)", "Hãy nhập số: Nghỉ chung (giây)."],
    viewerCooldown: ["Nghỉ mỗi người (giây)", "Hãy nhập số: Nghỉ mỗi người (giây)."],
    objects: "Số vật",
    commandBounds: "Kiểm tra kích thước 4–30%, số vật 1–12, màu và thời gian nghỉ 0–600 giây.",
    price: ["Giá mỗi vật (VND)", "Giá mỗi vật (VND): Korvanel không đọc được số tiền “50k”. Hãy viết số nguyên bằng chữ số, ví dụ 50000."],
    testOff: "Bật ném sticker rồi lưu cài đặt trước khi ném thử.",
    commandOff: "Chưa sẵn sàng. Lưu lệnh, bật tính năng, kết nối avatar/OBS rồi kết thúc căn điểm.",
    newer:
      "Thiết lập này vừa được đổi ở nơi khác (cửa sổ khác hoặc một bản khôi phục). Thay đổi chưa lưu của bạn vẫn còn trên trang nhưng không lưu được: khi bấm lưu, Korvanel từ chối và thẻ này tải bản mới, bỏ thay đổi của bạn. Hãy ghi lại thay đổi, tải bản mới rồi làm lại.",
    tier: "Mức 1",
    threshold: "Từ (VND)",
    tierRefusals: {
      "50k": "Mức 1 – Từ (VND): Korvanel không đọc được số tiền “50k”. Hãy viết bằng chữ số, ví dụ 50000 hoặc 50000.5.",
      "50.000,5": "Mức 1 – Từ (VND): Korvanel không đọc được số tiền “50.000,5”. Hãy viết bằng chữ số, ví dụ 50000 hoặc 50000.5.",
    },
    emoteWallOn: "Bật emote wall",
    emoteWallSave: "Lưu emote wall",
    emoteWallReloaded: "Thiết lập đã đổi ở tab khác; đã tải lại bản mới nhất.",
  },
  en: {
    samples: ["Ball", "Pipe", "Toy bomb", "Star"],
    enabled: "Turn the throwing sticker on",
    save: "Save settings",
    sharedCooldown: ["Shared cooldown (seconds)", "Enter a number: Shared cooldown (seconds)."],
    viewerCooldown: ["Per-viewer cooldown (seconds)", "Enter a number: Per-viewer cooldown (seconds)."],
    objects: "Objects",
    commandBounds: "Check each command: size 4–30%, objects 1–12, its colour and a cooldown of 0–600 seconds.",
    price: [
      "Price per object (VND)",
      "Price per object (VND): Korvanel cannot read “50k” as an amount. Write a whole number in digits, for example 50000.",
    ],
    testOff: "Turn the throwing sticker on and save the settings before a test throw.",
    commandOff: "Not ready yet. Save the commands, turn the feature on, connect the avatar or OBS, then finish calibrating.",
    newer:
      "These settings were just changed elsewhere (another window or a restore). Your unsaved changes are still on the page but cannot be saved: a save is refused and this card loads the newer copy, dropping your changes. Note them down, load the newer copy and make them again.",
    tier: "Tier 1",
    threshold: "From (VND)",
    tierRefusals: {
      "50k": "Tier 1 – From (VND): Korvanel cannot read “50k” as an amount. Write it in digits, for example 50000 or 50000.5.",
      "50.000,5": "Tier 1 – From (VND): Korvanel cannot read “50.000,5” as an amount. Write it in digits, for example 50000 or 50000.5.",
    },
    emoteWallOn: "Emote wall on",
    emoteWallSave: "Save emote wall",
    emoteWallReloaded: "The settings changed in another tab; the newest were loaded.",
  },
};
const LANGUAGES = ["vi", "en"];

export default async function run(s) {
  let program;
  let browser;
  let page;
  let send;
  const stored = () => fetch(`${program.url}/api/throwing-sticker`).then((r) => r.json());
  const throwing = () => page.locator("#throwing-sticker");
  /** Waits until an alert of `scope` reads `sentence` exactly, drawn in another colour than the form's words. */
  const refusedWith = async (scope, sentence) => {
    await waitFor(`the refusal "${sentence}"`, async () => (await scope.getByRole("alert").allInnerTexts()).includes(sentence));
    const alert = scope.getByRole("alert").filter({ hasText: sentence }).first();
    const [own, around] = await alert.evaluate((el) => [
      getComputedStyle(el).color,
      getComputedStyle(el.closest("form") ?? document.body).color,
    ]);
    if (own === around) throw new Error(`the refusal is drawn like the form's words (${own})`);
  };
  /** The newer-copy notice stands out from its card: a box of its own colour. */
  const standsOut = async (notice) => {
    const [own, card] = await notice.evaluate((el) => [
      getComputedStyle(el).backgroundColor,
      getComputedStyle(el.closest(".kv-card") ?? document.body).backgroundColor,
    ]);
    if (own === card || own === "rgba(0, 0, 0, 0)") throw new Error(`the notice does not stand out (${own} on ${card})`);
  };
  const inLanguage = async (language, body) => {
    if (language === "en") await chooseLanguage(page, "en");
    try {
      await body(WORDS[language]);
    } finally {
      if (language === "en") await chooseLanguage(page, "vi");
    }
  };

  await s.step("program and browser on a fresh root", async () => {
    program = await s.startProgram();
    send = sender(program);
    browser = await s.launchBrowser();
    page = await browser.newPage();
    // The sticky header would cover the boxes in the pictures.
    page.on("load", () => void page.addStyleTag({ content: ".kv-top { position: static !important; }" }).catch(() => undefined));
  });

  for (const language of LANGUAGES) {
    await s.step(
      `the throw library and the command picker name the samples alike; the switch is in the page's words (${language})`,
      async () => {
        await page.goto(`${program.base}/#/throwing-sticker`);
        await page.getByTestId("throwing-asset-list").waitFor({ timeout: STEP_TIMEOUT_MS });
        await inLanguage(language, async (w) => {
          const library = page.getByTestId("throwing-asset-list");
          const names = () => library.locator(".kv-throwing-assets__name").allInnerTexts();
          await waitFor(
            "the library in the page's language",
            async () => JSON.stringify(await names()) === JSON.stringify(w.samples),
          ).catch(async (e) => {
            throw new Error(`${e.message}: the library names ${await names()}`);
          });
          // The picker offers the picture first, as a new command throws it, then the 3D samples.
          const picker = page.getByTestId("throwing-command").first().locator("select").first();
          const options = await picker.locator("option").allInnerTexts();
          const offered = [w.samples[3], ...w.samples.slice(0, 3)];
          if (JSON.stringify(options.slice(0, 4)) !== JSON.stringify(offered)) throw new Error(`the picker names ${options}`);
          await throwing().getByLabel(w.enabled, { exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS });
          const text = await throwing().innerText();
          if (text.includes("Bật Throwing Sticker") || text.includes("Turn Throwing Sticker"))
            throw new Error("the switch mixes the product's name in");
          await expectOnlyWords(throwing().locator("form"), language, "the throwing sticker's settings");
          await page.getByTestId("throwing-asset-list").scrollIntoViewIfNeeded();
          await s.shot(page, `dashboard-words-throw-library-${language}`);
          await page.getByTestId("throwing-command").first().scrollIntoViewIfNeeded();
          await s.shot(page, `dashboard-words-throw-picker-${language}`);
        });
      },
    );
  }

  for (const language of LANGUAGES) {
    await s.step(`each chat number box is refused under its own label, 256 objects as 13 are (${language})`, async () => {
      await inLanguage(language, async (w) => {
        const form = throwing().locator("form");
        const save = () => form.getByRole("button", { name: w.save, exact: true }).click();
        const before = (await stored()).revision;
        for (const [label, sentence] of [w.sharedCooldown, w.viewerCooldown]) {
          const box = form.getByLabel(label, { exact: true });
          await box.fill("x");
          await save();
          await refusedWith(form, sentence);
          await box.fill("0");
        }
        const objects = page.getByTestId("throwing-command").first().getByLabel(w.objects, { exact: true });
        for (const count of ["13", "256"]) {
          await objects.fill(count);
          await save();
          await refusedWith(form, w.commandBounds);
          // The whole form: the box near its top, the refusal under the save button.
          if (count === "256") await form.screenshot({ path: `${s.shotDir}/dashboard-words-throw-count-256-${language}.png` });
        }
        await objects.fill("1");
        const price = form.getByLabel(w.price[0], { exact: true });
        await price.fill("50k");
        await save();
        await refusedWith(form, w.price[1]);
        await price.scrollIntoViewIfNeeded();
        await s.shot(page, `dashboard-words-throw-price-${language}`);
        await price.fill("1000");
        if ((await stored()).revision !== before) throw new Error("a refused save was stored");
        // The feature is off in the saved settings: the test throw says to turn it on.
        await form.getByTestId("throwing-test").click();
        await refusedWith(form, w.testOff);
        // A chat command tried while the feature is off: the program's refusal in the page's words.
        await page.getByTestId("throwing-command-try").first().click();
        await refusedWith(form, w.commandOff);
        await form.getByRole("alert").filter({ hasText: w.commandOff }).first().scrollIntoViewIfNeeded();
        await s.shot(page, `dashboard-words-command-off-${language}`);
        await expectOnlyWords(form, language, "the refused command try");
      });
    });
  }

  for (const language of LANGUAGES) {
    await s.step(
      `the throwing card's newer-copy notice says the save is refused and the card reloads, and it is so (${language})`,
      async () => {
        const w = WORDS[language];
        const second = await browser.newPage();
        await second.goto(`${program.base}/#/throwing-sticker`);
        await second.getByTestId("throwing-count").waitFor({ timeout: STEP_TIMEOUT_MS });
        // The language is chosen before the edit: a switch reloads this card's form.
        if (language === "en") await chooseLanguage(second, "en");
        await second.locator("#throwing-sticker").getByLabel(w.enabled, { exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS });
        await second.getByTestId("throwing-count").fill("5");
        // Another window saves first.
        const status = await stored();
        const count = language === "vi" ? 3 : 4;
        await send("PUT", "/api/throwing-sticker", { settings: { ...status.settings, count }, revision: status.revision });
        const notice = second.locator("#throwing-sticker").getByTestId("newer-copy");
        await waitFor(`the notice (${language})`, async () => (await notice.locator("p").innerText()) === w.newer);
        await standsOut(notice);
        await s.shot(second, `dashboard-words-throw-newer-${language}`);
        await second.getByTestId("throwing-save").click();
        await waitFor(
          "the newer copy in the form",
          async () => (await second.getByTestId("throwing-count").inputValue()) === String(count),
        );
        if ((await stored()).settings.count !== count) throw new Error("the stale save went through");
        await expectOnlyWords(second.locator("#throwing-sticker form"), language, "the refused save");
        if (language === "en") await chooseLanguage(second, "vi");
        await second.close();
      },
    );
  }

  await s.step("the emote wall's newer-copy notice says the save is refused and the card reloads, and it is so", async () => {
    await page.goto(`${program.base}/#/emote-wall`);
    const panel = page.getByTestId("emote-wall-panel");
    await panel.waitFor({ timeout: 20_000 });
    await panel.getByLabel(WORDS.vi.emoteWallOn, { exact: true }).check();
    const view = await fetch(`${program.base}/api/emote-wall`).then((r) => r.json());
    await send("PUT", "/api/emote-wall", { revision: view.revision, settings: { ...view.settings, maxActive: 120 } });
    const notice = panel.getByTestId("newer-copy");
    // The card reads the program's copy every five seconds.
    await notice.waitFor({ timeout: 20_000 });
    for (const language of LANGUAGES) {
      if (language === "en") await chooseLanguage(page, "en");
      await waitFor(`the notice (${language})`, async () => (await notice.locator("p").innerText()) === WORDS[language].newer);
      await standsOut(notice);
      await notice.scrollIntoViewIfNeeded();
      await s.shot(page, `dashboard-words-emote-wall-newer-${language}`);
    }
    await panel.getByRole("button", { name: WORDS.en.emoteWallSave, exact: true }).click();
    await waitFor("the reload", async () => (await panel.getByRole("status").allInnerTexts()).includes(WORDS.en.emoteWallReloaded));
    if (await panel.getByLabel(WORDS.en.emoteWallOn, { exact: true }).isChecked()) throw new Error("the edit was kept over the newer copy");
    const after = await fetch(`${program.base}/api/emote-wall`).then((r) => r.json());
    if (after.settings.enabled || after.settings.maxActive !== 120) throw new Error(`stored ${JSON.stringify(after.settings)}`);
    await chooseLanguage(page, "vi");
  });

  for (const language of LANGUAGES) {
    await s.step(`a music tier's amount box names the tier as its row does and says how to write an amount (${language})`, async () => {
      await page.goto(`${program.base}/#/music`);
      const card = page.getByTestId("music-settings-panel");
      await card.getByTestId("music-enabled").waitFor({ timeout: STEP_TIMEOUT_MS });
      await inLanguage(language, async (w) => {
        const tier = card.getByTestId("music-tier").first();
        const name = tier.locator(".kv-music-tier__name");
        await waitFor("the tier's name", async () => (await name.innerText()) === w.tier);
        // The name heads its row: on the line of the row's boxes, left of them.
        const [named, idBox] = await Promise.all([name.boundingBox(), tier.locator("input").first().boundingBox()]);
        if (!(named.x + named.width <= idBox.x && named.y < idBox.y + idBox.height && idBox.y < named.y + named.height + 24))
          throw new Error(`the tier's name sits at ${JSON.stringify(named)}, its first box at ${JSON.stringify(idBox)}`);
        const box = tier.getByLabel(w.threshold, { exact: true });
        const notice = card.getByTestId("music-settings-notice");
        for (const [typed, sentence] of Object.entries(w.tierRefusals)) {
          await box.fill(typed);
          await card.getByTestId("music-save").click();
          await waitFor(`the refusal of ${typed}`, async () => (await notice.count()) > 0 && (await notice.innerText()) === sentence);
        }
        if ((await tier.innerText()).includes("(base)")) throw new Error("the tier is named by its id");
        await card.screenshot({ path: `${s.shotDir}/dashboard-words-music-tier-${language}.png` });
        await box.fill("20000");
      });
    });
  }
}
