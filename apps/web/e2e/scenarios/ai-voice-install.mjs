// The AI voice install card as a streamer sees it: not installed, then one
// click that leases the voice pack from a loopback engine broker and starts
// the install, whose uv download (from a loopback host under github.com's
// name, through the test seam) is refused, so the card walks from its first
// stages to the network failure in words and offers the install again; the
// retry gets a uv archive that is no pinned release, and the card says why
// this build cannot finish the install and where the folder goes by hand. A
// program with no install server says that in words too, and one started on
// an engine folder laid by hand as docs/ai-voice.md says finds it installed.
// Both languages, never a code.

import { mkdirSync, symlinkSync, truncateSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";
import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { chooseLanguage, expectOnlyWords } from "../screen-words.mjs";
import { makeCertificates } from "../standins.mjs";

const HOSTS = ["github.com", "broker.korvanel.test"];

// The engine folder as a streamer lays it by hand: the manifest this build
// accepts, a Python home the venv points at, and model files of their sizes.
const MODEL_FILES = [
  ["onnx_int8/vieneu_prefill.onnx", 1090823],
  ["onnx_int8/vieneu_decode_step.onnx", 1062040],
  ["onnx_int8/vieneu_acoustic_cached.onnx", 7207223],
  ["onnx_int8/vieneu_backbone_shared.data", 103891968],
  ["onnx_int8/vieneu_v3_heads.npz", 52219622],
  ["onnx_int8/config.json", 2152],
  ["onnx_int8/tokenizer.json", 22320],
  ["codec/moss_audio_tokenizer_decode_full.onnx", 681902],
  ["codec/moss_audio_tokenizer_decode_shared.data", 44198912],
  ["codec/codec_browser_onnx_meta.json", 17036],
];

function layEngineByHand(root) {
  const engine = join(root, "data", "tts-engine", "vieneu-v3-turbo");
  const home = join(engine, "python", "cpython-3.12.11-linux-x86_64-gnu", "bin");
  mkdirSync(home, { recursive: true });
  writeFileSync(join(home, "python3"), "#!/bin/sh\nexit 1\n", { mode: 0o755 });
  mkdirSync(join(engine, "venv", "bin"), { recursive: true });
  writeFileSync(join(engine, "venv", "pyvenv.cfg"), "home = /elsewhere/bin\nversion_info = 3.12.11\n");
  symlinkSync("/elsewhere/bin/python3", join(engine, "venv", "bin", "python"));
  for (const [name, bytes] of MODEL_FILES) {
    const path = join(engine, "models", name);
    mkdirSync(join(path, ".."), { recursive: true });
    writeFileSync(path, "");
    truncateSync(path, bytes);
  }
  const zeros = "0".repeat(40);
  writeFileSync(
    join(engine, "install-manifest.json"),
    JSON.stringify({
      schemaVersion: 4,
      vieneuVersion: "3.3.0",
      modelRevision: zeros,
      codecRevision: zeros,
      pythonVersion: "3.12.11",
      dependencyLockRevision: "2026-08-27.preset-lite.1",
      uvVersion: "0.8.0",
      installedAt: "2026-01-01T00:00:00Z",
    }),
  );
}

export default async function run(s) {
  let program;
  let browser;
  let page;
  let hostServer;
  const dir = s.tempDir("korvanel-e2e-ai-voice-");
  const certs = makeCertificates(dir, HOSTS);
  const seen = [];
  // "refuse": every download is answered 404; "unpinned": with bytes of no
  // pinned release (and no wait before the next attempt).
  let releases = "refuse";
  const archive = Buffer.alloc(2 * 1024 * 1024, 7);

  await s.step("broker leases a pack, the release host refuses uv", async () => {
    hostServer = createServer({ key: certs.key, cert: certs.cert }, async (req, res) => {
      seen.push(`${req.method} ${req.url}`);
      if (req.url === "/v1/ai-engine/lease" && req.method === "POST") {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(
          JSON.stringify({
            downloadPath: "/v1/ai-engine/download",
            downloadToken: "t".repeat(64),
            bytes: 1000,
            sha256: "a".repeat(64),
            packRevision: "rev-1",
          }),
        );
        return;
      }
      if (releases === "unpinned") {
        res.writeHead(200, { "content-type": "application/gzip", "content-length": String(archive.length), "retry-after": "0" });
        res.end(archive);
        return;
      }
      // Held a little, so that the card is seen in its download stage.
      await sleep(2500);
      res.writeHead(404);
      res.end("not here");
    });
    await new Promise((resolve) => hostServer.listen(0, "127.0.0.1", resolve));
  });

  await s.step("program answers /health", async () => {
    const port = hostServer.address().port;
    program = await s.startProgram({
      env: {
        KORVANEL_TEST_RESOLVE: HOSTS.map((h) => `${h}:443:127.0.0.1:${port}`).join(","),
        KORVANEL_TEST_CA_FILE: certs.ca,
        YOUTUBE_OAUTH_BROKER_URL: "https://broker.korvanel.test/",
      },
    });
  });

  const panel = (language = "vi") => page.getByRole("region", { name: language === "vi" ? "Engine AI Vocal" : "AI Vocal engine" });
  const install = () => panel().getByRole("button", { name: /^(Cài Engine AI Vocal|Thử cài lại)$/ });
  const failure = (language = "vi") => panel(language).getByTestId("ai-voice-error");

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
    page = await browser.newPage();
    await page.goto(`${program.base}/#/alerts`);
    await panel().waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("the card says not installed and offers the install", async () => {
    await waitFor("state shown", async () => (await panel().getAttribute("data-state")) === "not_installed");
    if (await install().isDisabled()) throw new Error("install not offered");
    await expectOnlyWords(panel(), "vi", "AI voice card before the install");
    await panel().scrollIntoViewIfNeeded();
    await s.shot(panel(), "ai-voice-not-installed");
  });

  await s.step("an install shows its stage and ends on the network failure in words", async () => {
    await install().click();
    await waitFor("download stage shown", async () => (await panel().getAttribute("data-stage")) === "downloading_runtime");
    if (!(await install().isDisabled())) throw new Error("a second install offered while one runs");
    const message = await page.getByTestId("ai-voice-message").innerText();
    if (message.length === 0) throw new Error("no stage text");
    await expectOnlyWords(panel(), "vi", "AI voice card downloading");
    await s.shot(panel(), "ai-voice-downloading");
    await waitFor("install failed", async () => (await panel().getAttribute("data-state")) === "error", 60_000);
    const error = await failure().innerText();
    if (!error.includes("Không tải được thành phần AI")) throw new Error(`network failure not told: ${error}`);
    if (await install().isDisabled()) throw new Error("retry not offered");
    if (!seen.includes("POST /v1/ai-engine/lease")) throw new Error(`no lease asked for: ${seen.join(", ")}`);
    await expectOnlyWords(panel(), "vi", "AI voice card after a network failure");
    await s.shot(panel(), "ai-voice-failed");
  });

  await s.step("a retry that gets no pinned release says why this build cannot finish it", async () => {
    releases = "unpinned";
    await install().click();
    await waitFor(
      "the reason told",
      async () => {
        const error = await failure()
          .innerText()
          .catch(() => "");
        return error.includes("chưa ghi sẵn kích thước và mã SHA-256") && error.includes("data/tts-engine");
      },
      60_000,
    );
    await expectOnlyWords(panel(), "vi", "AI voice card after an unpinned download");
    await s.shot(panel(), "ai-voice-unpinned");
  });

  await s.step("the card reads in English", async () => {
    await chooseLanguage(page, "en");
    await panel("en").waitFor({ timeout: STEP_TIMEOUT_MS });
    const error = await failure("en").innerText();
    if (!error.includes("carries no sizes and SHA-256 digests")) throw new Error(`the reason is not told in English: ${error}`);
    await expectOnlyWords(panel("en"), "en", "AI voice card after an unpinned download");
    await s.shot(panel("en"), "ai-voice-unpinned-en");
  });

  await s.step("without an install server the card says so in words", async () => {
    const bare = await s.startProgram();
    const other = await browser.newPage();
    await other.goto(`${bare.base}/#/alerts`);
    const card = other.getByRole("region", { name: "Engine AI Vocal" });
    await card.getByRole("button", { name: "Cài Engine AI Vocal" }).click();
    const notice = card.getByTestId("ai-voice-notice");
    await notice.waitFor({ timeout: STEP_TIMEOUT_MS });
    const text = await notice.innerText();
    if (!text.includes("Chưa kết nối được máy chủ cài Engine AI Vocal")) throw new Error(`no install server not told: ${text}`);
    await expectOnlyWords(card, "vi", "AI voice card without an install server");
    await card.scrollIntoViewIfNeeded();
    await s.shot(card, "ai-voice-no-server");
    // The notice is kept by the refusal's reason, so it reads in English too.
    await chooseLanguage(other, "en");
    const english = other.getByRole("region", { name: "AI Vocal engine" });
    await english.getByText("The AI Vocal install server cannot be reached").waitFor({ timeout: STEP_TIMEOUT_MS });
    await expectOnlyWords(english, "en", "AI voice card without an install server");
    await s.shot(english, "ai-voice-no-server-en");
    await other.close();
  });

  await s.step("an engine folder laid by hand is found installed at the start", async () => {
    const laid = await s.startProgram({ prepare: layEngineByHand });
    const other = await browser.newPage();
    await other.goto(`${laid.base}/#/alerts`);
    const card = other.getByRole("region", { name: "Engine AI Vocal" });
    await waitFor("ready shown", async () => (await card.getAttribute("data-state")) === "ready");
    if ((await card.getByRole("button").count()) !== 0) throw new Error("an install still offered");
    await expectOnlyWords(card, "vi", "AI voice card on a folder laid by hand");
    await card.scrollIntoViewIfNeeded();
    await s.shot(card, "ai-voice-laid-by-hand");
    await other.close();
  });

  hostServer?.closeAllConnections();
  hostServer?.close();
}
