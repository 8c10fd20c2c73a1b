// The emote wall's motion styles as /overlay/emote-wall draws them: six
// styles previewed one after another with the same picture, the items'
// centres read from the page ten times over a second. Every two styles must
// move their items differently, and with collisions on no two items may
// overlap in any sample (while without them the same rule piles them up).

import { discPng, uploadAlertMedia } from "../media-fixtures.mjs";
import { sleep, waitFor } from "../kit.mjs";

const MODES = ["orbit", "spiral", "fixed", "fireworks", "rain", "leaves"];
const SAMPLES = 11;

/** Centres and sizes of the visible items of one rule, by item index. */
async function sample(page, ruleId) {
  return page.$$eval(`[data-rule="${ruleId}"]`, (items) =>
    items
      .filter((el) => Number(getComputedStyle(el).opacity) > 0.05)
      .map((el) => {
        const r = el.getBoundingClientRect();
        return { index: Number(el.dataset.index), x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width };
      }),
  );
}

/** Samples of one rule over a second: an array of SAMPLES snapshots. */
async function overASecond(page, ruleId) {
  const snapshots = [];
  for (let k = 0; k < SAMPLES; k += 1) {
    snapshots.push(await sample(page, ruleId));
    if (k < SAMPLES - 1) await sleep(100);
  }
  return snapshots;
}

/**
 * Draws the sampled centres of each item as a line over the page (the
 * scenario's own drawing, for the person looking at the screenshot) while
 * `shoot` runs.
 */
async function withTrails(page, snapshots, shoot) {
  const lines = new Map();
  for (const items of snapshots) for (const p of items) lines.set(p.index, [...(lines.get(p.index) ?? []), [p.x, p.y]]);
  await page.evaluate(
    (paths) => {
      const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
      svg.id = "e2e-trails";
      svg.setAttribute("style", "position:fixed;inset:0;width:100%;height:100%;pointer-events:none;z-index:10");
      for (const points of paths) {
        const line = document.createElementNS("http://www.w3.org/2000/svg", "polyline");
        line.setAttribute("points", points.map((p) => p.join(",")).join(" "));
        line.setAttribute("style", "fill:none;stroke:#2563eb;stroke-width:3;stroke-opacity:0.8");
        svg.appendChild(line);
        const end = document.createElementNS("http://www.w3.org/2000/svg", "circle");
        const [x, y] = points[points.length - 1];
        end.setAttribute("cx", x);
        end.setAttribute("cy", y);
        end.setAttribute("r", 5);
        end.setAttribute("style", "fill:#2563eb");
        svg.appendChild(end);
      }
      document.body.appendChild(svg);
    },
    [...lines.values()],
  );
  await shoot();
  await page.evaluate(() => document.getElementById("e2e-trails")?.remove());
}

/** The mean gap between two styles' per-step moves of the items with the same index, in pixels. */
function moveGap(a, b) {
  let total = 0;
  let n = 0;
  for (let k = 1; k < SAMPLES; k += 1) {
    const step = (snaps, index) => {
      const p = snaps[k].find((i) => i.index === index);
      const q = snaps[k - 1].find((i) => i.index === index);
      return p && q ? [p.x - q.x, p.y - q.y] : null;
    };
    for (const item of a[k]) {
      const da = step(a, item.index);
      const db = step(b, item.index);
      if (!da || !db) continue;
      total += Math.hypot(da[0] - db[0], da[1] - db[1]);
      n += 1;
    }
  }
  return n === 0 ? 0 : total / n;
}

function overlaps(snapshots) {
  const found = [];
  snapshots.forEach((items, k) => {
    for (let i = 0; i < items.length; i += 1) {
      for (let j = i + 1; j < items.length; j += 1) {
        const a = items[i];
        const b = items[j];
        const gap = Math.hypot(a.x - b.x, a.y - b.y) - (a.w + b.w) / 2;
        if (gap < -1) found.push(`sample ${k}: items ${a.index} and ${b.index} by ${(-gap).toFixed(1)} px`);
      }
    }
  });
  return found;
}

