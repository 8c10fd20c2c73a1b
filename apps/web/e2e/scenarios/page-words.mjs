// The dashboard says every check and every refusal in its own words, in the
// page's language, and keeps saying it in the language switched to. A press
// on a form that is not ready is never stopped by the browser's bubble: the
// manual donation's amount and currency, the timer rule's amount, a
// membership price (empty, or pasted past its digits), an alert's number and
// the support e-mail each say why beside their box, the button greyed with
// why, nothing sent. Refusals left on screen (a spin of a wheel that is off,
// a leaderboard the program refuses, a test throw while throwing is off, a
// sound over the library's size), and a notice of a save, are worded again
// after a language switch. The support form says why its send is greyed,
// counts the characters, and keeps a paste over its bound whole.

import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { sender } from "../every-layer.mjs";
import { chooseLanguage, expectOnlyWords, watchedPage } from "../screen-words.mjs";

const WORDS = {
  vi: {
    blocked: "Chưa lưu được: sửa các ô báo đỏ trước.",
    sendBlocked: "Chưa gửi được: sửa ô báo đỏ trước.",
    manual: { heading: "Thêm donate thủ công", amount: "Số tiền", currency: "Loại tiền", submit: "Thêm donate" },
    amountMissing: "Số tiền: hãy nhập một số lớn hơn 0.",
    currencyBad: "Loại tiền phải là mã 3 chữ cái, ví dụ VND hoặc USD.",
    rule: { heading: "Quy tắc cộng giờ", amount: "VND mỗi đơn vị", save: "Lưu quy tắc" },
    ruleAmountMissing: "VND mỗi đơn vị: hãy nhập một số lớn hơn 0.",
    price: { level: "Tên gói", price: "Giá (VND)", save: "Lưu giá" },
    levelMissing: "Tên gói: không được để trống.",
    priceMissing: "Giá (VND): hãy nhập một số lớn hơn 0.",
    priceDigits: "Giá (VND): có quá nhiều chữ số (tối đa 30).",
    alertSeconds: "Thời gian hiển thị (giây)",
    alertRange: "Hãy nhập số nguyên từ 2 đến 60.",
    support: { region: "Hỗ trợ và báo lỗi", message: "Nội dung", email: "Email liên hệ", send: "Gửi báo cáo" },
    emailBad: "Email liên hệ cần có dấu @, ví dụ ten@example.com. Để trống nếu không muốn để lại email.",
    short: "Nội dung còn ngắn: cần ít nhất 10 ký tự.",
    long: "Nội dung dài quá 4.000 ký tự: hãy rút gọn trước khi gửi, Korvanel không tự cắt bớt.",
    count: (n) => `${n.toLocaleString("vi-VN")} / 4.000 ký tự`,
    wheelOff: "Vòng quay hoặc cả tính năng vòng quay đang tắt, hoặc vòng quay chưa có phần thưởng nào.",
    titleBad: "Tiêu đề bảng xếp hạng phải có 1–80 ký tự.",
    throwOff: "Bật ném sticker rồi lưu cài đặt trước khi ném thử.",
    soundTooLarge: /^Âm thanh quá lớn \(\d[^)]* MB\): tối đa \d[\d,.]* MB\.$/,
  },
  en: {
    blocked: "Cannot save yet: fix the boxes marked in red first.",
    sendBlocked: "Cannot send yet: fix the box marked in red first.",
    manual: { heading: "Add a manual donation", amount: "Amount", currency: "Currency", submit: "Add donation" },
    amountMissing: "Amount: enter a number above 0.",
    currencyBad: "The currency must be a 3-letter code such as VND or USD.",
    rule: { heading: "Timer rules", amount: "VND per unit", save: "Save rules" },
    ruleAmountMissing: "VND per unit: enter a number above 0.",
    price: { level: "Level name", price: "Price (VND)", save: "Save price" },
    levelMissing: "Level name: must not be empty.",
    priceMissing: "Price (VND): enter a number above 0.",
    priceDigits: "Price (VND): too many digits (at most 30).",
    alertSeconds: "Display time (seconds)",
    alertRange: "Enter a whole number from 2 to 60.",
    support: { region: "Support and bug reports", message: "Message", email: "Contact e-mail", send: "Send report" },
    emailBad: "The contact e-mail needs an @, for example name@example.com. Leave it empty to give none.",
    short: "The message is too short: it needs at least 10 characters.",
    long: "The message is longer than 4,000 characters: shorten it before sending, Korvanel does not cut it.",
    count: (n) => `${n.toLocaleString("en-US")} / 4,000 characters`,
    wheelOff: "The wheel or the whole spin wheel is off, or the wheel has no prizes yet.",
    titleBad: "The leaderboard title must have 1–80 characters.",
    throwOff: "Turn the throwing sticker on and save the settings before a test throw.",
    soundTooLarge: /^The sound is too large \(\d[^)]* MB\): at most \d[\d,.]* MB\.$/,
  },
};

