// The support page as a streamer sees it: the crash of the last run offered,
// a bug report kept on this PC (no crash-reporting service configured) with
// its delivery state and the pause before the next one, the crash dismissed
// after a confirmation, a refusal of the program and the page in English;
// never a code or a variable name on screen.

import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { chooseLanguage, expectOnlyWords } from "../screen-words.mjs";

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
          JSON.stringify({
            occurredAt: "2026-01-01T10:00:00+00:00",
            version: "5.1.0",
            message: "ledger invariant broke",
            location: "run_app.cpp:10:4",
          }),
        );
      },
    });
  });

  const panel = (language = "vi") =>
    page.getByRole("region", { name: language === "vi" ? "Hỗ trợ và báo lỗi" : "Support and bug reports" });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
    page = await browser.newPage();
    await page.goto(`${program.base}/#/system`);
    await panel().waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("the crash is offered", async () => {
    await page.getByTestId("support-crash").waitFor({ timeout: STEP_TIMEOUT_MS });
    const text = await page.getByTestId("support-crash").innerText();
    if (!text.includes("ledger invariant broke")) throw new Error(`crash not shown: ${text}`);
    // Where reports go is said in words, not by the variable that sets it.
    await panel().getByText("chưa có dịch vụ nhận báo lỗi").waitFor({ timeout: STEP_TIMEOUT_MS });
    await expectOnlyWords(panel(), "vi", "support card with a crash");
    await panel().scrollIntoViewIfNeeded();
    await s.shot(panel(), "support-crash-offered");
  });

  await s.step("a report the program refuses is told in English by its reason", async () => {
    await chooseLanguage(page, "en");
    const card = panel("en");
    await card.waitFor({ timeout: STEP_TIMEOUT_MS });
    // The label names the program's own bounds.
    await card.getByLabel("Message (10 to 4,000 characters)").fill("The timer stopped halfway through a donation");
    // A well-formed address over the program's length: only the program refuses it.
    await card.getByLabel("Contact e-mail").fill(`${"a".repeat(250)}@example.com`);
    await card.getByRole("button", { name: "Send report" }).click();
    await card.getByText("The contact e-mail is not a valid address.").waitFor({ timeout: STEP_TIMEOUT_MS });
    await expectOnlyWords(card, "en", "support card after a refused report");
    await s.shot(card, "support-refused-en");
    await card.getByLabel("Contact e-mail").fill("");
    await card.getByLabel("Message (10 to 4,000 characters)").fill("");
    await chooseLanguage(page, "vi");
    await panel().waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("a report is kept locally and starts the pause", async () => {
    await panel().getByRole("button", { name: "Báo cáo sự cố này" }).click();
    await panel().getByLabel("Nội dung").fill("Korvanel bị tắt đột ngột. Mình đang làm: chỉnh bộ đếm giờ khi có donate");
    await panel().getByRole("button", { name: "Gửi báo cáo" }).click();
    await waitFor("delivery state shown", async () => (await page.getByTestId("support-last").getAttribute("data-state")) === "local_only");
    await page.getByTestId("support-pause").waitFor({ timeout: STEP_TIMEOUT_MS });
    if (!(await page.getByTestId("support-submit").isDisabled())) throw new Error("submit offered during the pause");
    const stored = readdirSync(join(program.root, "data", "support-reports")).filter((n) => n.endsWith(".pending.json"));
    if (stored.length !== 1) throw new Error(`outbox holds ${stored.join(", ")}`);
    await expectOnlyWords(panel(), "vi", "support card after a report");
    await s.shot(panel(), "support-report-local-paused");
  });

  await s.step("the crash is dismissed after a confirmation", async () => {
    let asked = null;
    page.once("dialog", (dialog) => {
      asked = dialog.message();
      void dialog.dismiss();
    });
    await panel().getByRole("button", { name: "Bỏ qua" }).click();
    await waitFor("confirmation asked", async () => asked !== null);
    if ((await page.getByTestId("support-crash").count()) !== 1) throw new Error("the crash went without a yes");
    page.once("dialog", (dialog) => void dialog.accept());
    await panel().getByRole("button", { name: "Bỏ qua" }).click();
    await waitFor("crash gone", async () => (await page.getByTestId("support-crash").count()) === 0);
    await s.shot(panel(), "support-crash-dismissed");
  });

  await s.step("the page reads in English", async () => {
    await chooseLanguage(page, "en");
    await panel("en").waitFor({ timeout: STEP_TIMEOUT_MS });
    await expectOnlyWords(panel("en"), "en", "support card");
    await s.shot(panel("en"), "support-en");
  });
}
