// The alert overlay and the dashboard's alert screens in Chromium: a preview
// appears on /overlay/alerts/youtube with its rendered text, also on a page
// that opens after the preview (from the pending list), and the dashboard's
// alert settings, queue and media library render.

import { waitFor } from "../kit.mjs";

export default async function run(s) {
  let program;
  let browser;

  const preview = async (platform, kind) => {
    const response = await fetch(`${program.base}/api/alerts/${platform}/${kind}/preview`, {
      method: "POST",
      headers: { Origin: program.base },
    });
    if (response.status !== 200) throw new Error(`preview answered ${response.status}: ${await response.text()}`);
    return (await response.json()).trigger;
  };

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser({ viewport: { width: 1280, height: 720 } });
  });

  await s.step("a preview shows on the open overlay with its rendered text", async () => {
    const page = await browser.newPage();
    await page.goto(`${program.base}/overlay/alerts/youtube`);
    await waitFor("overlay socket", async () => {
      const state = await fetch(`${program.base}/api/state`).then((r) => r.json());
      return (state.alertRuntime?.connectedPages?.["overlay-alerts-youtube"] ?? 0) >= 1;
    });
    await preview("youtube", "super_chat");
    // The queue renders its own item of the preview (its own id), so the
    // card is found by its kind.
    const text = await waitFor("alert card", async () => {
      const card = await page.$('[data-kind="super_chat"] [data-testid="alert-text"]');
      return card ? (await card.textContent())?.trim() || false : false;
    }, 20_000);
    if (!text.includes("Khoai Lang") || !text.includes("50.000₫")) throw new Error(`alert text: ${text}`);
    await s.shot(page, "alerts-overlay-youtube");
    await page.close();
  });

  await s.step("a page opened after the preview shows it from the pending list", async () => {
    await preview("youtube", "gift_membership");
    await waitFor("the preview pending", async () => {
      const pending = await fetch(`${program.base}/api/alerts/pending`).then((r) => r.json());
      return pending.events.some((e) => e.kind === "gift_membership");
    });
    const page = await browser.newPage();
    await page.goto(`${program.base}/overlay/alerts/youtube`);
    await waitFor("pending alert card", async () => (await page.$('[data-kind="gift_membership"]')) !== null, 30_000);
    await s.shot(page, "alerts-overlay-pending");
    await page.close();
  });

  await s.step("the dashboard's alert screens render", async () => {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1400, height: 1800 });
    await page.goto(`${program.base}/#/alerts`);
    await waitFor("alert settings", async () => (await page.$("#alerts form.kv-alerts__settings")) !== null, 20_000);
    await waitFor("preview buttons", async () => (await page.$$("#alerts [data-preview]")).length === 11);
    await page.click('#alerts [data-preview="gank/donation"]');
    await waitFor("preview notice", async () => {
      const notice = await page.$("#alerts .kv-status__notice");
      return notice ? (await notice.textContent())?.includes("#") : false;
    });
    const section = await page.$("#alerts");
    await section.scrollIntoViewIfNeeded();
    await s.shot(page, "alerts-dashboard", { fullPage: true });
    await page.close();
  });
}
