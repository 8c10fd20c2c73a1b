// The emote wall's page in Chromium: a chat line arrives as a OneComme
// comment-log line (beside a tiny OneComme stand-in on loopback), matches
// the streamer's word rule, and its emoji flies on /overlay/emote-wall. The
// emoji picture is answered inside the browser, so nothing leaves loopback.

import { join } from "node:path";
import { waitFor } from "../kit.mjs";
import { chatLine as commentLine, startOneComme, waitForCommentLog } from "../standins.mjs";

const EMOJI_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 72 72"><circle cx="36" cy="36" r="32" fill="#ffcc33"/>' +
  '<circle cx="25" cy="28" r="5"/><circle cx="47" cy="28" r="5"/><path d="M20 44 q16 16 32 0" stroke="#000" stroke-width="5" fill="none"/></svg>';

const chatLine = (id, comment) => commentLine(id, "Bình", comment);

export default async function run(s) {
  let program;
  let browser;
  let oneComme;

  await s.step("program with OneComme as the chat provider answers /health", async () => {
    oneComme = await startOneComme(s);
    program = await s.startProgram({ env: oneComme.env });
    await waitForCommentLog(program);
  });

  await s.step("a word rule is saved", async () => {
    const response = await fetch(`${program.base}/api/emote-wall`, {
      method: "PUT",
      headers: { Origin: program.base, "Content-Type": "application/json" },
      body: JSON.stringify({
        revision: 0,
        settings: { enabled: true, rules: [{ id: "gg", trigger: "word", pattern: "gg", count: 12, duration: 6, size: 96, stagger: 0.05 }] },
      }),
    });
    if (response.status !== 200) throw new Error(`PUT /api/emote-wall answered ${response.status}: ${await response.text()}`);
  });

  await s.step("a chat line with the word flies its emoji on /overlay/emote-wall", async () => {
    browser = await s.launchBrowser({ viewport: { width: 1280, height: 720 } });
    const page = await browser.newPage();
    await page.route("https://fonts.gstatic.com/**", (route) =>
      route.fulfill({ status: 200, contentType: "image/svg+xml", body: EMOJI_SVG }),
    );
    await page.goto(`${program.base}/overlay/emote-wall`);
    await waitFor(
      "the page's socket and view",
      async () => (await page.getAttribute('[data-testid="emote-wall-stage"]', "data-state")) === "live",
    );
    await waitFor("one overlay output", async () => {
      const view = await fetch(`${program.base}/api/emote-wall`).then((r) => r.json());
      return view.outputs === 1;
    });
    oneComme.append(chatLine("eggs", "eggs 😀"), chatLine("gg", "gg <b>wp</b> 😀"));
    await waitFor("the effect's items", async () => (await page.$$('[data-rule="gg"]')).length > 0, 20_000);
    await page.waitForTimeout(900);
    const view = await fetch(`${program.base}/api/emote-wall`).then((r) => r.json());
    if (view.matched !== 1) throw new Error(`matched ${view.matched}, expected only the "gg" line to fire`);
    await s.shot(page, "overlay-emote-wall-effect");
    const items = await page.$$eval('[data-rule="gg"]', (list) => list.map((i) => i.getAttribute("src")));
    if (!items.every((src) => src?.startsWith("https://fonts.gstatic.com/s/e/notoemoji/15.1/1f600/"))) {
      throw new Error(`unexpected pictures ${items.join(", ")}`);
    }
  });

  await s.step("the dashboard editor shows the rule, the emote seen and the open overlay", async () => {
    const page = await browser.newPage();
    await page.route("https://fonts.gstatic.com/**", (route) =>
      route.fulfill({ status: 200, contentType: "image/svg+xml", body: EMOJI_SVG }),
    );
    await page.goto(`${program.base}/#/emote-wall`);
    const panel = page.getByTestId("emote-wall-panel");
    await panel.waitFor({ timeout: 20_000 });
    await panel.scrollIntoViewIfNeeded();
    await waitFor("one open overlay", async () =>
      (await page.textContent('[data-testid="emote-wall-outputs"]'))?.includes("Overlay đang mở: 1"),
    );
    const pattern = await panel.getByLabel("Từ khoá hoặc emoji", { exact: true }).inputValue();
    if (pattern !== "gg") throw new Error(`rule pattern ${pattern}`);
    // The emotes chat has shown are offered once the rule fires on a chosen emoji.
    await panel.getByLabel("Kích hoạt khi", { exact: true }).selectOption({ label: "Tin nhắn có một emoji đã chọn" });
    const picks = panel.locator(".kv-emote-recent__pick");
    if ((await picks.count()) === 0) throw new Error("no recent emote listed");
    await picks.first().click();
    const picked = await panel.getByLabel("Từ khoá hoặc emoji", { exact: true }).inputValue();
    const seen = (await fetch(`${program.base}/api/emote-wall`).then((r) => r.json())).emotes.map((e) => e.id);
    if (!seen.includes(picked)) throw new Error(`picked ${picked}, seen ${seen.join(", ")}`);
    await s.shot(page, "dashboard-emote-wall-editor", { fullPage: false });
    await panel.screenshot({ path: join(s.shotDir, "dashboard-emote-wall-panel.png") });
  });

  await oneComme?.close();
}
