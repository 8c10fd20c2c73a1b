// The YouTube Web session card as a streamer sees it: with a saved live
// link, connect starts a run in Korvanel's own browser (Debian's Chromium,
// headless here, on a profile of its own), the card shows the session's
// state with its Vietnamese text, and logout closes the browser and removes
// its profiles. A profile copied into another data root is refused with its
// own reason on the card, and logout removes it.

import { cpSync, existsSync, mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";

const VIDEO = "dQw4w9WgXcQ";
const CHROMIUM = "/usr/lib/chromium/chromium";

export default async function run(s) {
  let program;
  let browser;
  let page;
  const dir = s.tempDir("korvanel-e2e-youtube-web-");
  const owned = () => join(program.root, "data", "youtube-web-session");
  const profiles = () => (existsSync(owned()) ? readdirSync(owned(), { withFileTypes: true }).filter((e) => e.isDirectory()).length : 0);

  const env = {
    XDG_DATA_HOME: join(dir, "xdg"),
    KORVANEL_TEST_BROWSERS: existsSync(CHROMIUM) ? `chrome=${CHROMIUM}` : "none",
    // Every other host is refused inside the owned browser.
    KORVANEL_TEST_RESOLVE: "www.youtube.com:443:127.0.0.1:9",
    DISPLAY: "",
    WAYLAND_DISPLAY: "",
  };

  await s.step("program answers /health with a saved live link", async () => {
    program = await s.startProgram({ env });
    const saved = await fetch(`${program.base}/api/settings/connectors`, {
      method: "PUT",
      headers: { "content-type": "application/json", origin: program.base },
      body: JSON.stringify({ youtubeProvider: "youtube_web", youtubeWebUrl: `https://www.youtube.com/watch?v=${VIDEO}` }),
    });
    if (!saved.ok) throw new Error(`settings not saved: ${saved.status} ${await saved.text()}`);
  });

  await s.step("browser starts on the dashboard", async () => {
    browser = await s.launchBrowser();
    page = await browser.newPage();
    await page.goto(`${program.base}/#/sources`);
    await page.getByTestId("youtube-web-session").waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  const card = () => page.getByTestId("youtube-web-session");
  const state = () => page.getByTestId("youtube-web-session-state").innerText();

  await s.step("connect starts a run in the owned browser", async () => {
    await card().scrollIntoViewIfNeeded();
    if (!existsSync(CHROMIUM)) return;
    // Saving the source already started the web task; connect makes a new run.
    const before = Number((await (await fetch(`${program.base}/api/integrations/youtube/web/session`)).json()).generation);
    await card().getByRole("button", { name: "Kết nối", exact: true }).click();
    await waitFor("owned profile made", async () => profiles() > 0 && existsSync(join(owned(), "browser.json")));
    await waitFor("new run", async () => {
      const now = await (await fetch(`${program.base}/api/integrations/youtube/web/session`)).json();
      return Number(now.generation) > before && now.supported === true;
    });
    // The owned browser reaches no YouTube here: the card shows what the run met.
    await waitFor("run shown", async () => !(await state()).includes("Chưa mở phiên YouTube"));
    await page.waitForTimeout(1500);
    await card().scrollIntoViewIfNeeded();
    await s.shot(card(), "youtube-web-session-connected");
  });

  await s.step("logout closes the browser and removes its profiles", async () => {
    await card().getByRole("button", { name: "Đăng xuất phiên" }).click();
    await waitFor("logged out", async () => (await card().innerText()).includes("Đã đăng xuất phiên YouTube"));
    await waitFor("anonymous again", async () => (await state()).includes("Chưa mở phiên YouTube"));
    if (profiles() !== 0) throw new Error("owned profile folders are left");
    if (existsSync(join(owned(), "browser.json"))) throw new Error("browser.json is left");
    await s.shot(card(), "youtube-web-session-logged-out");
    await s.shot(page, "youtube-web-session-dashboard", { fullPage: false });
  });

  await s.step("a profile copied from another data root names why, and logout removes it", async () => {
    // The owned root (with its owner record) was made by the connect above.
    if (!existsSync(join(owned(), "owner.dpapi"))) return;
    const first = owned();
    await program.stop();
    program = await s.startProgram({
      env,
      prepare: (root) => {
        mkdirSync(join(root, "data"), { recursive: true });
        cpSync(first, join(root, "data", "youtube-web-session"), { recursive: true });
      },
    });
    await page.goto(`${program.base}/#/sources`);
    await card().waitFor({ timeout: STEP_TIMEOUT_MS });
    await card().scrollIntoViewIfNeeded();
    const error = () => page.getByTestId("youtube-web-session-error").innerText();
    await waitFor("reason shown", async () => (await error()).includes("chép hoặc chuyển từ thư mục dữ liệu khác"));
    await s.shot(card(), "youtube-web-session-copied-profile");
    await card().getByRole("button", { name: "Đăng xuất phiên" }).click();
    await waitFor("logged out", async () => (await card().innerText()).includes("Đã đăng xuất phiên YouTube"));
    if (existsSync(owned())) throw new Error("the copied profile is left");
    await s.shot(card(), "youtube-web-session-copied-profile-removed");
  });
}
