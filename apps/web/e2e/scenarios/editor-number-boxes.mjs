// Every number box of the widget editors (spin wheel, goal, leaderboard with
// its ticker, recent events, timer look), the music tiers' seconds and the
// manual gift count, in both
// languages: a value past the box's bounds is refused by the page's own
// sentence in the page's language, standing beside the box, with the save
// greyed and saying why; no browser bubble, no request, nothing stored. An
// emptied box stays empty and is refused until filled; what is typed next
// is what it holds. A text box bound by the program's table holds no more
// than the program takes, counted as the program counts that field (bytes
// or characters), says so in words when full, and what it holds is saved.

import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { sender } from "../every-layer.mjs";
import { chooseLanguage, watchedPage } from "../screen-words.mjs";

const WORDS = {
  vi: {
    range: (min, max) => `Hãy nhập số nguyên từ ${min} đến ${max}.`,
    empty: (min, max) => `Hãy nhập một số từ ${min} đến ${max}.`,
    blocked: "Chưa lưu được: sửa các ô báo đỏ trước.",
    number: new Intl.NumberFormat("vi-VN"),
  },
  en: {
    range: (min, max) => `Enter a whole number from ${min} to ${max}.`,
    empty: (min, max) => `Enter a number from ${min} to ${max}.`,
    blocked: "Cannot save yet: fix the boxes marked in red first.",
    number: new Intl.NumberFormat("en-US"),
  },
};

// Each editor: where it is, its save, the route its document is read from,
// and the boxes it must hold (by label) with the bounds the program gives
// them, besides every other number box it has.
const EDITORS = [
  {
    name: "spin wheel",
    hash: "#/overlay",
    at: (page) => page.locator("#spinwheel"),
    save: { vi: "Lưu vòng quay", en: "Save spin wheel" },
    route: "/api/settings/spinwheel",
    named: { vi: [["Giữ kết quả (giây, 1–30)", 1, 30]], en: [["Result hold (seconds, 1–30)", 1, 30]] },
    boxes: 2,
  },
  {
    name: "goal",
    hash: "#/overlay",
    at: (page) => page.locator("#goals"),
    save: { vi: "Lưu mục tiêu", en: "Save goal" },
    route: "/api/settings/goals",
    named: {
      vi: [
        ["Mốc mỗi trang (1–12)", 1, 12],
        ["Giây mỗi trang (1–300)", 1, 300],
      ],
      en: [
        ["Checkpoints per page (1–12)", 1, 12],
        ["Seconds per page (1–300)", 1, 300],
      ],
    },
    boxes: 4,
  },
  {
    name: "leaderboard",
    hash: "#/overlay",
    at: (page) => page.locator("#leaderboard"),
    save: { vi: "Lưu bảng xếp hạng", en: "Save leaderboard" },
    route: "/api/settings/leaderboard",
    named: { vi: [["Số người hiển thị (3–30)", 3, 30]], en: [["Donors shown (3–30)", 3, 30]] },
    boxes: 8,
  },
  {
    name: "recent events",
    hash: "#/overlay",
    at: (page) => page.getByRole("region", { name: /^(Sự kiện gần đây|Recent events)$/ }),
    save: { vi: "Lưu Sự kiện gần đây", en: "Save recent events" },
    route: "/api/settings/recent-events",
    named: {
      vi: [
        ["Số sự kiện hiển thị", 1, 30],
        ["Cỡ chữ tổng thể", 7, 14],
      ],
      en: [
        ["Events shown", 1, 30],
        ["Overall text size", 7, 14],
      ],
    },
    boxes: 2,
    // The editor's own words, as the rest of the dashboard says them.
    words: {
      vi: ["Sự kiện gần đây", "Bật overlay Sự kiện gần đây", "Số sự kiện hiển thị", "Chỉ hiện sự kiện thật", "Lưu Sự kiện gần đây"],
      en: ["Recent events", "Turn the recent events overlay on", "Events shown", "Real events only", "Save recent events"],
    },
  },
  {
    name: "timer look",
    hash: "#/overlay",
    at: (page) => page.getByRole("region", { name: /^(Giao diện bộ đếm|Timer appearance)$/ }),
    save: { vi: "Lưu giao diện", en: "Save appearance" },
    route: "/api/state",
    pick: (state) => state.timerAppearance,
    named: {
      vi: [
        ["Cỡ chữ (px)", 24, 240],
        ["Cỡ chữ tiêu đề (px)", 8, 96],
      ],
      en: [
        ["Font size (px)", 24, 240],
        ["Title size (px)", 8, 96],
      ],
    },
    boxes: 2,
  },
  {
    name: "music tier",
    hash: "#/music",
    at: (page) => page.getByTestId("music-settings-panel"),
    save: { vi: "Lưu", en: "Save" },
    route: "/api/music/settings",
    named: { vi: [["Số giây", 1, 600]], en: [["Seconds", 1, 600]] },
    boxes: 1,
  },
  {
    name: "gift count",
    hash: "#/timer",
    at: (page) =>
      page.locator("form", { has: page.getByRole("heading", { name: /^(Tặng membership thủ công|Manual gifted memberships)$/ }) }),
    save: { vi: "Thêm quà tặng", en: "Add gift" },
    route: "/api/state",
    pick: (state) => state.recentEvents?.length ?? 0,
    named: { vi: [["Số lượng", 1, 10000]], en: [["Quantity", 1, 10000]] },
    boxes: 1,
  },
];

