// The dashboard's throwing-sticker page: a saved change shows the new
// settings revision, and a save from a tab that read an older revision is
// refused and the tab loads the newer settings.

import { join } from "node:path";
import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";

export default async function run(s) {
  let program;
  let browser;
  let first;
  let second;

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
  });

  const revisionOf = async (page) => {
    const text = await page.getByTestId("throwing-revision").innerText();
    const match = /(\d+)\s*$/.exec(text.trim());
    return match ? Number(match[1]) : Number.NaN;
  };
  const panel = (page) => page.locator("#throwing-sticker");

  let revision = 0;
  await s.step("two dashboards show the throwing sticker and its revision", async () => {
    first = await browser.newPage();
    await first.goto(`${program.base}/#/throwing-sticker`);
    await first.getByTestId("throwing-count").waitFor({ timeout: STEP_TIMEOUT_MS });
    revision = await waitFor("a revision", async () => {
      const r = await revisionOf(first);
      return Number.isFinite(r) && r > 0 ? r : false;
    });
    second = await browser.newPage();
    await second.goto(`${program.base}/#/throwing-sticker`);
    await second.getByTestId("throwing-count").waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("saving a change shows the new revision", async () => {
    // The second tab starts its own edit on the revision both read.
    await second.getByTestId("throwing-count").fill("5");
    await first.getByTestId("throwing-count").fill("3");
    await first.getByTestId("throwing-save").click();
    await waitFor("the saved notice", async () =>
      (await panel(first).getByRole("status").innerText()).includes(String(revision + 1)),
    );
    if ((await revisionOf(first)) !== revision + 1) throw new Error("revision did not move on");
    const stored = await fetch(`${program.url}/api/throwing-sticker`).then((r) => r.json());
    if (stored.settings.count !== 3) throw new Error(`stored count ${stored.settings.count}`);
    await panel(first).screenshot({ path: join(s.shotDir, "throwing-sticker-saved.png") });
  });

  await s.step("a tab that read the old revision is refused and reloads", async () => {
    await second.getByTestId("throwing-save").click();
    await waitFor("the refusal", async () =>
      (await panel(second).getByRole("alert").innerText()).includes("Thiết lập đã đổi ở tab khác"),
    );
    await waitFor("the newer settings", async () => (await second.getByTestId("throwing-count").inputValue()) === "3");
    if ((await revisionOf(second)) !== revision + 1) throw new Error("the tab kept the old revision");
    await panel(second).screenshot({ path: join(s.shotDir, "throwing-sticker-refused.png") });
  });
}
