// The throwing sticker's page in OBS: with the feature on for VSeeFace, the
// page connects, reports itself visible, and a test throw from the dashboard
// is drawn on its canvas. The page's socket runs through the scenario, which
// reads both directions on the way: the page reports the hit of the throw it
// was sent ("impact"), which the program's trace counts; a bomb bursts in its
// effect's colour with the blast; the streamer places the avatar on the page
// with the mouse; the page follows the dashboard's language, hides when the
// feature is switched off, and backs off when the program cannot be reached.

import { waitFor } from "../kit.mjs";

const EFFECT_COLOR = "#3fa9ff";
const VIEW = { width: 960, height: 540 };

export default async function run(s) {
  let program;
  let browser;
  let overlay;
  const fromPage = [];
  const toPage = [];
  const attempts = [];
  let refuse = false;
  let live = null;

  const call = (method, path, body) =>
    fetch(`${program.url}${path}`, {
      method,
      headers: { Origin: program.base, ...(body ? { "Content-Type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
  const status = () => call("GET", "/api/throwing-sticker").then((r) => r.json());
  const save = async (change) => {
    const current = await status();
    const settings = change(structuredClone(current.settings));
    const saved = await call("PUT", "/api/throwing-sticker", { settings, revision: current.revision });
    if (saved.status !== 200) throw new Error(`save answered ${saved.status}: ${await saved.text()}`);
  };
  const sent = (type) => fromPage.filter((m) => m.type === type);
  const received = (type) => toPage.filter((m) => m.type === type);
  const box = () => overlay.getByRole("group", { name: "Vùng avatar" });
  const near = (a, b, tolerance = 0.01) => Math.abs(a - b) <= tolerance;

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });

  await s.step("the feature is switched on for VSeeFace", async () => {
    await save((settings) => {
      for (const command of settings.chat.commands) {
        if (command.command !== "!bomb") continue;
        command.impactEffect = { ...command.impactEffect, enabled: true, color: EFFECT_COLOR, durationMs: 1000, volume: 0.7 };
      }
      return { ...settings, enabled: true, software: "vsee_face", vmcEnabled: false };
    });
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser({ viewport: VIEW, args: ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"] });
  });

  await s.step("the overlay page makes the output ready", async () => {
    overlay = await browser.newPage();
    await overlay.routeWebSocket(/\/ws\/throwing-sticker$/, (ws) => {
      attempts.push(Date.now());
      if (refuse) {
        ws.close();
        return;
      }
      const server = ws.connectToServer();
      live = ws;
      ws.onMessage((text) => {
        fromPage.push(JSON.parse(String(text)));
        server.send(text);
      });
      server.onMessage((text) => {
        toPage.push(JSON.parse(String(text)));
        ws.send(text);
      });
    });
    await overlay.goto(`${program.base}/overlay/throwing-sticker`);
    await overlay.getByTestId("throwing-sticker-canvas").waitFor();
    await waitFor("the output ready", async () => (await status()).ready === true);
  });

  await s.step("a test throw is drawn on the canvas", async () => {
    const queued = await call("POST", "/api/throwing-sticker/sample");
    if (queued.status !== 200) throw new Error(`sample answered ${queued.status}: ${await queued.text()}`);
    await waitFor("painted pixels", async () =>
      overlay.evaluate(() => {
        const canvas = document.querySelector("canvas");
        const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        for (let i = 3; i < data.length; i += 4) if (data[i] > 0) return true;
        return false;
      }),
    );
    await s.shot(overlay, "throwing-sticker-overlay");
  });

  await s.step("the page reports the test throw's hit, and the program's trace counts it", async () => {
    const thrown = new Set(received("throw").map((m) => m.id));
    await waitFor("an impact for a thrown id", async () => sent("impact").some((m) => thrown.has(m.id)));
    // The test throw is the only throw so far: its record is the one record.
    await waitFor("the hit on the throw's record", async () => {
      const state = await call("GET", "/api/state").then((r) => r.json());
      const records = state.alertRuntime?.throwingTrace?.other ?? [];
      return records.length === 1 && records[0].overlayImpacts >= 1;
    });
  });

  await s.step("the throw ends and counts as thrown", async () => {
    await waitFor("the throw counted", async () => (await status()).thrown >= 1, 20_000);
  });

  await s.step("a bomb bursts in its effect's colour with the blast", async () => {
    // The burst fades within its second, so its colour is read on every frame
    // from before the command is sent until a while after the burst began, and
    // the fullest frame counts: on a loaded machine the round trips that tell
    // this scenario the burst began can take longer than the burst itself.
    await overlay.evaluate(() => (document.body.style.background = "#1b2233"));
    const sampling = overlay.evaluate(
      () =>
        new Promise((resolve) => {
          const canvas = document.querySelector("canvas");
          const context = canvas.getContext("2d");
          const deadline = performance.now() + 20_000;
          let until = deadline;
          let most = 0;
          const sample = () => {
            const now = performance.now();
            // Only frames that hold a burst count, so the flying sticker's own
            // colours are never taken for the burst's.
            if (Number(canvas.dataset.bursts) > 0) {
              if (until === deadline) until = now + 1500;
              const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
              let n = 0;
              for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 24 && data[i + 2] > data[i] + 20) n += 1;
              most = Math.max(most, n);
            }
            if (now < until) requestAnimationFrame(sample);
            else resolve(most);
          };
          sample();
        }),
    );
    const queued = await call("POST", "/api/throwing-sticker/sample-command", { command: "!bomb" });
    if (queued.status !== 200) throw new Error(`sample command answered ${queued.status}: ${await queued.text()}`);
    const burst = await waitFor("the burst", async () => received("burst").at(-1));
    await overlay.waitForFunction(() => Number(document.querySelector("canvas").dataset.bursts) > 0);
    await s.shot(overlay, "throwing-sticker-burst");
    const bluish = await sampling;
    await overlay.evaluate(() => (document.body.style.background = ""));
    if (bluish < 300) throw new Error(`only ${bluish} pixels of the effect's blue`);
    if (!sent("impact").some((m) => m.id === burst.id)) throw new Error("the burst's hit was not reported");
    const sound = await waitFor("the blast", async () => received("hitSound").find((m) => m.id === burst.id));
    if (sound.preset !== "explosion" || !near(sound.volume, 0.7, 1e-9)) throw new Error(`sound ${JSON.stringify(sound)}`);
  });

  await s.step("clicking on the page moves the throw target", async () => {
    const opened = await call("POST", "/api/throwing-sticker/calibrate", { enabled: true, overlay: false });
    if (opened.status !== 200) throw new Error(`calibrate answered ${opened.status}: ${await opened.text()}`);
    await box().waitFor();
    await overlay.getByText("Căn vùng avatar").waitFor();
    await overlay.mouse.click(0.2 * VIEW.width, 0.3 * VIEW.height);
    await waitFor("obsTarget at the click", async () => {
      const { x, y } = (await status()).settings.obsTarget;
      return near(x, 0.2) && near(y, 0.3);
    });
    if (sent("target").length !== 1) throw new Error(`target messages: ${JSON.stringify(sent("target"))}`);
  });

  await s.step("dragging the avatar box moves the target and saves it", async () => {
    const before = (await status()).settings.obsTarget;
    const area = await box().boundingBox();
    const from = { x: area.x + area.width / 2, y: area.y + area.height / 2 };
    await overlay.mouse.move(from.x, from.y);
    await overlay.mouse.down();
    for (let k = 1; k <= 8; k++) {
      await overlay.mouse.move(from.x + 24 * k, from.y + 6 * k);
      await overlay.waitForTimeout(40);
    }
    await overlay.mouse.up();
    // A preview already moves the target; the page sends the commit once the
    // last preview is answered, which a loaded machine may take a while to do.
    await waitFor("the moved target saved", async () => {
      const { x, y } = (await status()).settings.obsTarget;
      const committed = sent("geometry").some((m) => m.geometry.commit);
      return committed && near(x, before.x + 192 / VIEW.width) && near(y, before.y + 48 / VIEW.height);
    });
    const proposals = sent("geometry").map((m) => m.geometry);
    if (!proposals.some((g) => !g.commit) || proposals.filter((g) => g.commit).length !== 1) {
      throw new Error(`proposals ${JSON.stringify(proposals)}`);
    }
    if (received("geometryAck").some((m) => m.error !== null)) throw new Error(`acks ${JSON.stringify(received("geometryAck"))}`);
    await overlay.getByRole("status").filter({ hasText: "Đã lưu vùng avatar." }).waitFor();
    await s.shot(overlay, "throwing-sticker-calibration");
  });

  await s.step("the box's corner resizes the avatar region", async () => {
    const width = (await status()).settings.portraitWidth;
    const area = await box().boundingBox();
    const corner = { x: area.x + area.width, y: area.y + area.height };
    await overlay.mouse.move(corner.x - 2, corner.y - 2);
    await overlay.mouse.down();
    await overlay.mouse.move(corner.x + 30, corner.y + 20, { steps: 4 });
    await overlay.mouse.up();
    await waitFor("a wider region", async () => (await status()).settings.portraitWidth > width + 0.05);
  });

  await s.step("a box changed elsewhere mid-drag shows the program's answer", async () => {
    const acks = received("geometryAck").length;
    const area = await box().boundingBox();
    const from = { x: area.x + area.width / 2, y: area.y + area.height / 2 };
    await overlay.mouse.move(from.x, from.y);
    await overlay.mouse.down();
    await overlay.mouse.move(from.x - 10, from.y, { steps: 2 });
    await waitFor("the first preview answered", async () => received("geometryAck").length > acks);
    // The page holds back the moves made while a preview is in flight and
    // sends the last of them once it is answered; a change from elsewhere that
    // read the revision before that one is refused as stale, and is sent again.
    let elsewhere;
    for (let attempt = 0; attempt < 5; attempt++) {
      const current = await status();
      elsewhere = await call("POST", "/api/throwing-sticker/calibration/geometry", {
        target: "obs",
        point: current.settings.obsTarget,
        width: current.settings.portraitWidth,
        height: current.settings.portraitHeight,
        calibrationRevision: current.calibrationRevision,
        commit: false,
      });
      if (elsewhere.status !== 409) break;
      await overlay.waitForTimeout(50);
    }
    if (elsewhere.status !== 200) throw new Error(`dashboard geometry answered ${elsewhere.status}: ${await elsewhere.text()}`);
    await overlay.waitForTimeout(100);
    await overlay.mouse.move(from.x - 40, from.y, { steps: 3 });
    const alert = overlay.getByRole("alert");
    await alert.filter({ hasText: "Vùng avatar đã đổi ở nơi khác. Thả chuột rồi kéo lại." }).waitFor();
    await overlay.mouse.move(from.x - 60, from.y, { steps: 2 });
    await s.shot(overlay, "throwing-sticker-calibration-changed");
    // The refused drag leaves the box where the program has it, not 60 pixels on.
    const left = (await box().boundingBox()).x;
    if (Math.abs(left - area.x) > 15) throw new Error(`the box stayed dragged: ${left} against ${area.x}`);
    await overlay.mouse.up();
  });

  await s.step("the page follows the dashboard's language", async () => {
    const put = await call("PUT", "/api/settings/language", { language: "en" });
    if (put.status !== 200) throw new Error(`language answered ${put.status}: ${await put.text()}`);
    await overlay.getByText("Placing the avatar").waitFor();
    await overlay.getByRole("group", { name: "Avatar region" }).waitFor();
    await call("PUT", "/api/settings/language", { language: "vi" });
    await box().waitFor();
  });

  await s.step("closing the window takes the box away", async () => {
    await call("POST", "/api/throwing-sticker/calibrate", { enabled: false, overlay: false });
    await box().waitFor({ state: "detached" });
  });

  await s.step("switched off, the page draws nothing", async () => {
    await save((settings) => ({ ...settings, enabled: false }));
    await waitFor("the hidden layer", async () =>
      overlay.evaluate(() => getComputedStyle(document.querySelector('[data-testid="throwing-sticker-layer"]')).display === "none"),
    );
    await save((settings) => ({ ...settings, enabled: true }));
    await waitFor("the layer back", async () =>
      overlay.evaluate(() => getComputedStyle(document.querySelector('[data-testid="throwing-sticker-layer"]')).display !== "none"),
    );
  });

  await s.step("a page that cannot reach the program backs off", async () => {
    refuse = true;
    const first = attempts.length;
    live.close();
    await waitFor("four refused attempts", async () => attempts.length >= first + 4, 10_000);
    const gaps = attempts
      .slice(first, first + 4)
      .map((at, i, all) => (i === 0 ? 0 : at - all[i - 1]))
      .slice(1);
    // 500 ms after the first refusal, doubling after each further one.
    const expected = [1000, 2000, 4000];
    if (gaps.some((gap, i) => gap < expected[i] * 0.8 || gap > expected[i] * 1.6)) throw new Error(`gaps ${gaps.join(", ")} ms`);
    // Back online, the page tries again at once.
    refuse = false;
    const before = attempts.length;
    await overlay.evaluate(() => window.dispatchEvent(new Event("online")));
    await waitFor("an attempt at once", async () => attempts.length > before, 1000);
    await waitFor("the page back on the program", async () => (await status()).obsOutput?.visible === 1);
  });
}
