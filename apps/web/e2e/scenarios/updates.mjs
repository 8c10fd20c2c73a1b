// The update panel as a streamer sees it: without an update source it says
// so in words; then a signed release offered by a loopback update host under
// its real name (through the test seam), its notes, a damaged download told
// in words, the download's progress bar and the ready state, in both
// languages and never with a code. The install is left out here: it ends the
// program, and is checked from outside by the program's own tests.

import { generateKeyPairSync, sign, createHash } from "node:crypto";
import { createServer } from "node:https";
import { crc32 } from "node:zlib";
import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { chooseLanguage, expectOnlyWords } from "../screen-words.mjs";
import { makeCertificates } from "../standins.mjs";

const HOST = "updates.example.test";
const MANIFEST_PATH = "/stable/update-manifest.json";
const ARCHIVE_PATH = "/stable/Korvanel-v5.2.0.zip";

/** A stored (uncompressed) ZIP archive; `mode` is recorded as Unix permissions. */
function makeZip(entries) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const { name, data, mode } of entries) {
    const nameBytes = Buffer.from(name, "utf8");
    const crc = crc32(data) >>> 0;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    locals.push(local, nameBytes, data);
    const dir = Buffer.alloc(46);
    dir.writeUInt32LE(0x02014b50, 0);
    dir.writeUInt16LE((3 << 8) | 20, 4);
    dir.writeUInt16LE(20, 6);
    dir.writeUInt16LE(0x0800, 8);
    dir.writeUInt32LE(crc, 16);
    dir.writeUInt32LE(data.length, 20);
    dir.writeUInt32LE(data.length, 24);
    dir.writeUInt16LE(nameBytes.length, 28);
    dir.writeUInt32LE(((mode ?? 0o100644) << 16) >>> 0, 38);
    dir.writeUInt32LE(offset, 42);
    central.push(dir, nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

/** The canonical text the release signature covers: nine members, no blanks. */
function signedBytes(u) {
  const keys = ["channel", "version", "publishedAt", "notes", "downloadUrl", "sha256", "sizeBytes", "minimumVersion", "critical"];
  return `{${keys.map((k) => `${JSON.stringify(k)}:${JSON.stringify(u[k])}`).join(",")}}`;
}

export default async function run(s) {
  let program;
  let browser;
  let page;
  let hostServer;
  const dir = s.tempDir("korvanel-e2e-updates-");
  const certs = makeCertificates(dir, [HOST]);
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const publicHex = publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("hex");

  const archive = makeZip([
    { name: "korvanel", data: Buffer.alloc(3 * 1024 * 1024, 7), mode: 0o100755 },
    { name: "LICENSE", data: Buffer.from("licence text") },
    { name: "release.json", data: Buffer.from('{"schemaVersion":1,"product":"korvanel","version":"5.2.0","channel":"stable"}') },
  ]);
  const release = {
    channel: "stable",
    version: "5.2.0",
    publishedAt: "2026-03-01T10:00:00+07:00",
    notes: "Bộ đếm chạy mượt hơn khi có nhiều donate cùng lúc.\nSửa lỗi overlay mất kết nối.",
    downloadUrl: `https://${HOST}${ARCHIVE_PATH}`,
    sha256: createHash("sha256").update(archive).digest("hex"),
    sizeBytes: archive.length,
    minimumVersion: "5.0.0",
    critical: false,
  };
  const manifest = JSON.stringify({
    schemaVersion: 1,
    signed: release,
    signature: {
      algorithm: "ed25519",
      keyId: "korvanel-release-2026-01",
      value: sign(null, Buffer.from(signedBytes(release)), privateKey).toString("base64"),
    },
  });

  await s.step("without an update source the card says so in words", async () => {
    const bare = await s.startProgram();
    browser = await s.launchBrowser();
    const first = await browser.newPage();
    await first.goto(`${bare.base}/#/system`);
    const card = first.getByRole("region", { name: "Cập nhật Korvanel" });
    await card.getByText("chưa được cho biết nơi kiểm tra bản mới").waitFor({ timeout: STEP_TIMEOUT_MS });
    if ((await card.getByRole("button").count()) !== 0) throw new Error("buttons offered without a source");
    await expectOnlyWords(card, "vi", "update card without a source");
    await card.scrollIntoViewIfNeeded();
    await s.shot(card, "updates-not-configured");
    await first.close();
    await bare.stop();
  });

  let archiveRequests = 0;
  await s.step("update host serves a signed release", async () => {
    hostServer = createServer({ key: certs.key, cert: certs.cert }, async (req, res) => {
      if (req.url === MANIFEST_PATH) {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(manifest);
        return;
      }
      if (req.url === ARCHIVE_PATH) {
        // The first download is damaged (its digest differs); later ones are
        // paced, so that the progress bar is seen moving.
        const body = archiveRequests++ === 0 ? Buffer.alloc(archive.length, 1) : archive;
        res.writeHead(200, { "content-type": "application/zip", "content-length": String(body.length) });
        for (let at = 0; at < body.length; at += 256 * 1024) {
          res.write(body.subarray(at, at + 256 * 1024));
          await sleep(archiveRequests === 1 ? 0 : 250);
        }
        res.end();
        return;
      }
      res.writeHead(404);
      res.end();
    });
    await new Promise((resolve) => hostServer.listen(0, "127.0.0.1", resolve));
  });

  await s.step("program answers /health", async () => {
    program = await s.startProgram({
      env: {
        KORVANEL_UPDATE_MANIFEST_URL: `https://${HOST}${MANIFEST_PATH}`,
        KORVANEL_TEST_RESOLVE: `${HOST}:443:127.0.0.1:${hostServer.address().port}`,
        KORVANEL_TEST_CA_FILE: certs.ca,
        KORVANEL_TEST_UPDATE_PUBLIC_KEY: publicHex,
      },
    });
  });

  const panel = (language = "vi") => page.getByRole("region", { name: language === "vi" ? "Cập nhật Korvanel" : "Korvanel updates" });

  await s.step("browser starts", async () => {
    page = await browser.newPage();
    await page.goto(`${program.base}/#/system`);
    await panel().waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("a check shows the new release with its notes", async () => {
    await page.getByTestId("update-check").click();
    await waitFor("release 5.2.0 offered", async () => (await panel().getAttribute("data-phase")) === "available");
    const text = await page.getByTestId("update-release").innerText();
    if (!text.includes("5.2.0")) throw new Error(`release not shown: ${text}`);
    if (!(await page.getByTestId("update-notes").innerText()).includes("mượt hơn")) throw new Error("notes not shown");
    await panel().scrollIntoViewIfNeeded();
    await s.shot(panel(), "updates-available");
  });

  await s.step("a damaged download is told in words, once", async () => {
    await page.getByTestId("update-download").click();
    await waitFor("download refused", async () => (await panel().getAttribute("data-phase")) === "error", 30_000);
    const text = await panel().innerText();
    if (!text.includes("File cập nhật không toàn vẹn. Hãy thử tải lại sau.")) throw new Error(`no damaged text: ${text}`);
    if (text.split("File cập nhật không toàn vẹn").length !== 2) throw new Error(`the failure is told twice: ${text}`);
    await expectOnlyWords(panel(), "vi", "update card after a damaged download");
    await s.shot(panel(), "updates-damaged");
    // The same failure in English, by the code the status carries beside its text.
    await chooseLanguage(page, "en");
    await panel("en").waitFor({ timeout: STEP_TIMEOUT_MS });
    const english = await panel("en").innerText();
    if (!english.includes("The update file is damaged. Try downloading it again later."))
      throw new Error(`no damaged text in English: ${english}`);
    await expectOnlyWords(panel("en"), "en", "update card after a damaged download");
    await s.shot(panel("en"), "updates-damaged-en");
    await chooseLanguage(page, "vi");
    await panel().waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("the download shows its progress and ends ready", async () => {
    await page.getByTestId("update-download").click();
    const midway = await waitFor("progress under way", async () => {
      if ((await panel().getAttribute("data-phase")) !== "downloading") return false;
      const value = Number(
        await page
          .getByTestId("update-percent")
          .innerText()
          .then((t) => t.replace("%", "")),
      );
      return value > 0 && value <= 99 ? value : false;
    });
    await s.shot(panel(), "updates-downloading");
    await waitFor("release ready", async () => (await panel().getAttribute("data-phase")) === "ready", 60_000);
    const percent = await page.getByTestId("update-percent").innerText();
    if (percent !== "100%") throw new Error(`progress at ready: ${percent} (midway ${midway})`);
    if (await page.getByTestId("update-install").isDisabled()) throw new Error("install not offered when ready");
    await expectOnlyWords(panel(), "vi", "update card when ready");
    await s.shot(panel(), "updates-ready");
  });

  await s.step("the panel reads in English", async () => {
    await chooseLanguage(page, "en");
    await panel("en").waitFor({ timeout: STEP_TIMEOUT_MS });
    await expectOnlyWords(panel("en"), "en", "update card when ready");
    await s.shot(panel("en"), "updates-ready-en");
  });

  hostServer?.closeAllConnections();
  hostServer?.close();
}
