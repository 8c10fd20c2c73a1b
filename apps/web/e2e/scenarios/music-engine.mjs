// The music engine card as a streamer sees it: not installed, then an
// install from a loopback release host under github.com's name (through the
// test seam) whose archives are no pinned release, so the card ends on the
// sentence saying why this build cannot finish the install and where the
// folder goes by hand, with the bytes received and a retry; a folder then
// laid by hand as docs/music-engine.md says is ready without a restart. In
// both languages and never with a code.

import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";
import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { chooseLanguage, expectOnlyWords } from "../screen-words.mjs";
import { makeCertificates } from "../standins.mjs";

const HOST = "github.com";

export default async function run(s) {
  let program;
  let browser;
  let page;
  let hostServer;
  const dir = s.tempDir("korvanel-e2e-music-engine-");
  const certs = makeCertificates(dir, [HOST]);
  const install = () => panel().getByRole("button", { name: /^(Cài đặt|Thử lại)$/ });
  const body = Buffer.alloc(2 * 1024 * 1024, 9);

  await s.step("release host serves archives that fail the pins", async () => {
    hostServer = createServer({ key: certs.key, cert: certs.cert }, async (req, res) => {
      if (!req.url.includes("/releases/download/")) {
        res.writeHead(404);
        res.end();
        return;
      }
      // Paced, so that the card's progress is seen moving.
      res.writeHead(200, { "content-type": "application/zip", "content-length": String(body.length) });
      for (let at = 0; at < body.length; at += 128 * 1024) {
        res.write(body.subarray(at, at + 128 * 1024));
        await sleep(300);
      }
      res.end();
    });
    await new Promise((resolve) => hostServer.listen(0, "127.0.0.1", resolve));
  });

  await s.step("program answers /health", async () => {
    program = await s.startProgram({
      env: {
        KORVANEL_TEST_RESOLVE: `${HOST}:443:127.0.0.1:${hostServer.address().port}`,
        KORVANEL_TEST_CA_FILE: certs.ca,
      },
    });
  });

  const panel = (language = "vi") =>
    page.getByRole("region", { name: language === "vi" ? "Bộ phát nhạc donate" : "Donation music engine" });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
    page = await browser.newPage();
    await page.goto(`${program.base}/#/music`);
    await panel().waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("the card says not installed and offers the install", async () => {
    await waitFor("state shown", async () => (await panel().getAttribute("data-state")) === "not_installed");
    if (await install().isDisabled()) throw new Error("install not offered");
    await expectOnlyWords(panel(), "vi", "engine card before the install");
    await panel().scrollIntoViewIfNeeded();
    await s.shot(panel(), "music-engine-not-installed");
  });

  await s.step("an install shows its bytes and ends on why this build cannot finish it", async () => {
    await install().click();
    await waitFor("download under way", async () => (await panel().getAttribute("data-state")) === "installing");
    await waitFor("bytes shown", async () => {
      const text = await page
        .getByTestId("music-engine-bytes")
        .innerText()
        .catch(() => "");
      return text.length > 0 && !text.startsWith("0.0 /") ? text : false;
    });
    await expectOnlyWords(panel(), "vi", "engine card downloading");
    await s.shot(panel(), "music-engine-downloading");
    await waitFor("install failed", async () => (await panel().getAttribute("data-state")) === "failed", 60_000);
    const error = await page.getByTestId("music-engine-error").innerText();
    for (const words of ["chưa ghi sẵn mã kiểm tra SHA-256", "data/music-engine"]) {
      if (!error.includes(words)) throw new Error(`the reason is not told (${words}): ${error}`);
    }
    if (await install().isDisabled()) throw new Error("retry not offered");
    await expectOnlyWords(panel(), "vi", "failed engine card");
    await s.shot(panel(), "music-engine-failed");
  });

  await s.step("the card reads in English", async () => {
    await chooseLanguage(page, "en");
    await panel("en").waitFor({ timeout: STEP_TIMEOUT_MS });
    const error = await page.getByTestId("music-engine-error").innerText();
    if (!error.includes("carries no SHA-256 digests")) throw new Error(`the reason is not told in English: ${error}`);
    await expectOnlyWords(panel("en"), "en", "failed engine card");
    await s.shot(panel("en"), "music-engine-failed-en");
  });

  await s.step("a folder laid by hand is ready without a restart", async () => {
    const folder = join(program.root, "data", "music-engine", "ytdlp-2026.08.19-deno-2.9.6");
    for (const [path, text] of [
      ["resolver/yt-dlp", "#!/bin/sh\nexit 1\n"],
      ["javascript/deno", "#!/bin/sh\nexit 1\n"],
      ["installed", ""],
    ]) {
      mkdirSync(join(folder, path, ".."), { recursive: true });
      writeFileSync(join(folder, path), text);
      chmodSync(join(folder, path), 0o755);
    }
    await waitFor("ready shown", async () => (await page.getByTestId("music-engine-state").innerText()) === "Installed and ready.");
    if ((await panel("en").getByRole("button").count()) !== 0) throw new Error("an install still offered");
    await expectOnlyWords(panel("en"), "en", "ready engine card");
    await s.shot(panel("en"), "music-engine-ready-en");
  });

  hostServer?.closeAllConnections();
  hostServer?.close();
}
