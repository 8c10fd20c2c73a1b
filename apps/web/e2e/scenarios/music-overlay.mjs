// The music overlay page as OBS shows it, against a scripted /ws/music peer:
// the program serves the page, and a loopback front server passes every
// request to it except the music socket (spoken here as the program speaks
// it) and the clip audio (a small WAV made here). Chromium may autoplay, as
// an OBS browser source does. The page loads the clip, shows the thank-you,
// plays the clip to its end and answers each stage once; a skip ends a
// playing clip; titles and names stay text; a closed socket comes back 2 s
// later. The dashboard's donation-music card, through the same front server
// (which answers the settings, skip and preview routes as scripted), saves
// the whole document with a recorded hotkey and names its preview player.
// The music layer of /overlay/obs is a second player on a socket of its own
// and plays a clip staged on it while the music page stays idle. Against the
// program's own routes, the card adds reviewed clips from video links and
// they are stored, and a refused save reads as its sentence.

import { createHash, randomUUID } from "node:crypto";
import { createServer, request as httpRequest } from "node:http";
import { connect as netConnect } from "node:net";
import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { toneWav } from "../media-fixtures.mjs";
import { closedReleaseHost } from "../standins.mjs";

// 16-bit mono PCM: a quiet tone of `seconds`.
const wav = (seconds, rate = 22050) => toneWav(seconds, rate, 440);

// One server-side WebSocket: text frames out, the page's masked frames in.
class PeerSocket {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.messages = [];
    this.closed = false;
    socket.on("data", (chunk) => this.#read(chunk));
    socket.on("close", () => (this.closed = true));
    socket.on("error", () => (this.closed = true));
  }

  send(value) {
    const payload = Buffer.from(JSON.stringify(value));
    let head;
    if (payload.length < 126) head = Buffer.from([0x81, payload.length]);
    else {
      head = Buffer.alloc(4);
      head[0] = 0x81;
      head[1] = 126;
      head.writeUInt16BE(payload.length, 2);
    }
    this.socket.write(Buffer.concat([head, payload]));
  }

  close() {
    this.socket.end(Buffer.from([0x88, 0]));
  }

  #read(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    while (this.buffer.length >= 2) {
      const opcode = this.buffer[0] & 0x0f;
      let length = this.buffer[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        at = 10;
      }
      if (this.buffer.length < at + 4 + length) return;
      const mask = this.buffer.subarray(at, at + 4);
      const data = Buffer.from(this.buffer.subarray(at + 4, at + 4 + length));
      for (let i = 0; i < data.length; i += 1) data[i] ^= mask[i % 4];
      this.buffer = this.buffer.subarray(at + 4 + length);
      if (opcode === 1) this.messages.push(JSON.parse(data.toString("utf8")));
      else if (opcode === 8) this.socket.end();
    }
  }
}

