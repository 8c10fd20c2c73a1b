// The support page as a streamer sees it: the crash of the last run offered,
// a bug report kept on this PC (no crash-reporting service configured) with
// its delivery state and the pause before the next one, the crash dismissed,
// and the page in English.

import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";

export default async function run(s) {
  let program;
  let browser;
  let page;

  await s.step("program answers /health with a crash marker from the last run", async () => {
    program = await s.startProgram({
      prepare: (root) => {
        mkdirSync(join(root, "data"), { recursive: true });
        writeFileSync(
          join(root, "data", "pending-crash.json"),
          JSON.stringify({ occurredAt: "2026-01-01T10:00:00+00:00", version: "5.1.0", message: "ledger invariant broke", location: "run_app.cpp:10:4" }),
        );
      },
    });
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
    page = await browser.newPage();
    await page.goto(`${program.base}/#/system`);
    await page.getByTestId("support-panel").waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  const panel = () => page.getByTestId("support-panel");

  await s.step("the crash is offered", async () => {
    await page.getByTestId("support-crash").waitFor({ timeout: STEP_TIMEOUT_MS });
    const text = await page.getByTestId("support-crash").innerText();
    if (!text.includes("ledger invariant broke")) throw new Error(`crash not shown: ${text}`);
    await panel().scrollIntoViewIfNeeded();
    await s.shot(panel(), "support-crash-offered");
  });

  await s.step("a report is kept locally and starts the pause", async () => {
    await page.getByTestId("support-crash-report").click();
    await page.getByTestId("support-message").fill("Korvanel bị tắt đột ngột. Mình đang làm: chỉnh bộ đếm giờ khi có donate");
    await page.getByTestId("support-submit").click();
    await waitFor("delivery state shown", async () => (await page.getByTestId("support-last").getAttribute("data-state")) === "local_only");
    await page.getByTestId("support-pause").waitFor({ timeout: STEP_TIMEOUT_MS });
    if (!(await page.getByTestId("support-submit").isDisabled())) throw new Error("submit offered during the pause");
    const stored = readdirSync(join(program.root, "data", "support-reports")).filter((n) => n.endsWith(".pending.json"));
    if (stored.length !== 1) throw new Error(`outbox holds ${stored.join(", ")}`);
    await s.shot(panel(), "support-report-local-paused");
  });

  await s.step("the crash is dismissed", async () => {
    await page.getByTestId("support-crash-dismiss").click();
    await waitFor("crash gone", async () => (await page.getByTestId("support-crash").count()) === 0);
    await s.shot(panel(), "support-crash-dismissed");
  });

  await s.step("the page reads in English", async () => {
    await page.getByTestId("lang-en").click();
    await waitFor("English heading", async () => (await page.locator("#kv-support-heading").innerText()) === "Support and bug reports");
    await s.shot(panel(), "support-en");
  });
}
