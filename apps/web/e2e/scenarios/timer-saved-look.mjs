// The timer overlay as OBS loads it after the streamer saved a look: a page
// opened (or refreshed) later starts from the saved title, colour and
// switches, not from the built-in look.

import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";

const TITLE = "MARATHON 24H";
const COLOR = "#ff5500";
const COLOR_RGB = "rgb(255, 85, 0)";

export default async function run(s) {
  let program;
  let browser;
  let dashboard;
  let overlay;

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
  });

  await s.step("the streamer saves a look on the dashboard", async () => {
    dashboard = await browser.newPage();
    await dashboard.goto(`${program.base}/#/overlay`);
    const panel = dashboard.locator('section[aria-labelledby="kv-appearance-heading"]');
    await panel.waitFor({ timeout: STEP_TIMEOUT_MS });
    await panel.getByLabel("Tiêu đề", { exact: true }).fill(TITLE);
    await panel.getByLabel("Màu chữ", { exact: true }).fill(COLOR);
    await panel.getByLabel("Hiện trạng thái", { exact: true }).uncheck();
    await panel.getByRole("button", { name: "Lưu giao diện" }).click();
    await waitFor("the saved look in the overlay state", async () => {
      const state = await fetch(`${program.url}/api/overlay-state?view=/overlay/timer`).then((r) => r.json());
      const look = state.timerAppearance;
      return look?.overlayTitle === TITLE && look?.color === COLOR && look?.showStatusIndicator === false;
    });
  });

  const showsSavedLook = async (what) => {
    await waitFor(what, async () => {
      const title = overlay.locator(".kv-timer__title");
      if ((await title.count()) === 0 || (await title.innerText()) !== TITLE) return false;
      const color = await overlay.getByTestId("timer-value").evaluate((node) => getComputedStyle(node).color);
      return color === COLOR_RGB && (await overlay.getByTestId("timer-status").count()) === 0;
    });
  };

  await s.step("a timer overlay opened afterwards shows the saved look", async () => {
    overlay = await browser.newPage();
    await overlay.setViewportSize({ width: 900, height: 360 });
    await overlay.goto(`${program.base}/overlay/timer`);
    await showsSavedLook("saved title and colour on a fresh page");
  });

  await s.step("a refreshed overlay keeps the saved look", async () => {
    await overlay.reload();
    await showsSavedLook("saved title and colour after the refresh");
    await s.shot(overlay, "overlay-timer-saved-look");
  });
}
