// The dashboard and the timer overlay: a set time, a running count-down, a
// manual donation, the language switch, a refused history file and one too
// large to import, as a streamer sees them.

import { readFileSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { seconds, sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";

export default async function run(s) {
  let program;
  let browser;
  let overlay;
  let dashboard;

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
  });

  const overlayValue = async () => seconds(await overlay.getByTestId("timer-value").innerText());

  await s.step("timer overlay shows a new session at zero", async () => {
    overlay = await browser.newPage();
    await overlay.setViewportSize({ width: 900, height: 360 });
    await overlay.goto(`${program.base}/overlay/timer`);
    await waitFor("overlay at 00:00:00", async () => (await overlayValue()) === 0);
  });

  await s.step("dashboard loads and connects", async () => {
    dashboard = await browser.newPage();
    await dashboard.goto(`${program.base}/`);
    await dashboard.getByTestId("timer-reset-input").waitFor({ timeout: STEP_TIMEOUT_MS });
    await waitFor("realtime connection", async () =>
      (await dashboard.getByTestId("socket-status").getAttribute("class"))?.includes("kv-socket--live"),
    );
  });

  await s.step("setting a time on the dashboard reaches the overlay", async () => {
    await dashboard.getByTestId("timer-reset-input").fill("2:00");
    await dashboard.getByTestId("timer-reset").click();
    await dashboard.getByTestId("confirm-yes").click();
    await waitFor("overlay at 00:02:00", async () => (await overlayValue()) === 120);
  });

  let countingFrom = 0;
  await s.step("starting the timer makes the overlay count down", async () => {
    await dashboard.getByTestId("timer-start").click();
    const first = await waitFor("overlay below 120", async () => {
      const value = await overlayValue();
      return value < 120 && value > 100 ? value : false;
    });
    await sleep(2_200);
    const later = await overlayValue();
    if (!(later < first)) throw new Error(`overlay did not count down: ${first} then ${later}`);
    countingFrom = later;
    await s.shot(overlay, "overlay-timer-running");
  });

  await s.step("a manual donation grows the timer and is listed", async () => {
    await dashboard.getByTestId("manual-amount").fill("50000");
    await dashboard.getByTestId("manual-currency").fill("VND");
    await dashboard.getByTestId("manual-submit").click();
    // The default rule buys 60 seconds per 10,000 VND: 50,000 VND adds 300.
    await waitFor("overlay grown by the donation", async () => (await overlayValue()) > countingFrom + 250);
    await waitFor(
      "donation in the recent events",
      async () => (await dashboard.locator('[data-testid="recent-events"] tr[data-source="manual"]').count()) > 0,
    );
    await s.shot(overlay, "overlay-timer-after-donation");
    await s.shot(dashboard, "dashboard-vi", { fullPage: true });
  });

  await s.step("switching to English changes the labels", async () => {
    const heading = dashboard.locator("#kv-timer-heading");
    const before = await heading.innerText();
    await dashboard.getByTestId("lang-en").click();
    await waitFor("English timer heading", async () => (await heading.innerText()) === "Timer" && before !== "Timer");
    await waitFor("English overlay status", async () => (await overlay.getByTestId("timer-status").innerText()).includes("Running"));
    await s.shot(dashboard, "dashboard-en", { fullPage: true });
    await s.shot(overlay, "overlay-timer-en");
  });

  await s.step("a refused history file names the donation and the field, in the page's language", async () => {
    const donation = (id, extra) => ({
      id,
      rawEventId: `r-${id}`,
      ledgerId: `l-${id}`,
      source: "wescan",
      externalId: `ext-${id}`,
      eventType: "donation",
      quantity: 1,
      amountVnd: "50000",
      valuationMethod: "exact",
      status: "accepted",
      addedSeconds: 300,
      occurredAt: "2026-01-01T00:00:00.000Z",
      createdAt: "2026-01-01T00:00:00.000Z",
      ...extra,
    });
    const file = {
      schemaVersion: 1,
      exportedAt: "2026-01-01T00:00:00.000Z",
      timer: { remainingSeconds: 0, mode: "stopped" },
      donations: [donation("d1"), donation("d2", { donorName: "n".repeat(501) })],
      timerEvents: [],
    };
    const panel = dashboard.locator('section[aria-labelledby="kv-history-heading"]');
    const refusal = panel.locator('[role="alert"]');
    const send = async (expected) => {
      await panel.locator('input[type="file"]').setInputFiles({
        name: "history.json",
        mimeType: "application/json",
        buffer: Buffer.from(JSON.stringify(file)),
      });
      await waitFor(`refusal "${expected}"`, async () => (await refusal.count()) > 0 && (await refusal.innerText()) === expected);
    };
    await dashboard.goto(`${program.base}/#/timer/history`);
    await panel.waitFor({ timeout: STEP_TIMEOUT_MS });
    await send("A donation in the history file holds a value that is not valid. Donation 2 of the file (id d2), field donorName.");
    await panel.screenshot({ path: join(s.shotDir, "history-refused-en.png") });
    await dashboard.getByTestId("lang-vi").click();
    await send("Nội dung một donation trong file lịch sử không hợp lệ. Donation thứ 2 (id d2), trường donorName.");
    await panel.screenshot({ path: join(s.shotDir, "history-refused-vi.png") });
  });

  await s.step("the history file saved is the program's own text", async () => {
    const panel = dashboard.locator('section[aria-labelledby="kv-history-heading"]');
    const download = dashboard.waitForEvent("download", { timeout: STEP_TIMEOUT_MS });
    await panel.getByRole("button", { name: "Xuất lịch sử (JSON)" }).click();
    const saved = join(s.tempDir("korvanel-e2e-history-"), (await download).suggestedFilename());
    await (await download).saveAs(saved);
    const programText = await (await fetch(`${program.base}/api/events/history/export`)).text();
    const moment = (text) => text.replace(/"exportedAt":"[^"]*"/, '"exportedAt":""');
    if (moment(readFileSync(saved, "utf8")) !== moment(programText)) throw new Error("the saved file is not the program's text");
  });

  await s.step("a history file larger than the import takes is refused before it is read, in both languages", async () => {
    // Sparse: 2 GiB on the page, nothing on the disk; never read by the page.
    const large = join(s.tempDir("korvanel-e2e-history-"), "history.json");
    writeFileSync(large, "");
    truncateSync(large, 2 * 1024 * 1024 * 1024);
    const panel = dashboard.locator('section[aria-labelledby="kv-history-heading"]');
    const refusal = panel.locator('[role="alert"]');
    const said = [
      ["vi", /^File lịch sử nặng 2\.048 MB, lớn hơn [\d.,]+ MB mà Korvanel nhận khi nhập\.$/],
      ["en", /^The history file is 2,048 MB, more than the [\d.,]+ MB Korvanel takes in an import\.$/],
    ];
    await panel.locator('input[type="file"]').setInputFiles(large);
    for (const [language, words] of said) {
      await dashboard.getByTestId(`lang-${language}`).click();
      await waitFor(`refusal in ${language}`, async () => (await refusal.count()) === 1 && words.test(await refusal.innerText()));
      await panel.screenshot({ path: join(s.shotDir, `history-too-large-${language}.png`) });
    }
  });
}
