// The throwing sticker page's impact bursts, sent by a scripted socket in
// place of the program's and held still on the page's clock: each burst
// shows its ring, smoke, embers, sparks and shards, and the flash at the
// start; the four variants differ; a burst is drawn in its effect's colour.
// The page itself is the program's; a dark backdrop stands in for the scene.

import { waitFor } from "../kit.mjs";

const VIEW = { width: 960, height: 540 };
// Ids whose bursts are the four variants.
const BURSTS = [
  { id: "burst-0", color: "#3fa9ff", target: { x: 0.2, y: 0.3 } },
  { id: "burst-1", color: "#3fa9ff", target: { x: 0.2, y: 0.75 } },
  { id: "burst-2", color: "#ff6a1a", target: { x: 0.7, y: 0.3 } },
  { id: "burst-3", color: "#ff6a1a", target: { x: 0.7, y: 0.75 } },
];

export default async function run(s) {
  let program;
  let browser;
  let page;
  let socket = null;

  // Pixels of one half of the canvas: how many are drawn, how many lean blue, how many orange.
  const tally = (left) =>
    page.evaluate(
      ({ left }) => {
        const canvas = document.querySelector('[data-testid="throwing-sticker-canvas"]');
        const w = canvas.width / 2;
        const data = canvas.getContext("2d").getImageData(left ? 0 : w, 0, w, canvas.height).data;
        const out = { drawn: 0, blue: 0, orange: 0 };
        for (let i = 0; i < data.length; i += 4) {
          if (data[i + 3] < 24) continue;
          out.drawn += 1;
          if (data[i + 2] > data[i] + 20) out.blue += 1;
          if (data[i] > data[i + 2] + 20) out.orange += 1;
        }
        return out;
      },
      { left },
    );

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser({ viewport: VIEW });
  });

  await s.step("the page connects to the scripted socket, its clock held", async () => {
    page = await browser.newPage();
    await page.clock.install();
    await page.routeWebSocket(/\/ws\/throwing-sticker$/, (ws) => {
      socket = ws;
    });
    await page.goto(`${program.base}/overlay/throwing-sticker`);
    await waitFor("the page's socket", async () => socket !== null);
    socket.send(
      JSON.stringify({
        type: "config",
        owner: true,
        enabled: true,
        target: { x: 0.5, y: 0.35 },
        portraitWidth: 0.3,
        portraitHeight: 0.6,
        calibrationRevision: 1,
        impactSoundEnabled: true,
        explosionSoundEnabled: false,
        calibrating: false,
      }),
    );
    await page.evaluate(() => (document.body.style.background = "#1b2233"));
    await page.getByTestId("throwing-sticker-layer").waitFor();
    // From here on the page's time moves only when the scenario moves it.
    await page.clock.pauseAt(Date.now() + 1000);
  });

  await s.step("four bursts open on their flash", async () => {
    for (const b of BURSTS) {
      socket.send(
        JSON.stringify({
          type: "burst",
          id: b.id,
          position: { x: 0, y: 0, z: 0 },
          target: b.target,
          size: 0.45,
          durationMs: 1000,
          color: b.color,
        }),
      );
    }
    await page.clock.runFor(40);
    await waitFor("four bursts", async () => page.evaluate(() => document.querySelector("canvas").dataset.bursts === "4"));
    await s.shot(page, "throwing-sticker-bursts-flash");
  });

  await s.step("the ring, smoke, embers and sparks spread in each effect's colour", async () => {
    await page.clock.runFor(180);
    await s.shot(page, "throwing-sticker-bursts-spread");
    const [blue, orange] = [await tally(true), await tally(false)];
    if (blue.drawn < 2000 || orange.drawn < 2000) throw new Error(`drawn ${blue.drawn} / ${orange.drawn}`);
    if (!(blue.blue > 5 * blue.orange && orange.orange > 5 * orange.blue)) {
      throw new Error(`blue half ${JSON.stringify(blue)}, orange half ${JSON.stringify(orange)}`);
    }
  });

  await s.step("the variants differ", async () => {
    const shapes = await page.evaluate(() => {
      const canvas = document.querySelector("canvas");
      const context = canvas.getContext("2d");
      const side = 200;
      // The two blue bursts' squares, as masks of drawn pixels.
      return [
        [0.2, 0.3],
        [0.2, 0.75],
      ].map(([x, y]) => {
        const data = context.getImageData(x * canvas.width - side / 2, y * canvas.height - side / 2, side, side).data;
        const mask = [];
        for (let i = 3; i < data.length; i += 4) mask.push(data[i] > 24 ? 1 : 0);
        return mask;
      });
    });
    let differ = 0;
    for (let i = 0; i < shapes[0].length; i++) if (shapes[0][i] !== shapes[1][i]) differ += 1;
    if (differ < 800) throw new Error(`the two variants differ in ${differ} pixels only`);
  });

  await s.step("the smoke fades and the burst ends", async () => {
    await page.clock.runFor(330);
    await s.shot(page, "throwing-sticker-bursts-smoke");
    await page.clock.runFor(500);
    await waitFor("no burst left", async () => page.evaluate(() => document.querySelector("canvas").dataset.bursts === "0"));
    const left = await tally(true);
    if (left.drawn !== 0) throw new Error(`${left.drawn} pixels left after the burst`);
  });
}
