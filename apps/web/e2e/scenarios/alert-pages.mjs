// The alert pages at the size the dashboard gives them, in Chromium: the
// listed size follows the saved card width; at that size the default 980-px
// card is drawn whole at full size, on a smaller (older) source it is shrunk
// to fit whole, in its own page and in the OBS layout's frame; and the
// letter-wave look breaks its lines between words, never inside one.

import { sender } from "../every-layer.mjs";
import { waitFor, sleep } from "../kit.mjs";
import { decodePng } from "../pixels.mjs";

/** Drawn pixels in the leftmost and rightmost `band` columns, and in the whole page. */
async function edgeInk(page, band = 4) {
  const { width, height, rgba } = decodePng(await page.screenshot({ omitBackground: true }));
  let edges = 0;
  let all = 0;
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      if (rgba[(y * width + x) * 4 + 3] === 0) continue;
      all += 1;
      if (x < band || x >= width - band || y < band || y >= height - band) edges += 1;
    }
  }
  return { edges, all };
}

export default async function run(s) {
  let program;
  let browser;
  let dashboard;
  // The program is started by the first step.
  const send = (method, path, body) => sender(program)(method, path, body);

  const connected = (kind, count) =>
    waitFor(`${count} ${kind} page(s)`, async () => ((await send("GET", "/api/state")).alertRuntime?.connectedPages?.[kind] ?? 0) >= count);
  // Pages of the one persistent context take their size after they open.
  const sizedPage = async (width, height) => {
    const page = await browser.newPage();
    await page.setViewportSize({ width, height });
    return page;
  };
  const cardOn = (page) => waitFor("the alert card", async () => page.$('[data-testid="alert-card"]'), 30_000);
  const gone = (page) => waitFor("the card gone", async () => (await page.$('[data-testid="alert-card"]')) === null, 30_000);

  /** Where the card is drawn and at what scale, once its entrance is over. */
  const placed = async (page) => {
    const card = await cardOn(page);
    await sleep(1600);
    return card.evaluate((node) => {
      const box = node.getBoundingClientRect();
      return {
        left: box.left,
        right: box.right,
        top: box.top,
        bottom: box.bottom,
        width: node.offsetWidth,
        scale: Number(node.closest(".kv-alert-fit")?.dataset.scale ?? "NaN"),
        viewWidth: innerWidth,
        viewHeight: innerHeight,
      };
    });
  };

  await s.step("program and browser", async () => {
    program = await s.startProgram();
    browser = await s.launchBrowser({ viewport: { width: 1366, height: 768 } });
    dashboard = await browser.newPage();
  });

  await s.step("the listed size of an alert page follows its platform's saved card width", async () => {
    await dashboard.goto(`${program.base}/#/alerts`);
    const size = (id) =>
      dashboard.locator(`[data-testid="section-links"] [data-page="alerts-${id}"] [data-testid="strip-size"]`).innerText();
    await waitFor("the strip", async () => (await size("youtube")) === "1040 × 600");
    const editor = dashboard.locator("#alerts form.kv-alerts__editor");
    await editor.waitFor({ timeout: 20_000 });
    await editor.getByRole("tab", { name: "Gank", exact: true }).click();
    await editor.getByLabel("Chiều rộng khung (px)").fill("1300");
    await editor.getByRole("button", { name: "Lưu cài đặt thông báo" }).click();
    await waitFor(
      "the gank size after its card",
      async () => (await size("gank")) === "1360 × 600" && (await size("youtube")) === "1040 × 600",
    );
    await dashboard.goto(`${program.base}/#/overlay`);
    const row = (id) =>
      dashboard.locator(`[data-testid="overlay-links"] tr[data-page="alerts-${id}"] [data-testid="overlay-size"]`).innerText();
    await waitFor("the table too", async () => (await row("gank")) === "1360 × 600" && (await row("wescan")) === "1040 × 600");
    await dashboard.getByTestId("overlay-links").scrollIntoViewIfNeeded();
    await s.shot(dashboard, "alert-pages-listed-sizes");
  });

  for (const [width, height, whole] of [
    [1040, 600, true],
    [900, 500, false],
  ]) {
    await s.step(
      `a ${width} × ${height} page shows the default 980-px card whole${whole ? " at full size" : ", shrunk to fit"}`,
      async () => {
        const page = await sizedPage(width, height);
        await page.goto(`${program.base}/overlay/alerts/youtube`);
        await connected("overlay-alerts-youtube", 1);
        await send("POST", "/api/alerts/youtube/super_chat/preview");
        const at = await placed(page);
        const ink = await edgeInk(page);
        await s.shot(page, `alert-pages-${width}x${height}`);
        if (at.width !== 980) throw new Error(`the card is ${at.width} px wide`);
        if (at.left < 0 || at.top < 0 || at.right > at.viewWidth || at.bottom > at.viewHeight)
          throw new Error(`card at ${JSON.stringify(at)}`);
        if (whole ? at.scale !== 1 : !(at.scale < 1 && at.scale > 0.8)) throw new Error(`drawn at scale ${at.scale}`);
        // A cut card draws up to the page's edges; a whole one leaves them empty.
        if (ink.all < 20_000 || ink.edges > 0) throw new Error(`${ink.edges} of ${ink.all} drawn pixels at the page's edges`);
        await gone(page);
        await page.close();
      },
    );
  }

  await s.step("the OBS layout's alert frame holds the whole card, also at the older 900 × 500", async () => {
    const layout = await send("GET", "/api/obs/layout");
    const frame = layout.layers.find((l) => l.id === "alerts-youtube");
    if (frame.width !== 1040 || frame.height !== 600 || frame.zoom !== 1) throw new Error(`default frame ${JSON.stringify(frame)}`);
    for (const [w, h] of [
      [1040, 600],
      [900, 500],
    ]) {
      Object.assign(frame, { enabled: true, x: 200, y: 200, width: w, height: h, zoom: 1 });
      await send("PUT", "/api/obs/layout", layout);
      layout.revision += 1;
      const page = await sizedPage(1920, 1080);
      await page.goto(`${program.base}/overlay/obs`);
      // The layer hears the alerts on the page's one socket.
      await connected("overlay-obs", 1);
      await send("POST", "/api/alerts/youtube/super_chat/preview");
      await placed(page);
      const inside = await page.evaluate(() => {
        const f = document.querySelector('[data-testid="obs-layer-alerts-youtube"]').getBoundingClientRect();
        const c = document.querySelector('[data-testid="alert-card"]').getBoundingClientRect();
        return { frame: [f.left, f.top, f.right, f.bottom], card: [c.left, c.top, c.right, c.bottom] };
      });
      const [fl, ft, fr, fb] = inside.frame;
      const [cl, ct, cr, cb] = inside.card;
      await s.shot(page, `alert-pages-obs-${w}x${h}`);
      if (cl < fl || ct < ft || cr > fr || cb > fb) throw new Error(`card ${inside.card} outside frame ${inside.frame}`);
      await gone(page);
      await page.close();
      await waitFor(
        "the OBS page gone",
        async () => ((await send("GET", "/api/state")).alertRuntime?.connectedPages?.["overlay-obs"] ?? 0) === 0,
      ).catch(() => undefined);
    }
  });

  await s.step("the letter wave breaks its lines between words, never inside one", async () => {
    const overlay = await sizedPage(1040, 600);
    await overlay.goto(`${program.base}/overlay/alerts/youtube`);
    await waitFor(
      "its socket",
      async () => ((await send("GET", "/api/state")).alertRuntime?.connectedPages?.["overlay-alerts-youtube"] ?? 0) >= 1,
    );
    await dashboard.goto(`${program.base}/#/alerts`);
    const editor = dashboard.locator("#alerts form.kv-alerts__editor");
    await editor.waitFor({ timeout: 20_000 });
    await editor.getByRole("tab", { name: "Super Chat", exact: true }).click();
    await editor.getByLabel("Cỡ chữ (px)").fill("52");
    await editor.getByRole("button", { name: "Chữ gợn sóng", exact: true }).click();
    await editor.getByRole("button", { name: "Xem thử trên overlay" }).click();
    const card = await waitFor(
      "the letter wave",
      async () => overlay.$('[data-testid="alert-card"][data-interface="letter_wave"]'),
      30_000,
    );
    await sleep(1600);
    const lines = await card.evaluate((node) => {
      const words = [...node.querySelectorAll(".kv-alert__word")].map((w) => ({
        text: w.textContent,
        tops: [...new Set([...w.querySelectorAll(".kv-alert__letter")].map((l) => l.offsetTop + l.offsetParent.offsetTop))],
      }));
      return { words, lines: new Set(words.flatMap((w) => w.tops)).size };
    });
    await s.shot(overlay, "alert-pages-letter-wave");
    const broken = lines.words.filter((w) => w.tops.length !== 1);
    if (lines.words.length < 8 || lines.lines < 2 || broken.length > 0) throw new Error(`lines ${JSON.stringify(lines)}`);
    const sample = dashboard.getByTestId("alert-sample");
    await sample.scrollIntoViewIfNeeded();
    await sample.screenshot({ path: `${s.shotDir}/alert-pages-letter-wave-sample.png` });
    await overlay.close();
  });
}
