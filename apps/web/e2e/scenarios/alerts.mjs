// The alert overlay and the dashboard's alert editor in Chromium, on a fresh
// root without the starter sounds beside it: a preview appears on
// /overlay/alerts/youtube with its rendered text and its chime played for
// the chime's length, also on a page that opens after the preview; the
// editor saves a colour for each part of the text, a dropped-in font and a
// size, and three display interfaces in turn, and the overlay draws exactly
// that; a picture that does not load falls back to the kind's starter image;
// the voice picker lists a Vietnamese voice of the machine first, and
// listening to another voice speaks the test alert in that voice.

import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor, sleep } from "../kit.mjs";
import { decodePng } from "../pixels.mjs";
import { blockFont } from "../tiny-font.mjs";

const FAMILY = "Khoi Vuong";
const BELL = { file: "tamberlowe-bell-172780", ms: 1192 };
// Each part of the text by the label of its colour in the editor.
const COLORS = [
  { part: "donor", label: "Tên người donate", color: "#e11d48" },
  { part: "amount", label: "Số tiền", color: "#22c55e" },
  { part: "method", label: "Kênh donate", color: "#3b82f6" },
  { part: "message", label: "Lời nhắn", color: "#f59e0b" },
];
// Three interfaces of different layouts by their names in the editor: a
// centred card, a banner with running text, a speech bubble beside the picture.
const INTERFACES = [
  { name: "clean_center", label: "Gọn giữa màn hình" },
  { name: "ticker_line", label: "Dải chữ chạy" },
  { name: "bubble_chat", label: "Bong bóng chat" },
];

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
};

/** Every media element's play, with when it started and ended, kept on the page. */
function recordAudio() {
  window.__kvAudio = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    const entry = { src: this.src, voice: this.dataset.voice ?? null, startedAt: null, endedAt: null, duration: null, error: null };
    window.__kvAudio.push(entry);
    this.addEventListener("playing", () => {
      entry.startedAt ??= performance.now();
      entry.duration = this.duration;
    });
    this.addEventListener("ended", () => (entry.endedAt = performance.now()));
    this.addEventListener("error", () => (entry.error = this.error?.code ?? -1));
    return play.call(this);
  };
}

/** The fraction of pixels two screenshots of one size differ in. */
function pixelDifference(a, b) {
  const [x, y] = [decodePng(a), decodePng(b)];
  if (x.width !== y.width || x.height !== y.height) return 1;
  let differing = 0;
  for (let i = 0; i < x.rgba.length; i += 4) {
    const d = Math.abs(x.rgba[i] - y.rgba[i]) + Math.abs(x.rgba[i + 1] - y.rgba[i + 1]) + Math.abs(x.rgba[i + 2] - y.rgba[i + 2]);
    if (d > 48) differing++;
  }
  return differing / (x.width * x.height);
}

/** The samples of a RIFF WAVE file's data chunk. */
function waveData(bytes) {
  const view = Buffer.from(bytes);
  if (view.toString("ascii", 0, 4) !== "RIFF" || view.toString("ascii", 8, 12) !== "WAVE") throw new Error("not a WAVE file");
  for (let at = 12; at + 8 <= view.length;) {
    const id = view.toString("ascii", at, at + 4);
    const size = view.readUInt32LE(at + 4);
    if (id === "data") return view.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size & 1);
  }
  throw new Error("no data chunk");
}

