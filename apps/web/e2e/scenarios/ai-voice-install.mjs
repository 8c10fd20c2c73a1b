// The AI voice install card as a streamer sees it: not installed, then one
// click that leases the voice pack from a loopback engine broker and starts
// the install, whose uv download (from a loopback host under github.com's
// name, through the test seam) is refused, so the card walks from its first
// stages to the failure's text and code and offers the install again.

import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";
import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";

const HOSTS = ["github.com", "broker.korvanel.test"];

function makeCertificates(dir) {
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "pipe" });
  run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
    "-out", "ca.pem", "-days", "2", "-subj", "/CN=Korvanel e2e CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
  run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "leaf.key",
    "-out", "leaf.csr", "-subj", `/CN=${HOSTS[0]}`);
  writeFileSync(join(dir, "leaf.ext"),
    `subjectAltName=${HOSTS.map((h) => `DNS:${h}`).join(",")}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "leaf.pem",
    "-days", "2", "-extfile", "leaf.ext");
  return { ca: join(dir, "ca.pem"), key: readFileSync(join(dir, "leaf.key")), cert: readFileSync(join(dir, "leaf.pem")) };
}

export default async function run(s) {
  let program;
  let browser;
  let page;
  let hostServer;
  const dir = s.tempDir("korvanel-e2e-ai-voice-");
  const certs = makeCertificates(dir);
  const seen = [];

  await s.step("broker leases a pack, the release host refuses uv", async () => {
    hostServer = createServer({ key: certs.key, cert: certs.cert }, async (req, res) => {
      seen.push(`${req.method} ${req.url}`);
      if (req.url === "/v1/ai-engine/lease" && req.method === "POST") {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({
          downloadPath: "/v1/ai-engine/download", downloadToken: "t".repeat(64), bytes: 1000,
          sha256: "a".repeat(64), packRevision: "rev-1",
        }));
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

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
    page = await browser.newPage();
    await page.goto(`${program.base}/#/alerts`);
    await page.getByTestId("ai-voice-panel").waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  const panel = () => page.getByTestId("ai-voice-panel");

  await s.step("the card says not installed and offers the install", async () => {
    await waitFor("state shown", async () => (await panel().getAttribute("data-state")) === "not_installed");
    if (await page.getByTestId("ai-voice-install").isDisabled()) throw new Error("install not offered");
    await panel().scrollIntoViewIfNeeded();
    await s.shot(panel(), "ai-voice-not-installed");
  });

  await s.step("an install shows its stage and ends on the failure's text", async () => {
    await page.getByTestId("ai-voice-install").click();
    await waitFor("download stage shown", async () => (await panel().getAttribute("data-stage")) === "downloading_runtime");
    if (!(await page.getByTestId("ai-voice-install").isDisabled())) throw new Error("a second install offered while one runs");
    const message = await page.getByTestId("ai-voice-message").innerText();
    if (message.length === 0) throw new Error("no stage text");
    await s.shot(panel(), "ai-voice-downloading");
    await waitFor("install failed", async () => (await panel().getAttribute("data-state")) === "error", 60_000);
    const error = await page.getByTestId("ai-voice-error").innerText();
    if (!error.includes("network") || !error.includes("download_http_status")) throw new Error(`failure not shown: ${error}`);
    if (await page.getByTestId("ai-voice-install").isDisabled()) throw new Error("retry not offered");
    if (!seen.includes("POST /v1/ai-engine/lease")) throw new Error(`no lease asked for: ${seen.join(", ")}`);
    await s.shot(panel(), "ai-voice-failed");
  });

  await s.step("the card reads in English", async () => {
    await page.getByTestId("lang-en").click();
    await waitFor("English heading", async () => (await page.locator("#kv-ai-voice-heading").innerText()) === "AI Vocal engine");
    await s.shot(panel(), "ai-voice-failed-en");
  });

  hostServer?.closeAllConnections();
  hostServer?.close();
}
