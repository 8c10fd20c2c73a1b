// The YouTube account card as a streamer sees it: with a saved live link,
// connect opens the Google sign-in in the default browser (a recorder stands
// in for it), the program's loopback callback is then visited as Google's
// redirect would, against stand-ins of the token broker and the Data API
// reached under their real names through the test seam, and the card shows
// the signed-in channel and the saved live stream as a link; logout asks
// first and signs out again. Both languages, never a code.

import { chmodSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";
import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { chooseLanguage, expectOnlyWords } from "../screen-words.mjs";
import { makeCertificates } from "../standins.mjs";

const BROKER = "broker.korvanel.test";
const API = "www.googleapis.com";
const VIDEO = "dQw4w9WgXcQ";
const CHANNEL = "UC0123456789abcdefghij_-";

function tokenAnswer(withRefresh) {
  const t = {
    accessToken: `access-${Date.now()}`,
    expiresIn: 3600,
    tokenType: "Bearer",
    scope: "https://www.googleapis.com/auth/youtube.readonly",
    deviceProof: "proof-1",
  };
  if (withRefresh) t.refreshToken = "refresh-secret-1";
  return JSON.stringify(t);
}

export default async function run(s) {
  let program;
  let browser;
  let page;
  let peer;
  const dir = s.tempDir("korvanel-e2e-youtube-");
  const certs = makeCertificates(dir, [BROKER, API]);
  const opened = join(dir, "opened");
  const recorder = join(dir, "browser");
  writeFileSync(recorder, `#!/bin/sh\necho "$1" >> '${opened}'\n`);
  chmodSync(recorder, 0o755);

  await s.step("broker and Data API stand-ins listen", async () => {
    peer = createServer({ key: certs.key, cert: certs.cert }, (req, res) => {
      const json = (status, body) => {
        res.writeHead(status, { "content-type": "application/json" });
        res.end(body);
      };
      if (req.url.startsWith("/youtube/v3/channels")) {
        json(200, JSON.stringify({ items: [{ id: CHANNEL, snippet: { title: "Kênh Marathon" } }] }));
      } else if (req.url.startsWith("/youtube/v3/liveBroadcasts")) {
        json(200, JSON.stringify({ items: [] }));
      } else if (req.url === "/v1/token/exchange" || req.url === "/v1/token/refresh") {
        req.resume();
        req.on("end", () => json(200, tokenAnswer(req.url === "/v1/token/exchange")));
      } else if (req.url === "/v1/token/revoke") {
        req.resume();
        req.on("end", () => json(200, "{}"));
      } else {
        json(404, "{}");
      }
    });
    await new Promise((resolve) => peer.listen(0, "127.0.0.1", resolve));
  });

  await s.step("program answers /health with a saved live link", async () => {
    const port = peer.address().port;
    program = await s.startProgram({
      env: {
        XDG_DATA_HOME: join(dir, "xdg"),
        KORVANEL_TEST_RESOLVE: `${BROKER}:443:127.0.0.1:${port},${API}:443:127.0.0.1:${port}`,
        KORVANEL_TEST_CA_FILE: certs.ca,
        YOUTUBE_OAUTH_CLIENT_ID: "1234567890-korvanel.apps.googleusercontent.com",
        YOUTUBE_OAUTH_BROKER_URL: `https://${BROKER}`,
        // With no desktop detected xdg-open hands the address to $BROWSER.
        BROWSER: recorder,
        XDG_CURRENT_DESKTOP: "",
        DESKTOP_SESSION: "",
        DISPLAY: "",
        WAYLAND_DISPLAY: "",
      },
    });
    const saved = await fetch(`${program.base}/api/settings/connectors`, {
      method: "PUT",
      headers: { "content-type": "application/json", origin: program.base },
      body: JSON.stringify({ youtubeProvider: "youtube_web", youtubeWebUrl: `https://www.youtube.com/watch?v=${VIDEO}` }),
    });
    if (!saved.ok) throw new Error(`settings not saved: ${saved.status} ${await saved.text()}`);
  });

  const card = (language = "vi") => page.getByRole("region", { name: language === "vi" ? "Tài khoản YouTube" : "YouTube account" });
  const state = () => page.getByTestId("youtube-account-state").innerText();

  await s.step("browser starts on the dashboard", async () => {
    browser = await s.launchBrowser();
    page = await browser.newPage();
    await page.goto(`${program.base}/#/sources`);
    await card().waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("connect opens the Google sign-in and the card waits for it", async () => {
    await card().scrollIntoViewIfNeeded();
    const link = card().getByRole("link", { name: `https://www.youtube.com/watch?v=${VIDEO}` });
    if ((await link.getAttribute("href")) !== `https://www.youtube.com/watch?v=${VIDEO}`) throw new Error("saved live stream not linked");
    await expectOnlyWords(card(), "vi", "signed-out account card");
    await s.shot(card(), "youtube-account-signed-out");
    await card().getByRole("button", { name: "Kết nối" }).click();
    await waitFor("sign-in page opened", async () => existsSync(opened) && readFileSync(opened, "utf8").trim().length > 0);
    const url = new URL(readFileSync(opened, "utf8").trim().split("\n")[0]);
    if (url.origin !== "https://accounts.google.com") throw new Error(`opened ${url.origin}`);
    if (url.searchParams.get("code_challenge_method") !== "S256") throw new Error("no S256 challenge");
    await waitFor("pending shown", async () => (await state()).includes("Đang chờ đăng nhập"));
    await s.shot(card(), "youtube-account-pending");
    s.callback = `${url.searchParams.get("redirect_uri")}?code=code-1&state=${encodeURIComponent(url.searchParams.get("state"))}`;
  });

  await s.step("the callback completes the sign-in and the card shows the channel", async () => {
    const done = await fetch(s.callback);
    if (done.status !== 200) throw new Error(`callback answered ${done.status}`);
    // The token exchange, the channel reading and the first discovery run
    // one after the other; on a loaded machine that takes longer than a step.
    await waitFor("channel shown", async () => (await state()).includes("Kênh Marathon"), 3 * STEP_TIMEOUT_MS);
    // The discovery that follows the sign-in shows on the next reading.
    await waitFor("no live stream noted", async () => {
      if ((await card().innerText()).includes("Kênh chưa có buổi live nào đang phát.")) return true;
      await page.reload();
      await card().waitFor({ timeout: STEP_TIMEOUT_MS });
      return false;
    });
    await card().scrollIntoViewIfNeeded();
    await expectOnlyWords(card(), "vi", "signed-in account card");
    await s.shot(card(), "youtube-account-signed-in");
  });

  await s.step("the card reads in English", async () => {
    await chooseLanguage(page, "en");
    await waitFor("English state", async () => (await state()).includes("Kênh Marathon") && (await card("en").count()) === 1);
    await expectOnlyWords(card("en"), "en", "signed-in account card");
    await s.shot(card("en"), "youtube-account-signed-in-en");
    await chooseLanguage(page, "vi");
    await card().waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("logout asks first, then signs out", async () => {
    const asked = [];
    page.once("dialog", (dialog) => {
      asked.push(dialog.message());
      void dialog.dismiss();
    });
    await card().getByRole("button", { name: "Đăng xuất" }).click();
    await waitFor("asked", async () => asked.length === 1);
    if (!asked[0].includes("Đăng xuất YouTube")) throw new Error(`asked: ${asked[0]}`);
    if (!(await state()).includes("Kênh Marathon")) throw new Error("signed out though the question was declined");
    page.once("dialog", (dialog) => void dialog.accept());
    await card().getByRole("button", { name: "Đăng xuất" }).click();
    await waitFor("signed out", async () => (await state()).includes("Chưa kết nối tài khoản Google"));
    await expectOnlyWords(card(), "vi", "logged-out account card");
    await s.shot(card(), "youtube-account-logged-out");
  });

  peer?.closeAllConnections();
  peer?.close();
}