export default async function run(s) {
  let program;
  let browser;
  let dashboard;
  let overlay;

  const post = async (path, body) => {
    const response = await fetch(`${program.base}${path}`, {
      method: "POST",
      headers: { Origin: program.base, ...(body ? { "Content-Type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    if (response.status !== 200) throw new Error(`${path} answered ${response.status}: ${await response.text()}`);
    return response.json();
  };
  const preview = async (platform, kind) => (await post(`/api/alerts/${platform}/${kind}/preview`)).trigger;
  const settings = () => fetch(`${program.base}/api/settings/alerts`).then((r) => r.json());
  // The queue presents its own item of a preview, numbered after the route's answer.
  const presented = (platform, kind, after) =>
    waitFor(
      `${platform}/${kind} presented with its speech`,
      async () => {
        const pending = await fetch(`${program.base}/api/alerts/pending`).then((r) => r.json());
        return pending.events.find((e) => e.platform === platform && e.kind === kind && e.sequence > after && !e.audioPending) ?? false;
      },
      45_000,
    );
  const audioOf = (page) => page.evaluate(() => window.__kvAudio);
  const openOverlay = async () => {
    const page = await browser.newPage();
    await page.goto(`${program.base}/overlay/alerts/youtube`);
    await waitFor("overlay socket", async () => {
      const state = await fetch(`${program.base}/api/state`).then((r) => r.json());
      return (state.alertRuntime?.connectedPages?.["overlay-alerts-youtube"] ?? 0) >= 1;
    });
    return page;
  };
  const noCard = (page) => waitFor("the overlay empty", async () => (await page.$('[data-testid="alert-card"]')) === null, 30_000);

  await s.step("program on a fresh root without the starter sounds answers /health", async () => {
    program = await s.startProgram({
      prepare: (root) => {
        mkdirSync(join(root, "fonts"), { recursive: true });
        writeFileSync(join(root, "fonts", `${FAMILY}-Bold.ttf`), blockFont(FAMILY, 700));
      },
    });
    if (existsSync(join(program.root, "assets", "alert-sounds"))) throw new Error("the root holds the starter sounds");
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser({ viewport: { width: 1280, height: 720 }, args: ["--autoplay-policy=no-user-gesture-required"] });
    await browser.addInitScript(recordAudio);
  });

  await s.step("a preview shows on the open overlay with its text and plays its chime for its length", async () => {
    const chime = await fetch(`${program.base}/alert-sounds/${BELL.file}.wav`);
    if (chime.status !== 200 || !chime.headers.get("content-type")?.startsWith("audio/")) {
      throw new Error(`starter chime answered ${chime.status} ${chime.headers.get("content-type")}`);
    }
    overlay = await openOverlay();
    await preview("youtube", "super_chat");
    const text = await waitFor(
      "alert card",
      async () => {
        const card = await overlay.$('[data-kind="super_chat"] [data-testid="alert-text"]');
        return card ? (await card.textContent())?.trim() || false : false;
      },
      20_000,
    );
    if (!text.includes("Khoai Lang") || !text.includes("50.000₫")) throw new Error(`alert text: ${text}`);
    await s.shot(overlay, "alerts-overlay-youtube");
    const played = await waitFor("the chime played to its end", async () => {
      const entry = (await audioOf(overlay)).find((a) => a.src.endsWith(`/alert-sounds/${BELL.file}.wav`));
      if (entry?.error) throw new Error(`chime failed: ${entry.error}`);
      return entry?.endedAt ? entry : false;
    });
    const heard = played.endedAt - played.startedAt;
    if (Math.abs(played.duration * 1000 - BELL.ms) > 5 || heard < BELL.ms - 150 || heard > BELL.ms + 600) {
      throw new Error(`chime of ${played.duration} s heard for ${Math.round(heard)} ms`);
    }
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

  await s.step("the dashboard's alert editor, queue and previews render", async () => {
    dashboard = await browser.newPage();
    await dashboard.setViewportSize({ width: 1400, height: 1800 });
    await dashboard.goto(`${program.base}/#/alerts`);
    await waitFor("alert editor", async () => (await dashboard.$("#alerts form.kv-alerts__editor")) !== null, 20_000);
    await waitFor("preview buttons", async () => (await dashboard.$$("#alerts [data-preview]")).length === 11);
    await dashboard.click('#alerts [data-preview="gank/donation"]');
    await waitFor("preview notice", async () => {
      const notice = await dashboard.$("#alerts .kv-status__notice");
      return notice ? (await notice.textContent())?.includes("#") : false;
    });
    const tiles = await dashboard.$$("#alerts [data-interface-choice]");
    const palettes = await dashboard.$$("#alerts [data-palette-choice]");
    if (tiles.length !== 27 || palettes.length !== 9) throw new Error(`${tiles.length} interfaces, ${palettes.length} palettes`);
    await (await dashboard.$("#alerts")).scrollIntoViewIfNeeded();
    await s.shot(dashboard, "alerts-dashboard", { fullPage: true });
  });

  await s.step("the voice picker lists a Vietnamese voice first and the AI list says why it is empty", async () => {
    const first = await dashboard.$eval('[data-testid="voices-machine"] li', (li) => ({
      id: li.dataset.voice,
      language: li.querySelector(".kv-alerts__voice-meta")?.textContent ?? "",
    }));
    if (!/^vi\b/i.test(first.language)) throw new Error(`first machine voice: ${JSON.stringify(first)}`);
    const empty = await dashboard.$('[data-testid="voices-ai-empty"]');
    const link = empty && (await empty.$eval("a", (a) => a.getAttribute("href")));
    if (link !== "#/alerts/ai-voice") throw new Error(`AI list's link: ${link}`);
    await (await empty.$("a")).click();
    await waitFor("the engine card in view", async () =>
      dashboard.$eval("#kv-ai-voice-heading", (h) => {
        const box = h.getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight;
      }),
    );
    await (await dashboard.$('[data-testid="voices-machine"]')).scrollIntoViewIfNeeded();
    await s.shot(dashboard, "alerts-voice-picker");
  });

  await s.step("listening to another voice speaks the test alert in that voice", async () => {
    const before = await preview("gank", "donation");
    const usual = waveData(
      await fetch(`${program.base}${(await presented("gank", "donation", before.sequence)).speechAudioUrl}`).then((r) => r.arrayBuffer()),
    );

    const editor = dashboard.locator("#alerts form.kv-alerts__editor");
    await editor.getByRole("tab", { name: "Gank", exact: true }).click();
    const voices = await dashboard.$$eval('[data-testid="voices-machine"] li', (list) =>
      list.map((li) => ({ id: li.dataset.voice, name: li.querySelector(".kv-alerts__voice-name")?.textContent ?? "" })),
    );
    // The machine's default for Vietnamese is the northern voice; the southern one sounds otherwise.
    const other = voices.find((v) => /south/i.test(`${v.id} ${v.name}`)) ?? voices[1];
    await editor.getByTestId("voices-machine").locator(`li[data-voice="${other.id}"]`).getByRole("button", { name: "Nghe thử" }).click();
    const heard = await waitFor(
      "the dashboard playing the chosen voice",
      async () => (await audioOf(dashboard)).find((a) => a.voice === other.id && a.startedAt !== null) ?? false,
      45_000,
    );
    const saved = (await settings()).gank;
    if (saved.ttsEngine !== "windows" || saved.voiceId !== other.id) throw new Error(`saved voice: ${saved.ttsEngine} ${saved.voiceId}`);
    const chosen = waveData(await fetch(heard.src).then((r) => r.arrayBuffer()));
    if (usual.length < 8000 || chosen.length < 8000 || usual.equals(chosen)) {
      throw new Error(`speech of ${usual.length} and ${chosen.length} bytes, same: ${usual.equals(chosen)}`);
    }
  });

  await s.step("the editor's colours, font and three interfaces show on the overlay as saved", async () => {
    const editor = dashboard.locator("#alerts form.kv-alerts__editor");
    await editor.getByRole("tab", { name: "YouTube", exact: true }).click();
    await editor.getByRole("tab", { name: "Super Chat", exact: true }).click();
    for (const { label, color } of COLORS) await editor.getByLabel(label, { exact: true }).fill(color);
    await editor.getByLabel("Nền khung", { exact: true }).fill("#102030");
    await editor.getByLabel("Độ đậm nền (%)").fill("55");
    await editor.getByLabel("Chiều rộng khung (px)").fill("900");
    await editor.getByLabel("Cỡ chữ (px)").fill("44");
    await editor.getByLabel("Độ đậm chữ").selectOption("700");
    await editor.getByLabel("Phông chữ").fill(FAMILY);
    await noCard(overlay);

    const shots = [];
    for (const { name, label } of INTERFACES) {
      await editor.getByRole("button", { name: label, exact: true }).click();
      await editor.getByRole("button", { name: "Xem thử trên overlay" }).click();
      await waitFor("saved", async () => (await settings()).youtube.variants.super_chat.displayInterface === name);
      const card = await waitFor(
        `${name} on the overlay`,
        async () => overlay.$(`[data-testid="alert-card"][data-interface="${name}"]`),
        30_000,
      );
      const look = await waitFor("the dropped-in font in use", async () => {
        const seen = await card.evaluate(async (node, family) => {
          await document.fonts.ready;
          const style = getComputedStyle(node);
          const parts = {};
          for (const span of node.querySelectorAll("[data-part]")) parts[span.dataset.part] ??= getComputedStyle(span).color;
          return {
            parts,
            fontFamily: style.fontFamily,
            fontSize: style.fontSize,
            fontWeight: style.fontWeight,
            width: node.offsetWidth,
            background: getComputedStyle(node.querySelector(".kv-alert__body")).backgroundColor,
            loaded: [...document.fonts].some((f) => f.family.replace(/"/g, "") === family && f.status === "loaded"),
          };
        }, FAMILY);
        return seen.loaded ? seen : false;
      });
      for (const { part, color } of COLORS) {
        if (look.parts[part] !== rgb(color)) throw new Error(`${name}: ${part} is ${look.parts[part]}, not ${rgb(color)}`);
      }
      if (!look.fontFamily.includes(FAMILY) || look.fontSize !== "44px" || look.fontWeight !== "700") {
        throw new Error(`${name}: font ${look.fontFamily} ${look.fontSize} ${look.fontWeight}`);
      }
      if (Math.abs(look.width - 900) > 1 || look.background !== "rgba(16, 32, 48, 0.55)") {
        throw new Error(`${name}: ${look.width} px wide on ${look.background}`);
      }
      // Past the entrance, then the whole stage as a streamer sees it.
      await sleep(1600);
      shots.push(await overlay.screenshot());
      await s.shot(overlay, `alerts-interface-${name}`);
      await noCard(overlay);
    }
    for (let i = 0; i < shots.length; i++) {
      for (let j = i + 1; j < shots.length; j++) {
        const differ = pixelDifference(shots[i], shots[j]);
        if (differ < 0.02)
          throw new Error(`${INTERFACES[i].name} and ${INTERFACES[j].name} differ in ${(differ * 100).toFixed(2)}% of pixels`);
      }
    }
  });

  await s.step("a picture that does not load falls back to the kind's starter image", async () => {
    const page = await browser.newPage();
    await page.route("**/api/alerts/media/**", (route) => route.fulfill({ status: 404, body: "" }));
    await page.goto(`${program.base}/overlay/alerts/youtube`);
    await waitFor("its socket", async () => {
      const state = await fetch(`${program.base}/api/state`).then((r) => r.json());
      return (state.alertRuntime?.connectedPages?.["overlay-alerts-youtube"] ?? 0) >= 2;
    });
    const editor = dashboard.locator("#alerts form.kv-alerts__editor");
    await editor
      .getByRole("list", { name: "Hình", exact: true })
      .getByRole("button", { name: /^Tên lửa/ })
      .click();
    await editor.getByRole("button", { name: "Xem thử trên overlay" }).click();
    await waitFor("saved", async () => (await settings()).youtube.variants.super_chat.mediaAssetId === "starter:fluent-rocket");
    const image = await waitFor(
      "the starter image shown",
      async () => {
        const img = await page.$('[data-kind="super_chat"] [data-testid="alert-image"][data-source="starter"]');
        return img && (await img.evaluate((node) => node.complete && node.naturalWidth > 0)) ? img : false;
      },
      30_000,
    );
    const src = await image.getAttribute("src");
    if (!src.endsWith("/alert-starters/fluent-beating-heart.webp")) throw new Error(`fallback picture: ${src}`);
    await s.shot(page, "alerts-image-fallback");
    await page.close();
  });
}
