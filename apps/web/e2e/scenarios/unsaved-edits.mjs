// What the streamer types is never lost behind their back. A read of the
// throwing sticker's status held in flight while a count is typed, and let
// through after, leaves the typed count in the form, and the save stores it;
// a read held across a save (the throwing sticker's, the emote wall's) does
// not put the older copy back over the saved one. Each of the thirteen
// editors, holding an unsaved edit, asks before another section opens, in the
// page's language; staying keeps the edit, leaving drops it; a reload asks
// through the browser, and a section with no edit is left without a word.

import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { chooseLanguage } from "../screen-words.mjs";

const WORDS = {
  vi: {
    leave: "Mục này còn thay đổi chưa lưu. Sang mục khác thì thay đổi đó sẽ mất.",
    stay: "Hủy",
    go: "Rời đi, bỏ thay đổi",
    saved: "Đã lưu.",
  },
  en: {
    leave: "This section holds changes not saved yet. Opening another section drops them.",
    stay: "Cancel",
    go: "Leave and drop them",
    saved: "Saved.",
  },
};

// Every editor of a document, by its section and the panel's anchor; the
// first box of the panel is the one typed into.
const EDITORS = [
  ["timer rule", "timer", "rules"],
  ["time reduction rule", "timer", "reduction"],
  ["OBS layout", "overlay", "obs-layout"],
  ["timer look", "overlay", "timer-look"],
  ["goal", "overlay", "goals"],
  ["leaderboard", "overlay", "leaderboard"],
  ["spin wheel", "overlay", "spinwheel"],
  ["recent events", "overlay", "recent-events"],
  ["alerts", "alerts", "alerts"],
  ["source settings", "sources", "connector-settings"],
  ["emote wall", "emote-wall", "emote-wall"],
  ["throwing sticker", "throwing-sticker", "throwing-sticker"],
  ["music settings", "music", "music-settings"],
];

const BOX = "input:not([type=checkbox]):not([type=radio]):not([type=file]):not([type=color])";

/**
 * Holds the answer of the next GET of `path`: the program answers at once (the
 * copy stored then), the page gets it only when `release` is called.
 */
async function holdNextRead(page, path) {
  let arrived;
  let release;
  const arrival = new Promise((resolve) => (arrived = resolve));
  const gate = new Promise((resolve) => (release = resolve));
  let holding = true;
  const handler = async (route) => {
    if (route.request().method() !== "GET" || !holding) return route.continue();
    holding = false;
    const response = await route.fetch();
    arrived();
    await gate;
    await route.fulfill({ response });
  };
  await page.route(`**${path}`, handler);
  return {
    arrival,
    release: async () => {
      release();
      await sleep(300);
      await page.unroute(`**${path}`, handler);
    },
  };
}

