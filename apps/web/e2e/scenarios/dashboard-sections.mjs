// The dashboard as a streamer finds their way in: every section opened by its
// address in Vietnamese and English (a screenshot each), no internal word or
// code in the visible text, the overlay-links panel listing every overlay
// page with an address that opens it, the timer section loading no 3D code,
// the first-run checklist on a fresh root, kept until its steps are done or
// the streamer hides it, and the notice of a timer paused by a restart.
//
// The codes looked for: the words the streamer reported, every snake_case
// string literal of src/server (read from the sources at run time, so a new
// route's code is covered without editing this file), and anything shaped
// like a snake_case code, on every panel of every section. A template's
// placeholders and the raw-frame inspector's copy of a source's data are
// shown as they are on purpose.

import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..", "..", "..");

const SECTIONS = ["timer", "sources", "alerts", "overlay", "emote-wall", "throwing-sticker", "music", "system"];

// What the streamer saw on screen as if it were text. Plain words count only
// as a whole text of their own (a status pill reading "stopped"); the rest
// anywhere in a text.
const REPORTED_WORDS = [
  "stopped",
  "running",
  "paused",
  "broadcast",
  "live",
  "connecting",
  "reconnecting",
  "waiting",
  "error",
  // Source keys and event types the program sends, shown bare where a name belongs.
  "youtube",
  "streamelements",
  "streamlabs",
  "onecomme",
  "gank",
  "zypage",
  "wescan",
  "manual",
  "donation",
  "membership",
];
const REPORTED_PATTERNS = [
  /not-(?:configured|selected)/,
  /\bgift_membership\b/,
  /\bstarter:[a-z0-9-]+/,
  /\bfx_unavailable\b/,
  /\brate_missing\b/,
  /Invalid decimal:/,
  /\bgoals_settings_invalid\b/,
];
const CODE_SHAPE = /(?<![A-Za-z0-9_./\\-])[a-z][a-z0-9]*(?:_[a-z0-9]+)+(?![A-Za-z0-9_])/g;

/**
 * The error codes of src/server: the code of every api_error(...) and
 * Error(...) written there, and every other snake_case string literal (codes
 * handed on through constants and tables). A code with no underscore
 * ("unauthorized") counts only as a whole text, like the reported words.
 */
function serverCodes() {
  const dir = join(repo, "src", "server");
  const codes = new Set();
  for (const file of readdirSync(dir)) {
    if (!/\.(cpp|h)$/.test(file)) continue;
    const source = readFileSync(join(dir, file), "utf8");
    for (const match of source.matchAll(/(?:api_error\(\d+,\s*|Error\()"([a-z][a-z0-9_]*)"/g)) codes.add(match[1]);
    for (const match of source.matchAll(/"([a-z][a-z0-9]*(?:_[a-z0-9]+)+)"/g)) codes.add(match[1]);
  }
  return codes;
}

/** The overlay paths App.tsx routes, read from its source. */
function appOverlayPaths() {
  const source = readFileSync(join(repo, "apps", "web", "src", "App.tsx"), "utf8");
  const body = source.slice(source.indexOf("export function pageFor"), source.indexOf("export function App"));
  const paths = new Set([...body.matchAll(/"(\/overlay\/[a-z][a-z/-]*)"/g)].map((m) => m[1]).filter((p) => p !== "/overlay/"));
  const alerts = /ALERT_OVERLAY = \/\^\\\/overlay\\\/alerts\\\/\(([a-z|]+)\)\$\//.exec(source);
  if (!alerts) throw new Error("App.tsx: the alert page pattern was not found");
  for (const platform of alerts[1].split("|")) paths.add(`/overlay/alerts/${platform}`);
  return [...paths].sort();
}

/** Visible text nodes (and the options of visible selects), each with the region it sits in. */
async function visibleTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = (node.nodeValue ?? "").trim();
      const element = node.parentElement;
      if (!text || !element || element.closest("script, style, noscript, template")) continue;
      // What a streamer types on purpose (a template and its placeholders, in
      // its box or as a chip to insert) and the raw-frame inspector's copy of
      // what a source sent are shown as they are.
      if (element.closest("textarea, [data-token], [data-raw]")) continue;
      const select = element.closest("select");
      const shown = (select ?? element).checkVisibility({ visibilityProperty: true });
      if (!shown && !element.closest("dialog[open]")) continue;
      const slot = element.closest(".kv-slot");
      const region = slot
        ? slot.dataset.panel
        : element.closest("[data-testid=first-run]")
          ? "first-run"
          : element.closest(".kv-top")
            ? "header"
            : element.closest(".kv-section-head")
              ? "section-head"
              : element.closest(".kv-banner")
                ? "banner"
                : "page";
      out.push({ region, text, whole: (element.textContent ?? "").trim() === text });
    }
    return out;
  });
}

