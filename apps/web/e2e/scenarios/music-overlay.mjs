// The music overlay page as OBS shows it, against a scripted /ws/music peer:
// the program serves the page, and a loopback front server passes every
// request to it except the music socket (spoken here as the program speaks
// it) and the clip audio (a small WAV made here). Chromium may autoplay, as
// an OBS browser source does. The page loads the clip, shows the thank-you,
// plays the clip to its end and answers each stage once; a skip ends a
// playing clip; titles and names stay text; a closed socket comes back 2 s
// later.

import { createHash, randomUUID } from "node:crypto";
import { createServer, request as httpRequest } from "node:http";
import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";

// 16-bit mono PCM: a quiet tone of `seconds`.
function wav(seconds, rate = 22050) {
  const samples = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + samples * 2);
  out.write("RIFF", 0);
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36);
  out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) out.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 3000), 44 + i * 2);
  return out;
}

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

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });

  await s.step("front server passes the page through and speaks /ws/music", async () => {
    const target = new URL(program.base);
    front = createServer((req, res) => {
      if (req.url === `/api/music/audio/${audioToken}`) {
        audioFetches += 1;
        res.writeHead(200, { "content-type": "audio/wav", "content-length": String(clip.length), "accept-ranges": "none" });
        res.end(clip);
        return;
      }
      const upstream = httpRequest(
        { host: target.hostname, port: target.port, path: req.url, method: req.method, headers: { ...req.headers, host: target.host } },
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
    front.on("upgrade", (req, socket) => {
      if (!req.url.startsWith("/ws/music?preview=false")) {
        socket.destroy();
        return;
      }
      const accept = createHash("sha1").update(`${req.headers["sec-websocket-key"]}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest("base64");
      socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
      const peer = new PeerSocket(socket);
      peer.openedAt = Date.now();
      peer.send({ type: "music.welcome", owner: randomUUID() });
      peer.send({ type: "ui.language", payload: { language: "en" } });
      peers.push(peer);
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
    stage(t1, "prepare", { videoId: "aaaaaaaaaaa", title: "x", audioUrl: `/api/music/audio/${audioToken}`, durationMs: 2500, clip: { ...clipSpan, startReset: false } }, 20_000);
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
    const event = { kind: "donation", donorName: "<b>Minh</b>", donationAmount: "50.000 ₫", donationMessage: "<img src=x onerror=alert(1)> nhạc hay", durationMs: 2000 };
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
    stage(t3, "play", { videoId: "aaaaaaaaaaa", clip: { ...clipSpan, startReset: false }, design: "neon", volume: 60, title: "<i>Bài hát</i>", rights: "local_filtered", attribution: "" }, 4500);
    await waitFor("playing", async () => (await overlay().getAttribute("data-phase")) === "playing");
    await waitFor("position moves", async () => page.evaluate(() => {
      const fill = document.querySelector(".kv-music-card__fill");
      return fill !== null && parseFloat(fill.style.width) > 10;
    }), 5_000);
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

  if (front) front.close();
}