export default async function run(s) {
  let program;
  let page;
  let image;
  let previews = 0;

  const preview = async (rule) => {
    // Previews are spaced by the program; wait out its 750 ms.
    if (previews++ > 0) await sleep(800);
    const response = await fetch(`${program.base}/api/emote-wall/preview`, {
      method: "POST",
      headers: { Origin: program.base, "Content-Type": "application/json" },
      body: JSON.stringify({
        rule: { content: "image", imageId: image.id, count: 12, duration: 3, size: 56, sizeVariation: 0, rotation: 0, stagger: 0, ...rule },
      }),
    });
    if (response.status !== 200) throw new Error(`preview answered ${response.status}: ${await response.text()}`);
  };
  const gone = (ruleId) =>
    waitFor(`the items of ${ruleId} to go`, async () => (await page.$$(`[data-rule="${ruleId}"]`)).length === 0, 10_000);

  await s.step("program, a picture in the media library and the overlay page", async () => {
    program = await s.startProgram();
    image = await uploadAlertMedia(program, { name: "Quả cam", kind: "image", fileName: "cam.png", type: "image/png", bytes: discPng() });
    const browser = await s.launchBrowser({ viewport: { width: 1280, height: 720 } });
    page = await browser.newPage();
    await page.goto(`${program.base}/overlay/emote-wall`);
    await waitFor(
      "the page's socket and view",
      async () => (await page.getAttribute('[data-testid="emote-wall-stage"]', "data-state")) === "live",
    );
    await waitFor("one overlay output", async () => (await fetch(`${program.base}/api/emote-wall`).then((r) => r.json())).outputs === 1);
  });

  const tracks = {};
  await s.step("six motion styles each move their items their own way", async () => {
    for (const mode of MODES) {
      await preview({ id: mode, mode });
      await waitFor(`the ${mode} items`, async () => (await sample(page, mode)).length >= 6, 10_000);
      await sleep(250);
      const snaps = await overASecond(page, mode);
      // The paths of the last second, drawn over the items where they are now.
      await withTrails(page, snaps, () => s.shot(page, `overlay-emote-wall-motion-${mode}`));
      tracks[mode] = snaps;
      await gone(mode);
    }
    const same = [];
    const table = [];
    for (let i = 0; i < MODES.length; i += 1) {
      for (let j = i + 1; j < MODES.length; j += 1) {
        const gap = moveGap(tracks[MODES[i]], tracks[MODES[j]]);
        table.push(`${MODES[i]}/${MODES[j]} ${gap.toFixed(1)}`);
        if (gap < 3) same.push(`${MODES[i]}/${MODES[j]} ${gap.toFixed(1)} px`);
      }
    }
    console.log(`     move gaps per 100 ms: ${table.join(", ")}`);
    if (same.length > 0) throw new Error(`styles moving alike: ${same.join(", ")}`);
    // Each style as its name says, from the same samples.
    const still = (snaps) => snaps[0].every((p) => snaps.at(-1).find((q) => q.index === p.index && Math.hypot(q.x - p.x, q.y - p.y) < 0.5));
    if (!still(tracks.fixed)) throw new Error("fixed items moved");
    const fall = (snaps) => {
      const steps = [];
      for (let k = 1; k < SAMPLES; k += 1) {
        for (const p of snaps[k]) {
          const q = snaps[k - 1].find((i) => i.index === p.index);
          if (q) steps.push(p.y - q.y);
        }
      }
      steps.sort((a, b) => a - b);
      return steps[Math.floor(steps.length / 2)];
    };
    if (!(fall(tracks.rain) > 3 * fall(tracks.leaves) && fall(tracks.leaves) > 0)) {
      throw new Error(`rain falls ${fall(tracks.rain)} px and leaves ${fall(tracks.leaves)} px per 100 ms`);
    }
  });

  await s.step("with collisions on no two items overlap; without, the same rule piles them up", async () => {
    const dense = { mode: "fixed", spread: 12, count: 20, size: 64, duration: 3 };
    await preview({ id: "piled", ...dense });
    await waitFor("the piled items", async () => (await sample(page, "piled")).length >= 20, 10_000);
    await sleep(400);
    const piled = overlaps(await overASecond(page, "piled"));
    await s.shot(page, "overlay-emote-wall-collisions-off");
    if (piled.length === 0) throw new Error("without collisions the dense rule should overlap");
    await gone("piled");
    for (const [id, rule] of [
      ["apart-fixed", dense],
      ["apart-orbit", { mode: "orbit", spread: 20, count: 16, size: 64, duration: 3 }],
    ]) {
      await preview({ id, collisions: true, bounce: 65, ...rule });
      await waitFor(`the ${id} items`, async () => (await sample(page, id)).length >= rule.count, 10_000);
      await sleep(400);
      const snaps = await overASecond(page, id);
      await s.shot(page, `overlay-emote-wall-${id}`);
      const found = overlaps(snaps);
      if (found.length > 0) throw new Error(`${id}: ${found.slice(0, 5).join("; ")}`);
      if (snaps.some((items) => items.length < rule.count)) throw new Error(`${id}: items went missing`);
      await gone(id);
    }
  });
}