const SAID = '[data-testid="field-problem"], [data-testid="vnd-reads"], [data-testid="number-problem"]';

export default async function run(s) {
  let program;
  let page;
  let send;
  const sent = [];

  await s.step("program with a wheel that is off, and a browser", async () => {
    program = await s.startProgram();
    send = sender(program);
    page = await watchedPage(s, send, sent);
    await page.goto(`${program.base}/#/timer`);
  });

  const open = async (hash) => {
    if (!page.url().endsWith(hash)) await page.goto(`${program.base}/${hash}`);
  };
  const card = (name) => page.getByRole("region", { name, exact: true });

  /** The sentence said beside `box`: inside the box's own field, level with it or just under it. */
  const saidBeside = async (box, sentence, where) => {
    const field = box.locator("xpath=ancestor::div[contains(concat(' ', @class, ' '), ' kv-field ')][1]");
    const said = field.locator(SAID).first();
    await waitFor(`${where}: “${sentence}”`, async () => (await said.innerText().catch(() => "")) === sentence);
    const [boxAt, saidAt] = [await box.boundingBox(), await said.boundingBox()];
    if (!boxAt || !saidAt || saidAt.y > boxAt.y + boxAt.height + 40 || saidAt.y + saidAt.height < boxAt.y)
      throw new Error(`${where}: the sentence does not stand by its box: ${JSON.stringify({ boxAt, saidAt })}`);
  };
  const greyed = async (button, blocked, words, where) => {
    if (!(await button.isDisabled())) throw new Error(`${where}: the button stays pressable`);
    const why = blocked.getByTestId("save-blocked");
    const text = await why.innerText().catch(() => "");
    if (text !== words) throw new Error(`${where}: the greyed button says “${text}”, not “${words}”`);
  };

  for (const language of ["vi", "en"]) {
    const w = WORDS[language];
    await s.step(`every check is the page's own sentence beside its box, never the browser's bubble (${language})`, async () => {
      await open("#/timer");
      if (language === "en") await chooseLanguage(page, "en");
      const before = sent.length;

      // The manual donation: an empty amount, pressed.
      const manual = card(w.manual.heading);
      await manual.waitFor({ timeout: STEP_TIMEOUT_MS });
      const amount = manual.getByLabel(w.manual.amount, { exact: true });
      const submit = manual.getByRole("button", { name: w.manual.submit, exact: true });
      await submit.click();
      await saidBeside(amount, w.amountMissing, `manual amount (${language})`);
      await greyed(submit, manual, w.blocked, `manual donation (${language})`);
      // A currency that is no code: said beside its box.
      const currency = manual.getByLabel(w.manual.currency, { exact: true });
      await currency.fill("US1");
      await saidBeside(currency, w.currencyBad, `manual currency (${language})`);
      await manual.scrollIntoViewIfNeeded();
      await s.shot(manual, `page-words-manual-${language}`);
      await currency.fill("VND");

      // The timer rule's amount, emptied.
      const rule = card(w.rule.heading);
      const ruleAmount = rule.getByLabel(w.rule.amount, { exact: true });
      const was = await ruleAmount.inputValue();
      await ruleAmount.fill("");
      await saidBeside(ruleAmount, w.ruleAmountMissing, `timer rule amount (${language})`);
      await greyed(rule.getByRole("button", { name: w.rule.save, exact: true }), rule, w.blocked, `timer rule (${language})`);
      await ruleAmount.press("Enter");
      await rule.scrollIntoViewIfNeeded();
      await s.shot(rule, `page-words-rule-${language}`);
      await ruleAmount.fill(was);

      // A membership price, pressed with nothing typed.
      const priceSave = page.getByRole("button", { name: w.price.save, exact: true });
      const priceForm = priceSave.locator("xpath=ancestor::form[1]");
      await priceSave.click();
      await saidBeside(priceForm.getByLabel(w.price.level, { exact: true }), w.levelMissing, `membership level (${language})`);
      await saidBeside(priceForm.getByLabel(w.price.price, { exact: true }), w.priceMissing, `membership price (${language})`);
      await greyed(priceSave, priceForm, w.blocked, `membership price (${language})`);
      // A price pasted past what the route takes is kept whole, and refused for its length.
      const priceBox = priceForm.getByLabel(w.price.price, { exact: true });
      await priceBox.fill("1".repeat(31));
      const kept = (await priceBox.inputValue()).length;
      if (kept !== 31) throw new Error(`membership price (${language}): the box kept ${kept} of 31 digits`);
      await saidBeside(priceBox, w.priceDigits, `membership price digits (${language})`);
      await greyed(priceSave, priceForm, w.blocked, `membership price digits (${language})`);
      // Drawn as a refusal: the colour of the level name's refusal beside it, not the box's "saves as" green.
      const colourOf = (locator) => locator.evaluate((el) => getComputedStyle(el).color);
      const [digitsColour, refusalColour] = [
        await colourOf(priceForm.getByTestId("vnd-reads")),
        await colourOf(priceForm.getByTestId("field-problem").first()),
      ];
      if (digitsColour !== refusalColour)
        throw new Error(`membership price digits (${language}): drawn in ${digitsColour}, a refusal in ${refusalColour}`);
      await expectOnlyWords(priceForm, language, "membership price with too many digits");
      await priceForm.scrollIntoViewIfNeeded();
      await s.shot(priceForm, `page-words-price-digits-${language}`);
      await priceBox.fill("");

      // An alert's number past its bounds.
      await open("#/alerts");
      const seconds = page.getByLabel(w.alertSeconds, { exact: true });
      await seconds.waitFor({ timeout: STEP_TIMEOUT_MS });
      const shown = await seconds.inputValue();
      await seconds.fill("999");
      await saidBeside(seconds, w.alertRange, `alert display time (${language})`);
      await seconds.press("Enter");
      await seconds.fill(shown);

      // The support e-mail, not an address.
      await open("#/system");
      const support = card(w.support.region);
      const email = support.getByLabel(w.support.email);
      await email.waitFor({ timeout: STEP_TIMEOUT_MS });
      await support.getByLabel(w.support.message).fill("Bộ đếm dừng giữa chừng khi có donate");
      await email.fill("abc");
      await saidBeside(email, w.emailBad, `support e-mail (${language})`);
      await greyed(support.getByRole("button", { name: w.support.send, exact: true }), support, w.sendBlocked, `support (${language})`);
      await email.press("Enter");
      await expectOnlyWords(support, language, "support card with a refused e-mail");
      await email.fill("");
      await support.getByLabel(w.support.message).fill("");

      const invalid = await page.evaluate(() => window.__invalid.length);
      if (invalid !== 0) throw new Error(`the browser's own check ran ${invalid} times (${language})`);
      if (sent.length !== before) throw new Error(`a form not ready sent ${sent.slice(before).join(", ")} (${language})`);
      if (language === "en") await chooseLanguage(page, "vi");
    });
  }

  /** Raises a refusal in Vietnamese, then reads it again in English and back. */
  const reworded = async (where, at, raise, words) => {
    await raise();
    const alert = at().getByRole("alert");
    const says = (w) => (w instanceof RegExp ? (text) => w.test(text) : (text) => text === w);
    await waitFor(`${where} in Vietnamese`, async () => (await alert.allInnerTexts()).some(says(words.vi)));
    await chooseLanguage(page, "en");
    await waitFor(`${where} again in English`, async () => (await alert.allInnerTexts()).some(says(words.en))).catch(async (e) => {
      throw new Error(`${e.message}; on screen: ${JSON.stringify(await alert.allInnerTexts())}`);
    });
    await at().scrollIntoViewIfNeeded();
    await s.shot(at(), `page-words-refusal-${where.replace(/\W+/g, "-")}-en`);
    await chooseLanguage(page, "vi");
    await waitFor(`${where} back in Vietnamese`, async () => (await alert.allInnerTexts()).some(says(words.vi)));
  };
  const both = (key) => ({ vi: WORDS.vi[key], en: WORDS.en[key] });

  await s.step("refusals left on screen are worded again in the language switched to", async () => {
    await open("#/overlay");
    const wheel = () => page.locator("#spinwheel");
    await wheel().getByRole("button", { name: "Quay thử", exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS });
    await reworded("spin wheel", wheel, () => wheel().getByRole("button", { name: "Quay thử", exact: true }).click(), both("wheelOff"));

    const board = () => page.locator("#leaderboard");
    const title = board().getByLabel("Tiêu đề", { exact: true }).first();
    const stored = await title.inputValue();
    await reworded(
      "leaderboard",
      board,
      async () => {
        await title.fill("   ");
        await board().getByRole("button", { name: "Lưu bảng xếp hạng", exact: true }).click();
      },
      both("titleBad"),
    );
    // Put back, so the section is left without an unsaved edit.
    await title.fill(stored);

    await open("#/throwing-sticker");
    const throwing = () => page.locator("#throwing-sticker");
    await page.getByTestId("throwing-test").waitFor({ timeout: STEP_TIMEOUT_MS });
    await reworded("throw test", throwing, () => page.getByTestId("throwing-test").click(), both("throwOff"));

    await open("#/alerts");
    const library = () => page.locator(".kv-alerts__library");
    await reworded(
      "sound over the library's size",
      library,
      async () => {
        await library().locator("select").first().selectOption("audio");
        await library()
          .locator('input[type="file"]')
          .setInputFiles({ name: "chuong.mp3", mimeType: "audio/mpeg", buffer: Buffer.alloc(9 * 1024 * 1024, 1) });
        await library().getByRole("button", { name: "Tải lên", exact: true }).click();
      },
      both("soundTooLarge"),
    );
  });

  await s.step("a notice left on screen is worded again in the language switched to", async () => {
    await open("#/timer");
    const notice = (language) => card(WORDS[language].rule.heading).getByRole("status");
    const says = async (language, words) => (await notice(language).allInnerTexts()).includes(words);
    await card(WORDS.vi.rule.heading).getByRole("button", { name: WORDS.vi.rule.save, exact: true }).click();
    await waitFor("the rule's save said in Vietnamese", () => says("vi", "Đã lưu."));
    await chooseLanguage(page, "en");
    await waitFor("the same notice again in English", () => says("en", "Saved.")).catch(async (e) => {
      throw new Error(`${e.message}; on screen: ${JSON.stringify(await notice("en").allInnerTexts())}`);
    });
    await expectOnlyWords(card(WORDS.en.rule.heading), "en", "timer rules with a notice worded again");
    await card(WORDS.en.rule.heading).scrollIntoViewIfNeeded();
    await s.shot(card(WORDS.en.rule.heading), "page-words-notice-en");
    await chooseLanguage(page, "vi");
    await waitFor("the notice back in Vietnamese", () => says("vi", "Đã lưu."));
  });

  for (const language of ["vi", "en"]) {
    const w = WORDS[language];
    await s.step(`the support form says why its send is greyed, counts, and cuts nothing (${language})`, async () => {
      await open("#/system");
      if (language === "en") await chooseLanguage(page, "en");
      const support = card(w.support.region);
      const message = support.getByLabel(w.support.message);
      await message.waitFor({ timeout: STEP_TIMEOUT_MS });
      const sendButton = support.getByRole("button", { name: w.support.send, exact: true });
      const count = support.getByTestId("support-count");

      await message.fill("quá ngắn");
      await saidBeside(message, w.short, `short message (${language})`);
      await greyed(sendButton, support, w.sendBlocked, `short message (${language})`);
      if ((await count.innerText()) !== w.count(8)) throw new Error(`the counter reads “${await count.innerText()}”`);
      await support.scrollIntoViewIfNeeded();
      await s.shot(support, `page-words-support-short-${language}`);

      // A paste longer than the bound stays whole, said and counted.
      const pasted = "Nhật ký lỗi: ".padEnd(4480, "x");
      await message.fill(pasted);
      const kept = await message.inputValue();
      if (kept.length !== 4480) throw new Error(`the pasted 4,480 characters became ${kept.length}`);
      await saidBeside(message, w.long, `long message (${language})`);
      await greyed(sendButton, support, w.sendBlocked, `long message (${language})`);
      if ((await count.innerText()) !== w.count(4480)) throw new Error(`the counter reads “${await count.innerText()}”`);
      await s.shot(support, `page-words-support-long-${language}`);

      await message.fill("Bộ đếm dừng giữa chừng khi có donate");
      await waitFor("the send pressable again", async () => !(await sendButton.isDisabled()));
      await message.fill("");
      if (language === "en") await chooseLanguage(page, "vi");
    });
  }
}
