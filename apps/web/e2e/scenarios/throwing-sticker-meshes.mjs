// The throwing sticker page draws 3D props: a built-in pipe and an uploaded
// model (a small pyramid) are thrown at the page by a scripted socket in
// place of the program's, and drawn on the WebGL layer where the motion
// frames put them. The page itself is the program's.

import { waitFor } from "../kit.mjs";

const PYRAMID = [
  [-0.5, -0.5, -0.5],
  [0.5, -0.5, -0.5],
  [0, 0.5, 0],
  [0.5, -0.5, -0.5],
  [0.5, -0.5, 0.5],
  [0, 0.5, 0],
  [0.5, -0.5, 0.5],
  [-0.5, -0.5, 0.5],
  [0, 0.5, 0],
  [-0.5, -0.5, 0.5],
  [-0.5, -0.5, -0.5],
  [0, 0.5, 0],
].flat();

export default async function run(s) {
  let program;
  let browser;
  let page;
  const ready = new Set();
  let socket = null;

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });

  await s.step("browser starts with software WebGL", async () => {
    browser = await s.launchBrowser({
      viewport: { width: 960, height: 540 },
      args: ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"],
    });
  });

  await s.step("the page connects to the scripted socket", async () => {
    page = await browser.newPage();
    await page.routeWebSocket(/\/ws\/throwing-sticker$/, (ws) => {
      socket = ws;
      ws.onMessage((text) => {
        const message = JSON.parse(String(text));
        if (message.type === "ready") ready.add(message.id);
      });
    });
    await page.route(/\/api\/throwing-sticker\/mesh\/pipe-1$/, (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ preset: "pipe" }) }),
    );
    await page.route(/\/api\/throwing-sticker\/mesh\/model-1$/, (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ positions: PYRAMID }) }),
    );
    await page.goto(`${program.base}/overlay/throwing-sticker`);
    await page.getByTestId("throwing-sticker-meshes").waitFor({ state: "attached" });
    await waitFor("the page's socket", async () => socket !== null);
  });

  await s.step("both props load and are drawn in 3D", async () => {
    // As the program does, the page hears the feature is on before any throw.
    socket.send(
      JSON.stringify({
        type: "config",
        owner: true,
        enabled: true,
        target: { x: 0.5, y: 0.5 },
        portraitWidth: 0.3,
        portraitHeight: 0.6,
        calibrationRevision: 1,
        impactSoundEnabled: true,
        explosionSoundEnabled: false,
        calibrating: false,
      }),
    );
    const base = { type: "throw", imageUrl: "/api/throwing-sticker/image/none", target: { x: 0.5, y: 0.5 }, size: 0.35 };
    socket.send(JSON.stringify({ ...base, id: "pipe-1", meshUrl: "/api/throwing-sticker/mesh/pipe-1", color: "#2fa84f" }));
    socket.send(JSON.stringify({ ...base, id: "model-1", meshUrl: "/api/throwing-sticker/mesh/model-1", color: "#e0533d" }));
    await waitFor("both props ready", async () => ready.has("pipe-1") && ready.has("model-1"));
    const motion = (rotation) => ({
      type: "motion",
      items: [
        { id: "pipe-1", target: { x: 0.35, y: 0.5 }, position: { x: 0, y: 0 }, rotation, opacity: 1 },
        { id: "model-1", target: { x: 0.65, y: 0.5 }, position: { x: 0, y: 0 }, rotation: -rotation, opacity: 1 },
      ],
    });
    socket.send(JSON.stringify(motion(20)));
    await waitFor("two props on the WebGL layer", async () =>
      page.evaluate(() => document.querySelector('[data-testid="throwing-sticker-meshes"]')?.dataset.drawn === "2"),
    );
    await s.shot(page, "throwing-sticker-meshes");
  });

  await s.step("a finished throw leaves the layer", async () => {
    socket.send(JSON.stringify({ type: "finish", id: "pipe-1" }));
    socket.send(
      JSON.stringify({
        type: "motion",
        items: [{ id: "model-1", target: { x: 0.65, y: 0.5 }, position: { x: 0, y: 0 }, rotation: 40, opacity: 1 }],
      }),
    );
    await waitFor("one prop left", async () =>
      page.evaluate(() => document.querySelector('[data-testid="throwing-sticker-meshes"]')?.dataset.drawn === "1"),
    );
  });
}