/** Each hit with what it is: a reported word, a code of src/server, or a text shaped like a code. */
function findCodes(texts, codes) {
  const found = [];
  for (const { region, text, whole } of texts) {
    const hits = new Map();
    if (whole && (REPORTED_WORDS.includes(text) || codes.has(text))) hits.set(text, codes.has(text) ? "server code" : "reported word");
    for (const pattern of REPORTED_PATTERNS) {
      const match = pattern.exec(text);
      if (match) hits.set(match[0], "reported word");
    }
    for (const match of text.matchAll(CODE_SHAPE)) {
      if (!hits.has(match[0])) hits.set(match[0], codes.has(match[0]) ? "server code" : "code-shaped");
    }
    for (const [code, kind] of hits) found.push({ region, code, kind, text: text.length > 120 ? `${text.slice(0, 117)}…` : text });
  }
  return found;
}

export default async function run(s) {
  let program;
  let browser;
  let page;
  const codes = serverCodes();
  const fetchJson = (path, init = {}) =>
    fetch(`${program.url}${path}`, {
      ...init,
      headers: { "Content-Type": "application/json", Origin: program.base, ...(init.headers ?? {}) },
    }).then(async (r) => {
      if (!r.ok) throw new Error(`${init.method ?? "GET"} ${path}: ${r.status} ${await r.text()}`);
      return r.json();
    });

  await s.step("program answers /health on a fresh root, exchange rates unreachable", async () => {
    if (codes.size < 20) throw new Error(`only ${codes.size} codes read from src/server`);
    program = await s.startProgram({
      env: {
        // The rate services answer nothing, so a donation in yen waits for review.
        KORVANEL_TEST_RESOLVE: ["open.er-api.com", "latest.currency-api.pages.dev", "cdn.jsdelivr.net"]
          .map((h) => `${h}:443:127.0.0.1:9`)
          .join(","),
      },
    });
  });

  await s.step("browser starts with the clipboard allowed", async () => {
    browser = await s.launchBrowser({ viewport: { width: 1440, height: 1000 } });
    await browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.base });
  });

  await s.step("the timer section's first load fetches no 3D library code", async () => {
    page = await browser.newPage();
    const fetched = [];
    page.on("request", (request) => fetched.push(new URL(request.url()).pathname));
    await page.goto(`${program.base}/#/timer`);
    await page.getByTestId("timer-reset-input").waitFor({ timeout: STEP_TIMEOUT_MS });
    await sleep(1500);
    const three = fetched.filter((path) => /three/i.test(path));
    if (three.length > 0) throw new Error(`3D code fetched for the timer section: ${three.join(", ")}`);
    const sections = fetched.filter((path) => /Section-[\w-]+\.js$/.test(path));
    if (sections.length !== 1 || !/TimerSection/.test(sections[0])) throw new Error(`section chunks fetched: ${sections.join(", ")}`);
  });

  await s.step("a fresh root shows the first-run checklist with five steps that link to their panels", async () => {
    const checklist = page.getByTestId("first-run");
    await checklist.waitFor({ timeout: STEP_TIMEOUT_MS });
    const steps = await checklist
      .locator("li")
      .evaluateAll((items) =>
        items.map((li) => ({ step: li.dataset.step, done: li.dataset.done, href: li.querySelector("a")?.getAttribute("href") })),
      );
    const expected = {
      source: "#/sources/connector-settings",
      obs: "#/overlay/overlay-links",
      alerts: "#/alerts/alerts",
      rules: "#/timer/rules",
      test: "#/timer/manual-donation",
    };
    for (const [step, href] of Object.entries(expected)) {
      const row = steps.find((r) => r.step === step);
      if (!row || row.href !== href || row.done !== "false") throw new Error(`step ${step}: ${JSON.stringify(row)}`);
    }
    // Pictures for the streamer's guide.
    await s.shot(page, "guide-first-run");
  });

  await s.step("a test donation ticks its step; a yen donation and a gift wait for review in words", async () => {
    await page.getByTestId("manual-amount").fill("20.000");
    await page.getByTestId("manual-currency").fill("VND");
    await page.getByTestId("manual-submit").click();
    await waitFor("the test step ticked", async () => (await page.locator('[data-step="test"]').getAttribute("data-done")) === "true");
    await page.getByTestId("manual-amount").fill("500");
    await page.getByTestId("manual-currency").fill("JPY");
    await page.getByTestId("manual-submit").click();
    await fetchJson("/api/memberships/gift", { method: "POST", body: JSON.stringify({ levelName: "Fan Cứng", quantity: 2 }) });
    await waitFor("two events in review", async () => (await page.getByTestId("review-item").count()) === 2);
    const reasons = await page.getByTestId("review-reason").allInnerTexts();
    if (!reasons.some((r) => r.includes("JPY")) || !reasons.some((r) => r.includes("Fan Cứng"))) {
      throw new Error(`review reasons: ${JSON.stringify(reasons)}`);
    }
  });

  await s.step("a refused approval names its field in a sentence beside its box, the approval greyed", async () => {
    const item = page.getByTestId("review-item").first();
    await item.getByLabel("Giá trị VND").fill("12,5");
    const said = item.getByTestId("vnd-reads");
    await waitFor("the sentence beside the box", async () => (await said.innerText().catch(() => "")).includes("Giá trị VND"));
    const text = await said.innerText();
    if (/Invalid|decimal/i.test(text)) throw new Error(`approval refusal: ${text}`);
    if (!(await item.getByRole("button", { name: "Duyệt" }).isDisabled())) throw new Error("the approval stays pressable");
  });

  await s.step("a timer reset asks first; cancelling keeps the timer", async () => {
    await page.getByTestId("timer-reset-input").fill("1:00:00");
    await page.getByTestId("timer-reset").click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor({ timeout: STEP_TIMEOUT_MS });
    if (!(await dialog.innerText()).includes("01:00:00")) throw new Error(`confirm text: ${await dialog.innerText()}`);
    await dialog.getByRole("button", { name: "Hủy" }).click();
    await sleep(300);
    const timer = await fetchJson("/api/overlay-state?view=/overlay/timer");
    if (timer.timer.remainingSeconds === 3600) throw new Error("the timer was reset although cancelled");
    await page.getByTestId("timer-reset").click();
    await page.getByTestId("confirm-yes").click();
    await waitFor(
      "timer at 1:00:00",
      async () => (await fetchJson("/api/overlay-state?view=/overlay/timer")).timer.remainingSeconds === 3600,
    );
    await waitFor("the reset listed among the timer changes", async () =>
      (await page.locator("#kv-at-ledger li").allInnerTexts()).some((text) => text.includes("Đặt lại giờ")),
    );
  });

  for (const language of ["vi", "en"]) {
    await s.step(`every section opens by its address in ${language}, with no internal word on any panel`, async () => {
      if (language === "en") {
        await page.getByTestId("lang-en").click();
        await waitFor(
          "English navigation",
          async () => (await page.locator('.kv-nav a[data-section="sources"]').innerText()) === "Sources",
        );
      }
      const own = [];
      for (const section of SECTIONS) {
        await page.goto(`${program.base}/#/${section}`);
        await waitFor(`section ${section} shown`, async () => {
          const main = page.locator(`main[data-section="${section}"] .kv-slot`);
          return (await main.count()) > 0 && (await page.locator(".kv-loading").count()) === 0;
        });
        // Panels of other features fetch their own documents once shown.
        await sleep(1200);
        const current = await page.locator('.kv-nav a[aria-current="page"]').getAttribute("data-section");
        if (current !== section) throw new Error(`navigation marks ${current} for #/${section}`);
        await s.shot(page, `dashboard-${section}-${language}`, { fullPage: true });
        for (const hit of findCodes(await visibleTexts(page), codes)) {
          const entry = { language, section, ...hit };
          own.push(entry);
        }
      }
      if (own.length > 0) throw new Error(`internal words on screen:\n  ${own.map((e) => JSON.stringify(e)).join("\n  ")}`);
    });
  }

  await s.step("a reload keeps the section the address names and scrolls to its panel", async () => {
    await page.goto(`${program.base}/#/timer/history`);
    await page.reload();
    await page.locator("#kv-history-heading").waitFor({ timeout: STEP_TIMEOUT_MS });
    await waitFor("history panel in view", async () =>
      page.locator("#kv-history-heading").evaluate((h) => {
        const box = h.getBoundingClientRect();
        return window.scrollY > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
      }),
    );
    await page.getByTestId("lang-vi").click();
    await waitFor("Vietnamese again", async () => (await page.locator('.kv-nav a[data-section="sources"]').innerText()) === "Nguồn");
  });

  await s.step("the overlay links list every page App.tsx serves, and each copied address opens its page", async () => {
    await page.goto(`${program.base}/#/overlay`);
    const rows = page.getByTestId("overlay-links").locator("tbody tr");
    await rows.first().waitFor({ timeout: STEP_TIMEOUT_MS });
    const listed = (await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.path))).sort();
    const served = appOverlayPaths();
    if (JSON.stringify(listed) !== JSON.stringify(served)) throw new Error(`listed ${listed.join(" ")}\nserved ${served.join(" ")}`);
    await page.locator("#kv-at-overlay-links > section").screenshot({ path: join(s.shotDir, "guide-overlay-links.png") });
    const count = await rows.count();
    for (let i = 0; i < count; i += 1) {
      const row = rows.nth(i);
      const path = await row.getAttribute("data-path");
      await row.getByTestId("overlay-copy").click();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      if (copied !== `${program.base}${path}`) throw new Error(`copied ${copied} for ${path}`);
      if (!/^\d+ × \d+$/.test(await row.getByTestId("overlay-size").innerText())) throw new Error(`no size for ${path}`);
      const opened = await browser.newPage();
      await opened.goto(copied);
      await waitFor(`${path} drawn as an overlay page`, async () => {
        const kind = await opened.evaluate(() => document.documentElement.dataset.kvPage);
        return kind && kind !== "dashboard" && kind !== "blank" && new URL(opened.url()).pathname === path;
      });
      await opened.close();
    }
  });

  await s.step("an open OBS page shows as open in its row", async () => {
    const obs = await browser.newPage();
    await obs.goto(`${program.base}/overlay/obs`);
    const presence = page.locator('tr[data-page="obs"] [data-presence]');
    await waitFor("OBS row open", async () => (await presence.getAttribute("data-presence")) === "open");
    await s.shot(page, "dashboard-overlay-links-obs-open");
    await obs.close();
    await waitFor("OBS row closed again", async () => (await presence.getAttribute("data-presence")) === "closed");
  });

  await s.step("the checklist stays once a source is configured, keeps the starter rule on request, and hides when asked", async () => {
    await page.goto(`${program.base}/#/timer`);
    const checklist = page.getByTestId("first-run");
    await checklist.waitFor({ timeout: STEP_TIMEOUT_MS });
    // OneComme is read from this machine (a loopback port nobody answers here).
    await page.evaluate(async () => {
      const response = await fetch("/api/settings/connectors", {
        method: "PUT",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ youtubeProvider: "onecomme" }),
      });
      if (!response.ok) throw new Error(`save: ${response.status} ${await response.text()}`);
    });
    await waitFor("the source ticked", async () => (await checklist.locator('[data-step="source"]').getAttribute("data-done")) === "true");
    if ((await checklist.locator('[data-step="rules"]').getAttribute("data-done")) !== "false")
      throw new Error("the starter rule counts as checked");
    await checklist.getByRole("button", { name: "Giữ quy tắc này" }).click();
    await waitFor("the rule ticked", async () => (await checklist.locator('[data-step="rules"]').getAttribute("data-done")) === "true");
    await page.reload();
    await checklist.waitFor({ timeout: STEP_TIMEOUT_MS });
    const ticked = await checklist
      .locator("li")
      .evaluateAll((items) => Object.fromEntries(items.map((li) => [li.dataset.step, li.dataset.done])));
    if (JSON.stringify(ticked) !== JSON.stringify({ source: "true", obs: "true", alerts: "false", rules: "true", test: "true" })) {
      throw new Error(`after a reload: ${JSON.stringify(ticked)}`);
    }
    await s.shot(page, "guide-first-run-progress");
    await checklist.getByRole("button", { name: "Ẩn hướng dẫn" }).click();
    await waitFor("checklist hidden", async () => (await page.getByTestId("first-run").count()) === 0);
    await page.goto(`${program.base}/#/sources`);
    await page.locator('tr[data-source="onecomme"]').waitFor({ timeout: STEP_TIMEOUT_MS });
    await sleep(800);
    await s.shot(page, "guide-sources");
    await page.goto(`${program.base}/#/timer`);
    await page.reload();
    await page.getByTestId("timer-reset-input").waitFor({ timeout: STEP_TIMEOUT_MS });
    await sleep(500);
    if ((await page.getByTestId("first-run").count()) !== 0) throw new Error("the hidden checklist is back after a reload");
    await s.shot(page, "dashboard-timer-configured");
  });

  await s.step("after a restart that paused the running timer, a notice offers to resume it", async () => {
    // A start carries no body and no content type.
    const started = await fetch(`${program.url}/api/timer/start`, { method: "POST", headers: { Origin: program.base } });
    if (!started.ok) throw new Error(`start: ${started.status} ${await started.text()}`);
    await page.close();
    const root = program.root;
    await program.stop();
    program = await s.startProgram({ root });
    await browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.base });
    page = await browser.newPage();
    await page.goto(`${program.base}/#/sources`);
    const banner = page.getByTestId("restart-banner");
    await banner.waitFor({ timeout: STEP_TIMEOUT_MS });
    await s.shot(page, "dashboard-restart-banner");
    await banner.getByRole("button", { name: "Tiếp tục" }).click();
    await waitFor("timer running, notice gone", async () => {
      const state = await fetchJson("/api/overlay-state?view=/overlay/timer");
      return state.timer.mode === "running" && (await page.getByTestId("restart-banner").count()) === 0;
    });
  });
}
