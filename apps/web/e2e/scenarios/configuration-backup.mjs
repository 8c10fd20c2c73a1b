// Configuration backup as a streamer uses it: a package downloaded from the
// panel, a wrong password told in words, previewed again, confirmed, the
// program restarting by itself to commit it, and the outcome shown after the
// restart, in both languages and never with a code; an earlier restore cut
// off is told as undone; a damaged sticker in its folder, and each of a pack
// of hundreds more, is left out of the package and named with its reason.

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { discPng } from "../media-fixtures.mjs";
import { chooseLanguage, expectOnlyWords } from "../screen-words.mjs";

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

  // A sticker cut short in its folder, and a pack of hundreds more: the
  // export leaves every one out and names it.
  const packed = Array.from({ length: 300 }, (_, i) => `stickers/pack-${String(i).padStart(3, "0")}.png`);
  await s.step("program answers /health", async () => {
    const whole = discPng([200, 120, 40]);
    const cut = whole.subarray(0, Math.floor(whole.length / 2));
    program = await s.startProgram({
      prepare: (root) => {
        mkdirSync(join(root, "media", "stickers"), { recursive: true });
        writeFileSync(join(root, "media", "stickers", "cut.png"), cut);
        for (const path of packed) writeFileSync(join(root, "media", path), cut);
        // The outcome an earlier restore left when the app was closed part-way through its commit.
        mkdirSync(join(root, "data", "configuration-restore"), { recursive: true });
        writeFileSync(
          join(root, "data", "configuration-restore", "status.json"),
          JSON.stringify({ id: "5d3f3c39-5a0c-4d4b-9d2c-0b8f4c1e7a61", interrupted: true, message: "", success: false }),
        );
      },
    });
  });

  const panel = (language = "vi") =>
    page.getByRole("region", {
      name: language === "vi" ? "Sao lưu và khôi phục cấu hình" : "Configuration backup and restore",
    });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
    page = await browser.newPage();
    await page.goto(`${program.base}/#/system`);
    await panel().waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("a restore cut off and undone is told as such, not as a fault of the file, space or rights", async () => {
    for (const [language, words] of [
      ["vi", "Lần khôi phục trước bị gián đoạn (app đã tắt giữa chừng) nên đã được hoàn tác"],
      ["en", "The last restore was interrupted (the app closed part-way), so it was undone"],
    ]) {
      if (language === "en") await chooseLanguage(page, "en");
      const last = panel(language).getByTestId("configuration-last");
      await last.waitFor({ timeout: STEP_TIMEOUT_MS });
      const text = await last.innerText();
      if (!text.startsWith(words) || /dung lượng|free space/.test(text)) throw new Error(`outcome (${language}): ${text}`);
      await expectOnlyWords(panel(language), language, "configuration card after a restore cut off");
      await s.shot(panel(language), `configuration-cut-off-${language}`);
    }
    await chooseLanguage(page, "vi");
    await panel().waitFor({ timeout: STEP_TIMEOUT_MS });
  });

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
    const leftOut = await page.getByTestId("configuration-left-out").innerText();
    // Named as the media library shows it, with the library's reason.
    if (!leftOut.includes("cut.png: Ảnh bị hỏng hoặc không trọn vẹn; hãy xuất lại ảnh.")) throw new Error(`left out: ${leftOut}`);
    if (!leftOut.includes(`Không đưa vào gói ${packed.length + 1} file`)) throw new Error(`left out count: ${leftOut.slice(0, 200)}`);
    const missing = packed.filter((path) => !leftOut.includes(`${path.replace(/^stickers\//, "")}: Ảnh bị hỏng`));
    if (missing.length > 0) throw new Error(`not named: ${missing.slice(0, 5).join(", ")} (${missing.length})`);
    await expectOnlyWords(panel(), "vi", "configuration card after an export that left a file out");
    await panel().scrollIntoViewIfNeeded();
    await s.shot(panel(), "configuration-exported");
  });

  await s.step("the file left out is named in English too", async () => {
    await chooseLanguage(page, "en");
    await panel("en").waitFor({ timeout: STEP_TIMEOUT_MS });
    await page.getByTestId("configuration-export-password").fill("mật khẩu an toàn");
    const download = page.waitForEvent("download", { timeout: 60_000 });
    await page.getByTestId("configuration-export").click();
    await download;
    await page.getByTestId("configuration-left-out").waitFor({ timeout: STEP_TIMEOUT_MS });
    const leftOut = await page.getByTestId("configuration-left-out").innerText();
    if (
      !leftOut.includes("Left out of the package") ||
      !leftOut.includes("cut.png: The picture is damaged or incomplete; export it again.")
    ) {
      throw new Error(`left out in English: ${leftOut}`);
    }
    await expectOnlyWords(panel("en"), "en", "configuration card after an export that left a file out");
    await s.shot(panel("en"), "configuration-exported-en");
    await chooseLanguage(page, "vi");
    await panel().waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("an uploaded picture damaged on disk stops the export, which names it as the library does in both languages", async () => {
    const whole = discPng([60, 160, 220]);
    const form = new FormData();
    form.append("name", "logo");
    form.append("kind", "image");
    form.append("file", new Blob([whole]), "logo.png");
    const uploaded = await fetch(`${program.base}/api/alerts/media`, { method: "POST", headers: { Origin: program.base }, body: form });
    if (uploaded.status !== 201) throw new Error(`upload answered ${uploaded.status}: ${await uploaded.text()}`);
    const asset = await uploaded.json();
    writeFileSync(join(program.root, "media", "alerts", asset.fileName), whole.subarray(0, Math.floor(whole.length / 2)));
    for (const [language, words] of [
      [
        "vi",
        `media đã tải lên logo không dùng được. Ảnh bị hỏng hoặc không trọn vẹn nên không hiển thị được; hãy xuất lại ảnh rồi tải lên lần nữa. Hãy xóa`,
      ],
      [
        "en",
        `the uploaded medium logo cannot be used. The picture is damaged or incomplete and cannot be shown. Export it again and upload it once more. Delete it`,
      ],
    ]) {
      if (language === "en") await chooseLanguage(page, "en");
      await page.getByTestId("configuration-export-password").fill("mật khẩu an toàn");
      await page.getByTestId("configuration-export").click();
      const error = page.getByTestId("configuration-error");
      await waitFor(
        `the refusal naming the file (${language})`,
        async () => (await error.count()) > 0 && (await error.innerText()).includes(words),
      );
      await expectOnlyWords(panel(language), language, "configuration card after a refused export");
      await s.shot(panel(language), `configuration-export-refused-${language}`);
    }
    await chooseLanguage(page, "vi");
    const removed = await fetch(`${program.base}/api/alerts/media/${asset.id}`, { method: "DELETE", headers: { Origin: program.base } });
    if (removed.status !== 204) throw new Error(`delete answered ${removed.status}`);
  });

  await s.step("a wrong password is told in words and the file chosen is named", async () => {
    await page.getByTestId("configuration-file").setInputFiles(saved);
    const name = await page.getByTestId("configuration-file-name").innerText();
    if (!name.endsWith(".korvanel")) throw new Error(`chosen file shown as ${name}`);
    await page.getByTestId("configuration-import-password").fill("mật khẩu sai rồi");
    await panel().getByRole("button", { name: "Xem trước gói" }).click();
    const error = page.getByTestId("configuration-error");
    await error.waitFor({ timeout: 60_000 });
    if (!(await error.innerText()).startsWith("Không đọc được gói")) throw new Error(`refusal: ${await error.innerText()}`);
    await expectOnlyWords(panel(), "vi", "configuration card after a wrong password");
    await s.shot(panel(), "configuration-wrong-password");
  });

  await s.step("the package is previewed", async () => {
    await page.getByTestId("configuration-import-password").fill("mật khẩu an toàn");
    await page.getByTestId("configuration-preview").click();
    await page.getByTestId("configuration-summary").waitFor({ timeout: 60_000 });
    const text = await page.getByTestId("configuration-summary").innerText();
    if (!text.includes("5.1.0")) throw new Error(`summary: ${text}`);
    await expectOnlyWords(panel(), "vi", "configuration card with a preview");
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
    await expectOnlyWords(panel(), "vi", "configuration card after the restore");
    await s.shot(panel(), "configuration-restored");
  });

  await s.step("the card reads in English after the restore", async () => {
    await chooseLanguage(page, "en");
    await panel("en").waitFor({ timeout: STEP_TIMEOUT_MS });
    const last = await page.getByTestId("configuration-last").innerText();
    if (!last.startsWith("The last restore finished")) throw new Error(`outcome in English: ${last}`);
    await expectOnlyWords(panel("en"), "en", "configuration card after the restore");
    await s.shot(panel("en"), "configuration-restored-en");
  });

  if (restarted) await stopRestarted(program.root, program.url);
}
