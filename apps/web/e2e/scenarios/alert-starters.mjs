// The starter art and sounds as the overlay pages load them in Chromium:
// every starter image decodes as a 256 px animated picture (a retired file
// name too), the posters load, and the starter chimes play at their length.

import { copyFileSync, mkdirSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { waitFor } from "../kit.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const sounds = join(here, "..", "..", "..", "..", "assets", "alert-sounds");

const images = [
  "fluent-beating-heart",
  "fluent-heart-ribbon",
  "fluent-revolving-hearts",
  "fluent-penguin",
  "fluent-cat-heart",
  "fluent-unicorn",
  "fluent-party-popper",
  "fluent-rocket",
  "fluent-fire",
  "fluent-star-struck",
  "fluent-music",
  "fluent-crystal-ball",
];

export default async function run(s) {
  let program;
  let browser;
  let page;

  await s.step("program answers /health with the starter sounds beside it", async () => {
    program = await s.startProgram({
      prepare: (root) => {
        const target = join(root, "assets", "alert-sounds");
        mkdirSync(target, { recursive: true });
        for (const file of readdirSync(sounds)) copyFileSync(join(sounds, file), join(target, file));
      },
    });
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser({ viewport: { width: 1120, height: 760 } });
  });

  await s.step("every starter image and poster decodes at 256 px", async () => {
    page = await browser.newPage();
    await page.goto(`${program.base}/`);
    const sources = [
      ...images.map((name) => ({ label: name, src: `/alert-starters/${name}.webp` })),
      { label: "music.gif (retired)", src: "/alert-starters/music.gif" },
      ...images.slice(0, 3).map((name) => ({ label: `${name} poster`, src: `/starter-art/${name}-poster.png` })),
    ];
    await page.evaluate((list) => {
      document.head.innerHTML =
        "<style>body{margin:0;background:#16182a;font:12px sans-serif;color:#e5e7eb}" +
        "main{display:grid;grid-template-columns:repeat(6,176px);gap:8px;padding:12px}" +
        "figure{margin:0;text-align:center}img{width:160px;height:160px;image-rendering:pixelated}</style>";
      document.body.innerHTML = "<main></main>";
      const main = document.querySelector("main");
      for (const { label, src } of list) {
        const figure = document.createElement("figure");
        figure.innerHTML = `<img alt=""><figcaption></figcaption>`;
        figure.querySelector("img").src = src;
        figure.querySelector("figcaption").textContent = label;
        main.appendChild(figure);
      }
    }, sources);
    const sizes = await waitFor("all images decoded", async () => {
      const found = await page.$$eval("img", (list) => list.map((img) => (img.complete ? img.naturalWidth : -1)));
      return found.every((w) => w !== -1) ? found : false;
    });
    const wrong = sizes.map((w, i) => [sources[i].label, w]).filter(([, w]) => w !== 256);
    if (wrong.length > 0) throw new Error(`images not 256 px wide: ${JSON.stringify(wrong)}`);
    await s.shot(page, "alert-starter-images");
  });

  await s.step("starter chimes load at their lengths and an unknown one is refused", async () => {
    const lengths = await page.evaluate(
      async (names) => {
        const load = (src) =>
          new Promise((resolve) => {
            const audio = new Audio(src);
            audio.addEventListener("loadedmetadata", () => resolve(Math.round(audio.duration * 1000)));
            audio.addEventListener("error", () => resolve(-1));
          });
        const out = [];
        for (const name of names) out.push(await load(`/alert-sounds/${name}.wav`));
        return out;
      },
      ["tamberlowe-bell-172780", "hyena-laughing", "unknown"],
    );
    if (Math.abs(lengths[0] - 1192) > 2 || Math.abs(lengths[1] - 3250) > 2 || lengths[2] !== -1) {
      throw new Error(`unexpected chime lengths: ${JSON.stringify(lengths)}`);
    }
  });
}