export default async function run(s) {
  let program;
  let browser;
  let page;

  await s.step("program answers /health, browser starts", async () => {
    program = await s.startProgram();
    browser = await s.launchBrowser();
    page = await browser.newPage();
  });

  const stored = (path) => fetch(`${program.url}${path}`).then((r) => r.json());
  const throwing = () => page.locator("#throwing-sticker");
  const saidSaved = (panel) =>
    waitFor("the saved notice", async () => (await panel.getByRole("status").allInnerTexts()).includes(WORDS.vi.saved));

  await s.step("a count typed while the status read is in flight stays typed and is what the save stores", async () => {
    await page.goto(`${program.base}/#/throwing-sticker`);
    const count = page.getByTestId("throwing-count");
    await count.waitFor({ timeout: STEP_TIMEOUT_MS });
    const before = (await stored("/api/throwing-sticker")).settings.count;
    // The refresh every few seconds is the read held here.
    const read = await holdNextRead(page, "/api/throwing-sticker");
    await read.arrival;
    const typed = String(before === 4 ? 5 : 4);
    await count.fill(typed);
    await read.release();
    await sleep(500);
    if ((await count.inputValue()) !== typed) throw new Error(`the read's answer put ${await count.inputValue()} over the typed ${typed}`);
    await page.getByTestId("throwing-save").click();
    await saidSaved(throwing());
    const after = (await stored("/api/throwing-sticker")).settings.count;
    if (String(after) !== typed) throw new Error(`“${WORDS.vi.saved}” said, but the stored count is ${after}, not ${typed}`);
    await s.shot(throwing(), "unsaved-edits-throwing-typed-in-flight");
  });

  await s.step("a status read held across a save does not put the older count back", async () => {
    const count = page.getByTestId("throwing-count");
    const read = await holdNextRead(page, "/api/throwing-sticker");
    await read.arrival;
    const typed = (await count.inputValue()) === "6" ? "7" : "6";
    await count.fill(typed);
    await page.getByTestId("throwing-save").click();
    await saidSaved(throwing());
    await read.release();
    await sleep(500);
    if ((await count.inputValue()) !== typed) throw new Error(`the held read put ${await count.inputValue()} back over the saved ${typed}`);
    if (await throwing().getByTestId("newer-copy").isVisible()) throw new Error("the held read is told as a newer copy");
  });

  await s.step("an emote wall read held across a save does not put the older settings back", async () => {
    await page.goto(`${program.base}/#/emote-wall`);
    const panel = page.getByTestId("emote-wall-panel");
    const box = panel.getByLabel("Tối đa emote trên màn hình", { exact: true });
    await box.waitFor({ timeout: STEP_TIMEOUT_MS });
    const read = await holdNextRead(page, "/api/emote-wall");
    // The wall's view is read again every five seconds.
    await read.arrival;
    const typed = (await box.inputValue()) === "60" ? "61" : "60";
    await box.fill(typed);
    await panel.getByRole("button", { name: "Lưu emote wall", exact: true }).click();
    await saidSaved(panel);
    await read.release();
    await sleep(500);
    if ((await box.inputValue()) !== typed) throw new Error(`the held read put ${await box.inputValue()} back over the saved ${typed}`);
    const now = (await stored("/api/emote-wall")).settings.maxActive;
    if (String(now) !== typed) throw new Error(`the stored limit is ${now}`);
  });

  const dialog = () => page.locator("dialog.kv-confirm");
  const nav = (section) => page.locator(`nav a[data-section="${section}"]`);
  const opened = (section) =>
    waitFor(`the ${section} section`, async () => (await page.locator("#kv-main").getAttribute("data-section")) === section);

  /** Types into the editor's first box: a number one up, a text with one more letter. */
  const edit = async (section, anchor) => {
    await page.goto(`${program.base}/#/${section}`);
    await opened(section);
    const box = page.locator(`#kv-at-${anchor} ${BOX}`).first();
    await box.waitFor({ timeout: STEP_TIMEOUT_MS });
    // Some panels draw their form once their own document is read.
    await sleep(300);
    await box.scrollIntoViewIfNeeded();
    const was = await box.inputValue();
    const typed = (await box.getAttribute("type")) === "number" ? String(Number(was) + 1) : `${was}2`;
    await box.fill(typed);
    return { box, typed, was };
  };

  const askedOnLeaving = async (name, section, anchor, language, shot) => {
    const words = WORDS[language];
    const where = `${name} (${language})`;
    const { box, typed } = await edit(section, anchor);
    await nav("system").click();
    await dialog().waitFor({ state: "visible", timeout: STEP_TIMEOUT_MS });
    const asked = await dialog().innerText();
    if (!asked.includes(words.leave)) throw new Error(`${where}: the question reads “${asked}”`);
    if (shot) await s.shot(page, shot);
    await dialog().getByRole("button", { name: words.stay, exact: true }).click();
    await dialog().waitFor({ state: "hidden", timeout: STEP_TIMEOUT_MS });
    if ((await page.locator("#kv-main").getAttribute("data-section")) !== section) throw new Error(`${where}: staying left the section`);
    if (!page.url().endsWith(`#/${section}`)) throw new Error(`${where}: staying left the address at ${page.url()}`);
    if ((await box.inputValue()) !== typed) throw new Error(`${where}: staying kept “${await box.inputValue()}”, not the edit “${typed}”`);
    await nav("system").click();
    await dialog().waitFor({ state: "visible", timeout: STEP_TIMEOUT_MS });
    await dialog().getByRole("button", { name: words.go, exact: true }).click();
    await opened("system");
    if (!page.url().endsWith("#/system")) throw new Error(`${where}: leaving shows the address ${page.url()}`);
  };

  await s.step("each of the thirteen editors asks before another section opens over its edit (vi)", async () => {
    for (const [name, section, anchor] of EDITORS) {
      await askedOnLeaving(name, section, anchor, "vi", name === "timer rule" ? "unsaved-edits-leave-vi" : null);
    }
  });

  await s.step("a section with no edit is left without a question, and a dropped edit is gone", async () => {
    await page.goto(`${program.base}/#/timer`);
    await opened("timer");
    const box = page.locator(`#kv-at-rules ${BOX}`).first();
    await box.waitFor({ timeout: STEP_TIMEOUT_MS });
    const stored = (await fetch(`${program.url}/api/state`).then((r) => r.json())).rule.vndPerUnit;
    if ((await box.inputValue()).replace(/\D/g, "") !== String(stored).replace(/\D/g, ""))
      throw new Error(`the rule shows ${await box.inputValue()} after its edit was dropped (stored ${stored})`);
    await nav("overlay").click();
    await opened("overlay");
    if (await dialog().isVisible()) throw new Error("a section with no edit asked");
  });

  await s.step("a reload over an edit is asked about by the browser; staying keeps the edit", async () => {
    const { box, typed } = await edit("overlay", "leaderboard");
    let asked = null;
    page.once("dialog", (d) => {
      asked = d.type();
      void d.dismiss();
    });
    await page.evaluate(() => setTimeout(() => location.reload(), 0));
    await waitFor("the browser's question", async () => asked !== null);
    if (asked !== "beforeunload") throw new Error(`the reload asked by a ${asked} dialog`);
    await sleep(500);
    if ((await box.inputValue()) !== typed) throw new Error(`after staying the box holds “${await box.inputValue()}”`);
  });

  await s.step("the question is asked in English on the English page", async () => {
    await page.goto(`${program.base}/#/overlay`);
    await opened("overlay");
    await chooseLanguage(page, "en");
    await page.getByRole("button", { name: "Save leaderboard", exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS });
    await askedOnLeaving("leaderboard", "overlay", "leaderboard", "en", "unsaved-edits-leave-en");
    await askedOnLeaving("throwing sticker", "throwing-sticker", "throwing-sticker", "en", null);
    await chooseLanguage(page, "vi");
  });
}
