// Configuration backup as a streamer uses it: a package downloaded from the
// panel, previewed again, confirmed, the program restarting by itself to
// commit it, and the outcome shown after the restart.

import { readFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";

// The restarted program is the first one's child, not the kit's: it is
// stopped here through its own control route.
async function stopRestarted(root, base) {
  try {
    const instance = JSON.parse(readFileSync(join(root, "data", "instance.json"), "utf8"));
    await fetch(`${base}/api/system/shutdown`, {
      method: "POST",
      headers: { "x-korvanel-instance-token": String(instance.controlToken ?? "") },
    });
  } catch {
    // Nothing answers: nothing to stop.
  }
}

export default async function run(s) {
  let program;
  let browser;
  let page;
  let saved;
  let restarted = false;

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
    page = await browser.newPage();
    await page.goto(`${program.base}/#/system`);
    await page.getByTestId("configuration-panel").waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  const panel = () => page.getByTestId("configuration-panel");

  await s.step("a short password is refused before anything is sent", async () => {
    await page.getByTestId("configuration-export-password").fill("1234567");
    await page.getByTestId("configuration-export").click();
    await page.getByTestId("configuration-error").waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("the package is downloaded", async () => {
    await page.getByTestId("configuration-export-password").fill("mật khẩu an toàn");
    const download = page.waitForEvent("download", { timeout: 60_000 });
    await page.getByTestId("configuration-export").click();
    const file = await download;
    if (!/^Korvanel-settings-\d{8}-\d{6}\.korvanel$/.test(file.suggestedFilename())) {
      throw new Error(`file name ${file.suggestedFilename()}`);
    }
    saved = join(s.tempDir("korvanel-e2e-package-"), file.suggestedFilename());
    await file.saveAs(saved);
    if (readFileSync(saved).subarray(0, 8).toString("latin1") !== "QUENCFG1") throw new Error("not a package");
    await page.getByTestId("configuration-exported").waitFor({ timeout: STEP_TIMEOUT_MS });
    await panel().scrollIntoViewIfNeeded();
    await s.shot(panel(), "configuration-exported");
  });

  await s.step("the package is previewed", async () => {
    await page.getByTestId("configuration-file").setInputFiles(saved);
    await page.getByTestId("configuration-import-password").fill("mật khẩu an toàn");
    await page.getByTestId("configuration-preview").click();
    await page.getByTestId("configuration-summary").waitFor({ timeout: 60_000 });
    const text = await page.getByTestId("configuration-summary").innerText();
    if (!text.includes("5.1.0")) throw new Error(`summary: ${text}`);
    await s.shot(panel(), "configuration-preview");
  });

  await s.step("cancel lets the package go and a new preview works", async () => {
    await page.getByTestId("configuration-cancel").click();
    await waitFor("summary gone", async () => (await page.getByTestId("configuration-summary").count()) === 0);
    await page.getByTestId("configuration-preview").click();
    await page.getByTestId("configuration-summary").waitFor({ timeout: 60_000 });
  });

  await s.step("confirming restarts the program and shows the outcome", async () => {
    await page.getByTestId("configuration-confirm").click();
    restarted = true;
    await page.getByTestId("configuration-restarting").waitFor({ timeout: STEP_TIMEOUT_MS });
    await s.shot(panel(), "configuration-restarting");
    await waitFor("the first program left", async () => program.exited() !== null, 30_000);
    await waitFor(
      "restore outcome",
      async () => (await page.getByTestId("configuration-last").getAttribute("data-success")) === "true",
      60_000,
    );
    await s.shot(panel(), "configuration-restored");
  });

  if (restarted) await stopRestarted(program.root, program.url);
}