// The text boxes bound by a field of the program's tables, each counted as
// the program counts it (bytes of UTF-8 or characters): the checkpoint's
// name, the prize, the timer's title and the board's title.
const TEXT_BOXES = [
  {
    name: "checkpoint name",
    at: (page) => page.locator("#goals"),
    label: { vi: "Tên mốc", en: "Checkpoint name" },
    add: { vi: "Thêm mốc", en: "Add checkpoint" },
    save: { vi: "Lưu mục tiêu", en: "Save goal" },
    unit: "bytes",
    max: 160,
    stored: (send) => send("GET", "/api/settings/goals").then((d) => d.checkpoints[0]?.label),
  },
  {
    name: "prize",
    at: (page) => page.locator("#spinwheel"),
    label: { vi: "Phần thưởng", en: "Prize" },
    save: { vi: "Lưu vòng quay", en: "Save spin wheel" },
    unit: "characters",
    max: 120,
    stored: (send) => send("GET", "/api/settings/spinwheel").then((d) => d.wheels[0].items[0].label),
  },
  {
    name: "timer title",
    at: (page) => page.getByRole("region", { name: /^(Giao diện bộ đếm|Timer appearance)$/ }),
    label: { vi: "Tiêu đề", en: "Title" },
    save: { vi: "Lưu giao diện", en: "Save appearance" },
    unit: "bytes",
    max: 64,
    stored: (send) => send("GET", "/api/state").then((d) => d.timerAppearance.overlayTitle),
  },
  {
    name: "board title",
    at: (page) => page.locator("#leaderboard"),
    label: { vi: "Tiêu đề", en: "Title" },
    save: { vi: "Lưu bảng xếp hạng", en: "Save leaderboard" },
    unit: "characters",
    max: 80,
    stored: (send) => send("GET", "/api/settings/leaderboard").then((d) => d.title),
    asTyped: true,
  },
];
const LONG_TEXT =
  "Hát karaoke cả đêm với khán giả thân thương, mỗi người một bài tủ, không bỏ sót ai trong phòng chờ, hẹn gặp lại ở buổi sau nhé cả nhà ơi, thương nhiều lắm luôn đó nha, cảm ơn mọi người đã ủng hộ";
const FULL = {
  vi: {
    bytes: (max, count) => `Đã đủ ${max} byte (${count} ký tự): chữ có dấu chiếm 2–3 byte, nên ô không nhận thêm.`,
    characters: (max) => `Đã đủ ${max} ký tự: ô không nhận thêm.`,
  },
  en: {
    bytes: (max, count) =>
      `Full at ${max} bytes (${count} characters): a letter with Vietnamese marks takes 2–3 bytes, so nothing more fits.`,
    characters: (max) => `Full at ${max} characters: nothing more fits.`,
  },
};
const utf8 = new TextEncoder();
/** A text's length as the program counts it. */
const lengthOf = (unit, text) => (unit === "bytes" ? utf8.encode(text.trim()).length : Array.from(text).length);