export default async function run(s) {
  let program;
  let front;
  let browser;
  let page;
  const peers = [];
  const audioToken = randomUUID();
  const clip = wav(2.5);
  let audioFetches = 0;
  const previewPeers = [];
  const puts = [];
  const previews = [];
  let target;
  let storedSettings = {
    schemaVersion: 1,
    enabled: true,
    tiers: [
      { id: "base", enabled: true, thresholdVnd: "20000", clipSeconds: 5, copyrightGuard: true },
      { id: "vip", enabled: true, thresholdVnd: "100000", clipSeconds: 30, copyrightGuard: true },
    ],
    design: "studio",
    volume: 70,
    unguardedAcknowledged: false,
    reviewedClips: [
      {
        videoId: "dQw4w9WgXcQ",
        startSeconds: 10,
        endSeconds: 40,
        referenceUrl: "https://example.com/review",
        decision: "block",
        validUntil: "2027-06-01T00:00:00Z",
        rightsConfirmed: false,
        attribution: "",
      },
    ],
    skipHotkey: { enabled: true, binding: "F9" },
  };
  // Requests and the program's host and origin checks: the front server
  // speaks for the dashboard as if it were the program's own origin.
  const towardProgram = (headers) => {
    const out = { ...headers, host: target.host };
    if (out.origin) out.origin = target.origin;
    if (out.referer) out.referer = out.referer.replace(/^http:\/\/[^/]+/, target.origin);
    return out;
  };
  const readBody = (req) =>
    new Promise((resolve) => {
      let text = "";
      req.on("data", (c) => (text += c));
      req.on("end", () => resolve(text));
    });
  const json = (res, value) => {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(value));
  };
  // The card's routes answered here, so the scenario sees exactly what the card sends.
  const scripted = (req, res) => {
    const path = req.url.split("?")[0];
    if (path === "/api/music/settings" && req.method === "GET") json(res, storedSettings);
    else if (path === "/api/music/settings" && req.method === "PUT") {
      void readBody(req).then((text) => {
        const body = JSON.parse(text);
        puts.push(body);
        storedSettings = body;
        json(res, body);
      });
    } else if (path === "/api/music/skip" && req.method === "POST") json(res, { ok: true, skipped: false });
    // A full deny list whose last learn pushed two recordings out.
    else if (path === "/api/music/deny-list" && req.method === "GET") {
      json(res, {
        revision: "korvanel-local-deny-peak-pairs-v1",
        loadStatus: "loaded",
        recordings: 13,
        referenceWindows: 65,
        landmarks: 478676,
        evictedRecordings: 2,
        generation: 15,
        lastEviction: { learntVideoId: "dQw4w9WgXcQ", evictedVideoIds: ["M7lc1UVfVEx", "9bZkp7q19f0"], at: 1766000000 },
        limits: { recordings: 256, windows: 256, landmarks: 500000 },
      });
    } else if (path === "/api/music/preview" && req.method === "POST") {
      void readBody(req).then((text) => {
        previews.push(JSON.parse(text));
        json(res, { queued: true });
      });
    } else return false;
    return true;
  };

  await s.step("program answers /health", async () => {
    // Music switched on below asks for the engine install: it fails on loopback.
    program = await s.startProgram({ env: await closedReleaseHost() });
  });

  await s.step("front server passes the page through and speaks /ws/music", async () => {
    target = new URL(program.base);
    front = createServer((req, res) => {
      if (scripted(req, res)) return;
      if (req.url === `/api/music/audio/${audioToken}`) {
        audioFetches += 1;
        res.writeHead(200, { "content-type": "audio/wav", "content-length": String(clip.length), "accept-ranges": "none" });
        res.end(clip);
        return;
      }
      const upstream = httpRequest(
        { host: target.hostname, port: target.port, path: req.url, method: req.method, headers: towardProgram(req.headers) },
        (answer) => {
          res.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(res);
        },
      );
      upstream.on("error", () => {
        res.writeHead(502);
        res.end();
      });
      req.pipe(upstream);
    });
    front.on("upgrade", (req, socket, head) => {
      if (!req.url.startsWith("/ws/music")) {
        // The dashboard's own sockets go on to the program unchanged.
        const upstream = netConnect(Number(target.port), target.hostname, () => {
          const headers = towardProgram(req.headers);
          const lines = Object.entries(headers).map(([k, v]) => `${k}: ${v}`);
          upstream.write(`${req.method} ${req.url} HTTP/1.1\r\n${lines.join("\r\n")}\r\n\r\n`);
          if (head?.length) upstream.write(head);
          upstream.pipe(socket);
          socket.pipe(upstream);
        });
        upstream.on("error", () => socket.destroy());
        socket.on("error", () => upstream.destroy());
        return;
      }
      const accept = createHash("sha1").update(`${req.headers["sec-websocket-key"]}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest("base64");
      socket.write(
        `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
      );
      const peer = new PeerSocket(socket);
      peer.openedAt = Date.now();
      peer.owner = randomUUID();
      peer.send({ type: "music.welcome", owner: peer.owner });
      peer.send({ type: "ui.language", payload: { language: "en" } });
      if (req.url.startsWith("/ws/music?preview=true")) previewPeers.push(peer);
      else peers.push(peer);
    });
    await new Promise((resolve) => front.listen(0, "127.0.0.1", resolve));
  });

  const base = () => `http://127.0.0.1:${front.address().port}`;
  const peer = () => peers[peers.length - 1];
  const replyTo = async (token) => {
    let found;
    await waitFor(`reply to ${token}`, async () => {
      found = peer().messages.find((m) => m.token === token);
      return found !== undefined;
    });
    return found;
  };
  const stage = (token, name, payload, timeoutMs, jobId = "job-e2e-1") =>
    peer().send({ type: "music.stage", jobId, token, stage: name, timeoutMs, payload });
  const overlay = () => page.getByTestId("music-overlay");
  const clipSpan = { startMs: 0, endMs: 2500, durationMs: 2500 };

  await s.step("browser with autoplay opens /overlay/music and connects", async () => {
    browser = await s.launchBrowser({ args: ["--autoplay-policy=no-user-gesture-required"], viewport: { width: 960, height: 540 } });
    page = await browser.newPage();
    await page.goto(`${base()}/overlay/music`);
    await waitFor("page connected", async () => (await overlay().getAttribute("data-connected")) === "true");
    if ((await page.evaluate(() => document.documentElement.lang)) !== "en") throw new Error("ui.language not applied");
  });

  const t1 = randomUUID();
  await s.step("prepare loads the clip muted and answers ready once", async () => {
    stage(
      t1,
      "prepare",
      {
        videoId: "aaaaaaaaaaa",
        title: "x",
        audioUrl: `/api/music/audio/${audioToken}`,
        durationMs: 2500,
        clip: { ...clipSpan, startReset: false },
      },
      20_000,
    );
    const reply = await replyTo(t1);
    if (reply.kind !== "ready" || reply.durationMs !== 2500) throw new Error(`prepare answered ${JSON.stringify(reply)}`);
    if (audioFetches < 1) throw new Error("the clip was not fetched");
    // The same stage again is ignored, not answered twice.
    stage(t1, "prepare", { audioUrl: `/api/music/audio/${audioToken}`, durationMs: 2500, clip: clipSpan }, 20_000);
    await sleep(500);
    if (peer().messages.filter((m) => m.token === t1).length !== 1) throw new Error("a token was answered twice");
  });

  const t2 = randomUUID();
  await s.step("the thank-you shows names as text and answers done after its display time", async () => {
    const event = {
      kind: "donation",
      donorName: "<b>Minh</b>",
      donationAmount: "50.000 ₫",
      donationMessage: "<img src=x onerror=alert(1)> nhạc hay",
      durationMs: 2000,
    };
    const sent = Date.now();
    stage(t2, "notification", { event, profile: { variants: {} }, media: { assets: [] } }, 22_000);
    await waitFor("notification shown", async () => (await overlay().getAttribute("data-phase")) === "notification");
    const donor = await page.getByTestId("music-notification").locator(".kv-music-card__donor").textContent();
    if (donor !== "<b>Minh</b>") throw new Error(`donor drawn as ${donor}`);
    if ((await page.locator("img").count()) !== 0) throw new Error("a message became markup");
    await s.shot(page, "music-overlay-notification");
    const reply = await replyTo(t2);
    if (reply.kind !== "done" || Date.now() - sent < 1900) throw new Error(`notification answered ${JSON.stringify(reply)} early`);
  });

  const t3 = randomUUID();
  await s.step("play unmutes, plays the clip to its end and answers done", async () => {
    const sent = Date.now();
    stage(
      t3,
      "play",
      {
        videoId: "aaaaaaaaaaa",
        clip: { ...clipSpan, startReset: false },
        design: "neon",
        volume: 60,
        title: "<i>Bài hát</i>",
        rights: "local_filtered",
        attribution: "",
      },
      4500,
    );
    await waitFor("playing", async () => (await overlay().getAttribute("data-phase")) === "playing");
    await waitFor(
      "position moves",
      async () =>
        page.evaluate(() => {
          const fill = document.querySelector(".kv-music-card__fill");
          return fill !== null && parseFloat(fill.style.width) > 10;
        }),
      5_000,
    );
    if ((await page.getByTestId("music-title").textContent()) !== "<i>Bài hát</i>") throw new Error("title not shown as text");
    await s.shot(page, "music-overlay-playing");
    const reply = await replyTo(t3);
    if (reply.kind !== "done") throw new Error(`play answered ${JSON.stringify(reply)}`);
    const took = Date.now() - sent;
    if (took < 2400) throw new Error(`clip finished after ${took} ms, before its 2500 ms`);
    if (reply.media?.part !== "clip" || typeof reply.media.supportsWebm !== "boolean") throw new Error("no clip diagnostics");
  });

  await s.step("a skip ends a playing clip with done 450 ms later", async () => {
    const prepare = randomUUID();
    const play = randomUUID();
    stage(prepare, "prepare", { audioUrl: `/api/music/audio/${audioToken}`, durationMs: 2500, clip: clipSpan }, 20_000, "job-e2e-2");
    if ((await replyTo(prepare)).kind !== "ready") throw new Error("second prepare failed");
    stage(play, "play", { clip: clipSpan, design: "studio", volume: 50, title: "skip me" }, 4500, "job-e2e-2");
    await waitFor("playing", async () => (await overlay().getAttribute("data-phase")) === "playing");
    await sleep(300);
    const skipped = Date.now();
    peer().send({ type: "music.skip", token: play, jobId: "job-e2e-2" });
    const reply = await replyTo(play);
    const took = Date.now() - skipped;
    if (reply.kind !== "done" || took < 400 || took > 1500) throw new Error(`skip answered ${JSON.stringify(reply)} after ${took} ms`);
  });

  await s.step("a closed socket comes back about 2 s later", async () => {
    const before = peers.length;
    const closedAt = Date.now();
    peer().close();
    await waitFor("reconnected", async () => peers.length > before, STEP_TIMEOUT_MS);
    const gap = peer().openedAt - closedAt;
    if (gap < 1800 || gap > 6000) throw new Error(`reconnected after ${gap} ms`);
    await waitFor("page connected again", async () => (await overlay().getAttribute("data-connected")) === "true");
  });

  await s.step("the dashboard's music card saves the whole document with a recorded hotkey", async () => {
    const dash = await browser.newPage();
    await dash.goto(`${base()}/#/music`);
    const card = dash.getByTestId("music-settings-panel");
    await card.getByTestId("music-enabled").waitFor({ timeout: STEP_TIMEOUT_MS });
    await card.getByTestId("music-volume").fill("55");
    await card.getByTestId("music-design").selectOption("vinyl");
    await card.getByTestId("music-hotkey-record").click();
    await waitFor("recording", async () => await card.getByTestId("music-hotkey-record").isDisabled());
    await dash.keyboard.press("Control+Alt+K");
    await waitFor("binding recorded", async () => (await card.getByTestId("music-hotkey-binding").textContent()) === "Ctrl+Alt+K");
    await card.getByTestId("music-save").click();
    await waitFor("saved", async () => puts.length === 1);
    const body = puts[0];
    const keys = Object.keys(body).join(",");
    if (keys !== "schemaVersion,enabled,tiers,design,volume,unguardedAcknowledged,reviewedClips,skipHotkey")
      throw new Error(`sent ${keys}`);
    if (body.volume !== 55 || body.design !== "vinyl" || body.tiers.length !== 2) throw new Error(`sent ${JSON.stringify(body)}`);
    if (body.reviewedClips.length !== 1 || body.reviewedClips[0].validUntil !== "2027-06-01T00:00:00Z")
      throw new Error("reviewed clips not kept");
    if (body.skipHotkey.binding !== "Ctrl+Alt+K" || body.skipHotkey.enabled !== true) throw new Error("hotkey not sent");

    await card.getByTestId("music-skip").click();
    await card.getByTestId("music-skip-notice").waitFor({ timeout: STEP_TIMEOUT_MS });

    // How full the deny list is, and which recordings the last learn pushed out, in the warning colour.
    const denyList = card.getByTestId("music-deny-list");
    const evicted = denyList.getByTestId("music-deny-list-evicted");
    await evicted.waitFor({ timeout: STEP_TIMEOUT_MS });
    const holds = await denyList.getByTestId("music-deny-list-holds").innerText();
    if (!holds.includes("13 bản ghi") || !holds.includes("478.676/500.000")) throw new Error(`deny list fill shown as ${holds}`);
    const told = await evicted.innerText();
    for (const words of ["đã bị đẩy ra", "M7lc1UVfVEx, 9bZkp7q19f0", "dQw4w9WgXcQ"]) {
      if (!told.includes(words)) throw new Error(`the pushed-out recordings are not told (${words}): ${told}`);
    }
    const colours = await evicted.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el.parentElement).color]);
    if (colours[0] === colours[1]) throw new Error(`the warning does not stand out: ${colours}`);
    // The sticky top bar would cover the fieldset in the picture.
    await dash.addStyleTag({ content: ".kv-top { position: static !important; }" });
    await denyList.scrollIntoViewIfNeeded();
    await s.shot(denyList, "music-deny-list-evicted");

    // The preview player in the card is the page of the preview socket; a try names it.
    await waitFor(
      "preview player connected",
      async () => previewPeers.length > 0 && !(await card.getByTestId("music-preview-send").isDisabled()),
    );
    await card.locator("input[placeholder^='!music']").fill("!music https://youtu.be/dQw4w9WgXcQ");
    await card.getByTestId("music-preview-send").click();
    await waitFor("preview sent", async () => previews.length === 1);
    const sent = previews[0];
    if (sent.owner !== previewPeers[previewPeers.length - 1].owner || sent.platform !== "youtube" || sent.amountVnd !== "20000") {
      throw new Error(`preview sent ${JSON.stringify(sent)}`);
    }
    await card.getByTestId("music-preview-notice").waitFor({ timeout: STEP_TIMEOUT_MS });
    await card.scrollIntoViewIfNeeded();
    await s.shot(card, "music-dashboard-card");
  });

  // The program itself from here on, not the front server's scripted routes.
  const direct = async (method, path, body) => {
    const response = await fetch(`${program.base}${path}`, {
      method,
      headers: { Origin: program.base, ...(body ? { "Content-Type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path} answered ${response.status}: ${text}`);
    return JSON.parse(text);
  };

  await s.step("the music layer of /overlay/obs is a player of its own and plays as the music page does", async () => {
    await direct("PUT", "/api/music/settings", { ...(await direct("GET", "/api/music/settings")), enabled: true });
    const layout = await direct("GET", "/api/obs/layout");
    for (const layer of layout.layers) layer.enabled = layer.id === "music";
    await direct("PUT", "/api/obs/layout", layout);
    const musicPage = peer();
    const before = peers.length;
    const obs = await browser.newPage();
    await obs.goto(`${base()}/overlay/obs`);
    await waitFor("the layer's own socket", async () => peers.length === before + 1);
    const frame = obs.getByTestId("obs-layer-music").getByTestId("music-overlay");
    await waitFor("layer connected", async () => (await frame.getAttribute("data-connected")) === "true");
    const prepare = randomUUID();
    const play = randomUUID();
    stage(prepare, "prepare", { audioUrl: `/api/music/audio/${audioToken}`, durationMs: 2500, clip: clipSpan }, 20_000, "job-e2e-obs");
    if ((await replyTo(prepare)).kind !== "ready") throw new Error("the layer did not prepare");
    stage(play, "play", { clip: clipSpan, design: "cassette", volume: 60, title: "Trên OBS" }, 4500, "job-e2e-obs");
    await waitFor("the layer plays", async () => (await frame.getAttribute("data-phase")) === "playing");
    if ((await frame.getByTestId("music-title").textContent()) !== "Trên OBS") throw new Error("the layer shows another title");
    // The music page on its own socket heard nothing of this job.
    if ((await overlay().getAttribute("data-phase")) !== "idle" || musicPage.messages.some((m) => m.token === play)) {
      throw new Error("the music page took part in the layer's job");
    }
    await obs.evaluate(() => (document.documentElement.style.background = "#2f3b46"));
    await s.shot(obs, "overlay-obs-music-layer");
    const reply = await replyTo(play);
    if (reply.kind !== "done" || reply.media?.part !== "clip") throw new Error(`the layer answered ${JSON.stringify(reply)}`);
    await obs.close();
  });

  await s.step("a reviewed clip added from a video link shows in the list and is stored", async () => {
    const dash = await browser.newPage();
    await dash.goto(`${program.base}/#/music`);
    const card = dash.getByTestId("music-settings-panel");
    const reviewed = card.getByTestId("music-reviewed");
    await reviewed.waitFor({ timeout: STEP_TIMEOUT_MS });
    const form = reviewed.getByTestId("music-review-form");
    await form.getByLabel("Link video").fill("youtube.com/watch?v=dQw4w9WgXcQ");
    await form.getByRole("button", { name: "Thêm đoạn" }).click();
    await waitFor("the first clip listed", async () => (await reviewed.getByTestId("music-reviewed-clip").count()) === 1);
    await form.getByLabel("Link video").fill("https://youtu.be/9bZkp7q19f0?t=1m5s");
    await form.getByLabel("Đến (giây hoặc m:ss)").fill("2:00");
    await form.getByLabel("Quyết định").selectOption("allow");
    await form.getByLabel("Ghi công (tùy chọn)").fill("PSY – Gangnam Style");
    await form.getByRole("button", { name: "Thêm đoạn" }).click();
    await waitFor("the second clip listed", async () => (await reviewed.getByTestId("music-reviewed-clip").count()) === 2);
    const row = await reviewed.getByTestId("music-reviewed-clip").nth(1).innerText();
    if (!row.includes("9bZkp7q19f0") || !row.includes("1:05–2:00") || !row.includes("PSY")) throw new Error(`listed as ${row}`);
    const clips = (await direct("GET", "/api/music/settings")).reviewedClips;
    const want = [
      {
        videoId: "dQw4w9WgXcQ",
        startSeconds: 0,
        endSeconds: 86400,
        decision: "block",
        referenceUrl: "https://youtube.com/watch?v=dQw4w9WgXcQ",
      },
      {
        videoId: "9bZkp7q19f0",
        startSeconds: 65,
        endSeconds: 120,
        decision: "allow",
        referenceUrl: "https://youtu.be/9bZkp7q19f0?t=1m5s",
        attribution: "PSY – Gangnam Style",
      },
    ];
    want.forEach((w, i) => {
      for (const [key, value] of Object.entries(w)) if (clips[i]?.[key] !== value) throw new Error(`stored ${JSON.stringify(clips)}`);
    });

    // A link that names no video is refused in the card; a refusal of the program reads as its sentence.
    await form.getByLabel("Link video").fill("https://example.com/song");
    await form.getByRole("button", { name: "Thêm đoạn" }).click();
    await waitFor("the link refused", async () =>
      (await reviewed.getByTestId("music-review-notice").innerText()).startsWith("Link phải là"),
    );
    await card.getByTestId("music-tier").first().getByLabel("Mã mức").fill("mức cơ bản");
    await card.getByTestId("music-save").click();
    const said = await waitFor("the refusal's sentence", async () =>
      card
        .getByTestId("music-settings-notice")
        .innerText()
        .catch(() => ""),
    );
    if (!said.startsWith("Mã mức chỉ gồm chữ")) throw new Error(`the card said ${said}`);
    // The dashboard's sticky top bar would cover the card in an element screenshot.
    await dash.addStyleTag({ content: ".kv-top { position: static !important; }" });
    await s.shot(card, "music-dashboard-reviewed-clips");
    await dash.close();
  });

  if (front) front.close();
}