export default async function run(s) {
  let program;
  let page;
  let send;
  const sent = [];

  await s.step("program with a wheel of one prize, and a browser", async () => {
    program = await s.startProgram();
    send = sender(program);
    page = await watchedPage(s, send, sent, { width: 1400, height: 1000 });
  });

  /** Checks one box: past its bounds, emptied, typed again, then put back. */
  const checkBox = async (editor, box, language, where, shot) => {
    const words = WORDS[language];
    const save = editor.at(page).getByRole("button", { name: editor.save[language], exact: true });
    const field = box.locator("xpath=ancestor::div[contains(concat(' ', @class, ' '), ' kv-field ')][1]");
    const label = (await field.locator("label").innerText()).trim();
    const [min, max] = [Number(await box.getAttribute("min")), Number(await box.getAttribute("max"))];
    const original = await box.inputValue();
    const said = field.getByTestId("number-problem");
    const before = sent.length;

    await box.fill(String(max + 1));
    await said.waitFor({ timeout: STEP_TIMEOUT_MS });
    const sentence = words.range(words.number.format(min), words.number.format(max));
    if ((await said.innerText()) !== sentence) throw new Error(`${where} “${label}” says “${await said.innerText()}”, not “${sentence}”`);
    const [boxAt, saidAt] = [await box.boundingBox(), await said.boundingBox()];
    if (!boxAt || !saidAt || saidAt.x < boxAt.x + boxAt.width || saidAt.y > boxAt.y + boxAt.height || saidAt.y + saidAt.height < boxAt.y)
      throw new Error(`${where} “${label}”: the sentence does not stand beside the box: ${JSON.stringify({ boxAt, saidAt })}`);
    if (shot) await s.shot(editor.at(page), shot);
    const red = await box.evaluate((node) => {
      node.blur();
      return getComputedStyle(node).borderTopColor;
    });
    if (red !== "rgb(255, 138, 138)") throw new Error(`${where} “${label}”: the box is not marked (${red})`);
    if (!(await save.isDisabled())) throw new Error(`${where} “${label}”: the save stays pressable`);
    const blocked = editor.at(page).getByTestId("save-blocked");
    if ((await blocked.innerText()) !== words.blocked) throw new Error(`${where}: the greyed save says “${await blocked.innerText()}”`);
    // Enter in the box is how a form is sent without its button.
    await box.press("Enter");

    await box.fill("");
    const emptied = words.empty(words.number.format(min), words.number.format(max));
    await waitFor(`${where} “${label}” refusing the emptied box`, async () => (await said.innerText().catch(() => "")) === emptied);
    if ((await box.inputValue()) !== "") throw new Error(`${where} “${label}”: the emptied box shows “${await box.inputValue()}”`);
    if (!(await save.isDisabled())) throw new Error(`${where} “${label}”: the save is pressable with an empty box`);
    await box.press("Enter");
    const typed = String(Math.min(max, Math.max(min, 12)));
    await box.pressSequentially(typed);
    if ((await box.inputValue()) !== typed)
      throw new Error(`${where} “${label}”: typing ${typed} into the emptied box gave “${await box.inputValue()}”`);

    await box.fill(original);
    await waitFor(`${where} “${label}” taking its value back`, async () => (await said.count()) === 0);
    if (sent.length !== before) throw new Error(`${where} “${label}”: a refused box sent ${sent.slice(before).join(", ")}`);
    return { label, min, max };
  };

  for (const language of ["vi", "en"]) {
    await s.step(`every number box refuses past its bounds in the page's own words (${language})`, async () => {
      for (const editor of EDITORS) {
        const where = `${editor.name} (${language})`;
        if (!page.url().endsWith(editor.hash)) await page.goto(`${program.base}/${editor.hash}`);
        // The language is the program's one setting: chosen once, every page after it follows.
        if (language === "en" && editor === EDITORS[0]) await chooseLanguage(page, "en");
        const at = editor.at(page);
        await at.getByRole("button", { name: editor.save[language], exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS });
        const stored = async () => {
          const doc = await send("GET", editor.route);
          return JSON.stringify(editor.pick ? editor.pick(doc) : doc);
        };
        const was = await stored();
        for (const text of editor.words?.[language] ?? []) {
          if ((await at.getByText(text, { exact: true }).count()) !== 1) throw new Error(`${where} does not say “${text}”`);
        }
        if (language === "vi" && editor.words) {
          const own = await at.locator("h2, label, button").allInnerTexts();
          if (own.some((text) => /\bevents?\b/i.test(text))) throw new Error(`${where} still says “event”: ${JSON.stringify(own)}`);
        }
        const boxes = at.locator('input[type="number"]');
        const count = await boxes.count();
        if (count !== editor.boxes) throw new Error(`${where}: ${count} number boxes, expected ${editor.boxes}`);
        const seen = [];
        for (let i = 0; i < count; i += 1) {
          const box = boxes.nth(i);
          await box.scrollIntoViewIfNeeded();
          const shot = i === 0 ? `number-box-${editor.name.replace(/ /g, "-")}-${language}` : null;
          seen.push(await checkBox(editor, box, language, where, shot));
        }
        for (const [label, min, max] of editor.named[language]) {
          const found = seen.find((b) => b.label === label);
          if (!found || found.min !== min || found.max !== max)
            throw new Error(`${where}: no box “${label}” of ${min}–${max} (${JSON.stringify(seen)})`);
        }
        const invalid = await page.evaluate(() => window.__invalid.length);
        if (invalid !== 0) throw new Error(`${where}: the browser's own check ran ${invalid} times`);
        await sleep(200);
        if ((await stored()) !== was) throw new Error(`${where}: a refused value changed what is stored`);
      }
    });
  }

  for (const language of ["vi", "en"]) {
    await s.step(
      `every text box holds what the program takes, counted as it counts, says so when full, and saves it (${language})`,
      async () => {
        await send("PUT", "/api/settings/language", { language });
        await page.goto(`${program.base}/#/overlay`);
        for (const box of TEXT_BOXES) {
          const where = `${box.name} (${language})`;
          const at = box.at(page);
          const field = at.getByLabel(box.label[language], { exact: true }).first();
          await at.getByRole("button", { name: box.save[language], exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS });
          if (box.add && (await field.count()) === 0) await at.getByRole("button", { name: box.add[language], exact: true }).click();
          await field.scrollIntoViewIfNeeded();
          await field.fill(LONG_TEXT);
          const held = await field.inputValue();
          const next = Array.from(LONG_TEXT)[Array.from(held).length];
          if (!LONG_TEXT.startsWith(held) || lengthOf(box.unit, held) > box.max || lengthOf(box.unit, held + next) <= box.max)
            throw new Error(`${where}: the box holds ${lengthOf(box.unit, held)} ${box.unit} of ${box.max}: “${held}”`);
          const said = field.locator("xpath=ancestor::div[contains(concat(' ', @class, ' '), ' kv-field ')][1]").getByTestId("text-full");
          const sentence = FULL[language][box.unit](box.max, Array.from(held).length);
          if ((await said.innerText().catch(() => "")) !== sentence)
            throw new Error(`${where}: under the box “${await said.innerText().catch(() => "nothing")}”, not “${sentence}”`);
          if (language === "vi" && box === TEXT_BOXES[0]) await s.shot(at, "text-box-full-checkpoint-name-vi");
          await at.getByRole("button", { name: box.save[language], exact: true }).click();
          // The goal and the wheel store their texts with the white space collapsed; the board as typed.
          const want = box.asTyped ? held : held.trim().replace(/\s+/g, " ");
          let stored;
          await waitFor(`${where} saved as held`, async () => (stored = await box.stored(send)) === want).catch((e) => {
            throw new Error(`${e.message}: stored “${stored}”, held “${held}”`);
          });
        }
      },
    );
  }

  await s.step("a goal part's box out of sight keeps the save greyed and names that part (en)", async () => {
    await page.goto(`${program.base}/#/overlay`);
    const goals = page.locator("#goals");
    // The card that waits for the goal document carries the same id and is
    // replaced once it arrives: wait for the editor's own box, not the card.
    const size = goals.getByLabel("Main text size (px, 8–40)", { exact: true });
    await size.waitFor({ timeout: STEP_TIMEOUT_MS });
    await size.scrollIntoViewIfNeeded();
    await size.fill("41");
    await goals.getByText("Checkpoint list", { exact: true }).click();
    const blocked = goals.getByTestId("save-blocked");
    const said = "Cannot save yet: the “Progress bar” part still has a number out of bounds; choose that part to fix it.";
    await waitFor("the hidden part named by the greyed save", async () => (await blocked.innerText().catch(() => "")) === said);
    if (!(await goals.getByRole("button", { name: "Save goal", exact: true }).isDisabled()))
      throw new Error("the goal's save stays pressable");
    await s.shot(goals, "number-box-goal-hidden-part-en");
    await goals.getByText("Progress bar", { exact: true }).click();
    await size.fill("18");
    await waitFor(
      "the save pressable again",
      async () => !(await goals.getByRole("button", { name: "Save goal", exact: true }).isDisabled()),
    );
  });
}
