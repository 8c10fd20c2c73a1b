// The throwing sticker's engine, kept out of React: the stage that draws
// what the program flies (pictures on a 2D canvas, models on a 3D layer made
// at the first 3D throw, impact bursts) and plays the impact sounds, and the
// link that keeps the page's socket to /ws/throwing-sticker. The page's
// component only mounts them; the dashboard's sample drives the same stage
// with throws of its own.
//
// World to canvas: a frame's target is a point of the canvas (fractions),
// and one world unit spans the canvas's shorter side around it.
import { FEATURE_SOCKET_BACKOFF, reconnectDelayMs } from "../lib/reconnect";
import type { UiLanguage } from "../lib/types";
import { burstPalette, burstScene, drawBurst, variantOf, type Palette } from "./throwingBurst";
import { GeometryEditor, touchesAvatar, unitOf, type AckOutcome, type Canvas } from "./throwingCalibration";
import { createMeshLayer, type MeshLayer, type MeshPose } from "./throwingMeshes";
import { readStickerMessage, type OverlayConfig, type StickerMessage } from "./throwingProtocol";
import { api } from "../lib/endpoints";

interface Flying {
  id: string;
  image: HTMLImageElement | null;
  color: string;
  mesh: boolean;
  size: number;
  x: number;
  y: number;
  scale: number;
  rotation: number;
  opacity: number;
  contact: number;
  shown: boolean;
}

interface Burst {
  x: number;
  y: number;
  radius: number;
  variant: number;
  palette: Palette;
  startedAt: number;
  durationMs: number;
}

/** What the stage draws and plays: every message of the program but the page's own business. */
export type StageMessage = Exclude<StickerMessage, { type: "ui.language" | "config" | "geometryAck" }>;

const PING_MS = 2000;
// The tones of the impact sound presets: start and end frequency, length.
const TONES: Record<string, [number, number, number]> = {
  pop: [880, 440, 0.12],
  thud: [160, 60, 0.22],
  boing: [300, 900, 0.35],
};
// A burst's size is its whole width; the drawing reaches 3/4 of it from the middle.
const BURST_REACH = 0.75;

function playTone(audio: AudioContext, preset: string, volume: number) {
  const [from, to, length] = TONES[preset] ?? TONES.pop;
  const osc = audio.createOscillator();
  const gain = audio.createGain();
  const now = audio.currentTime;
  osc.frequency.setValueAtTime(from, now);
  osc.frequency.exponentialRampToValueAtTime(to, now + length);
  gain.gain.setValueAtTime(Math.max(0.0001, volume), now);
  gain.gain.exponentialRampToValueAtTime(0.0001, now + length);
  osc.connect(gain).connect(audio.destination);
  osc.start(now);
  osc.stop(now + length);
}

/** The browser window: the page's canvas covers it. */
export const windowCanvas = (): Canvas => ({ width: window.innerWidth, height: window.innerHeight });

/**
 * Draws the throws and bursts the messages describe and plays their sounds.
 * `reply` carries what the program must hear of them ("ready", "impact",
 * "done"); `size` is the drawing's size in pixels, read every frame.
 */
export class ThrowingStickerStage {
  reply: (message: object) => boolean = () => false;
  private readonly context: CanvasRenderingContext2D | null;
  private readonly flying = new Map<string, Flying>();
  private readonly hits = new Set<string>();
  private readonly bursts: Burst[] = [];
  private config: OverlayConfig | null = null;
  private frame = 0;
  private stopped = true;
  private audio: AudioContext | null = null;
  private explosion: Promise<AudioBuffer> | null = null;
  // The 3D layer, made when the first 3D throw arrives.
  private meshes: Promise<MeshLayer> | null = null;
  private meshLayer: MeshLayer | null = null;
  // An empty stage is cleared once and then left alone: an OBS page spends
  // most of a marathon with nothing in flight, and a full-page clear and 3D
  // pass on every frame cost as much as a throw.
  private clearedEmpty = false;

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly meshCanvas: HTMLCanvasElement,
    private readonly size: () => Canvas,
  ) {
    this.context = canvas.getContext("2d");
  }

  start() {
    if (!this.context || !this.stopped) return;
    this.stopped = false;
    this.frame = window.requestAnimationFrame(this.draw);
  }

  stop() {
    this.stopped = true;
    window.cancelAnimationFrame(this.frame);
    this.clear();
    this.meshLayer?.dispose();
    this.meshLayer = null;
    this.meshes = null;
    void this.audio?.close();
    this.audio = null;
    this.explosion = null;
  }

  /** What the program says of the feature; null while there is no word from it. Off, nothing stays drawn. */
  configure(config: OverlayConfig | null) {
    this.config = config;
    if (!config?.enabled) this.clear();
    const ctx = config?.enabled && config.explosionSoundEnabled ? this.audioContext() : null;
    if (ctx) void this.explosionSound(ctx).catch(() => undefined);
  }

  clear() {
    this.meshLayer?.clear();
    this.flying.clear();
    this.hits.clear();
    this.bursts.length = 0;
  }

  handle(m: StageMessage) {
    // Nothing of a switched-off feature is drawn or played.
    const config = this.config;
    if (!config?.enabled) return;
    const w = this.canvas.width;
    const h = this.canvas.height;
    const unit = unitOf({ width: w, height: h });
    switch (m.type) {
      case "throw":
        this.startThrow(m);
        break;
      case "motion":
        for (const item of m.items) {
          const entry = this.flying.get(item.id);
          if (!entry) continue;
          entry.x = item.target.x * w + item.position.x * unit;
          entry.y = item.target.y * h + item.position.y * unit;
          entry.scale = item.scale;
          entry.rotation = item.rotation ?? entry.rotation;
          entry.opacity = item.opacity;
          entry.shown = true;
          const touched = item.contact > entry.contact;
          entry.contact = item.contact;
          const portrait = { width: config.portraitWidth, height: config.portraitHeight };
          if (touched && touchesAvatar(item.position, portrait, (entry.size * entry.scale) / 2)) this.hit(entry.id);
        }
        break;
      case "burst":
        this.hit(m.id);
        this.bursts.push({
          x: m.target.x * w + m.position.x * unit,
          y: m.target.y * h + m.position.y * unit,
          radius: m.size * unit * BURST_REACH,
          variant: variantOf(m.id),
          palette: burstPalette(m.color),
          startedAt: performance.now(),
          durationMs: Math.max(1, m.durationMs),
        });
        break;
      case "finish":
        this.finish(m.id, true);
        break;
      case "cancel":
        this.finish(m.id, false);
        break;
      case "clear":
        this.clear();
        break;
      case "hitSound": {
        if (m.preset === "explosion") {
          void this.playExplosion(m.volume).catch(() => undefined);
        } else {
          const ctx = this.audioContext();
          if (ctx) playTone(ctx, m.preset, m.volume);
        }
        break;
      }
    }
  }

  private meshLayerReady() {
    this.meshes ??= createMeshLayer(this.meshCanvas).then((layer) => {
      if (this.stopped) layer.dispose();
      else this.meshLayer = layer;
      return layer;
    });
    return this.meshes;
  }

  private audioContext() {
    if (!this.audio) {
      try {
        this.audio = new AudioContext();
      } catch {
        this.audio = null;
      }
    }
    return this.audio;
  }

  // The blast is fetched once, ahead of the first hit when the settings say one may come.
  private explosionSound(ctx: AudioContext) {
    const sound = (this.explosion ??= api.throwing
      .explosionAudio()
      .then((response) => response.arrayBuffer())
      .then((bytes) => ctx.decodeAudioData(bytes)));
    sound.catch(() => {
      if (this.explosion === sound) this.explosion = null;
    });
    return sound;
  }

  private async playExplosion(volume: number) {
    const ctx = this.audioContext();
    if (!ctx) return;
    const source = ctx.createBufferSource();
    const gain = ctx.createGain();
    gain.gain.value = volume;
    source.buffer = await this.explosionSound(ctx);
    source.connect(gain).connect(ctx.destination);
    source.start();
  }

  private forget(id: string) {
    this.meshLayer?.remove(id);
    this.hits.delete(id);
    return this.flying.delete(id);
  }

  private finish(id: string, ok: boolean, error?: string) {
    if (!this.forget(id)) return;
    this.reply(error ? { type: "done", id, ok, error } : { type: "done", id, ok });
  }

  // One report per throw: the program counts what the page saw hit.
  private hit(id: string) {
    if (this.hits.has(id) || !this.flying.has(id)) return;
    this.hits.add(id);
    this.reply({ type: "impact", id });
  }

  private startThrow(m: Extract<StickerMessage, { type: "throw" }>) {
    const entry: Flying = {
      id: m.id,
      image: null,
      color: m.color || "#ffb347",
      mesh: m.meshUrl !== null,
      size: m.size,
      x: -1000,
      y: -1000,
      scale: 1,
      rotation: 0,
      opacity: 0,
      contact: 0,
      shown: false,
    };
    this.flying.set(entry.id, entry);
    const ready = () => {
      if (this.flying.get(entry.id) === entry) this.reply({ type: "ready", id: entry.id });
    };
    if (m.meshUrl !== null) {
      const meshUrl = m.meshUrl;
      this.meshLayerReady()
        .then((layer) => layer.load(entry.id, meshUrl, entry.color))
        .then(ready)
        .catch(() => {
          // Without WebGL, or with an unreadable model, the prop is
          // drawn as a shaded ball of its colour rather than lost.
          entry.mesh = false;
          ready();
        });
      return;
    }
    const image = new Image();
    image.onload = () => {
      entry.image = image;
      ready();
    };
    image.onerror = () => this.finish(entry.id, false);
    image.src = m.imageUrl;
  }

  private draw = () => {
    const context = this.context;
    if (!context || this.stopped) return;
    const canvas = this.canvas;
    const { width: w, height: h } = this.size();
    const resized = canvas.width !== w || canvas.height !== h;
    if (resized) {
      canvas.width = w;
      canvas.height = h;
    }
    const empty = this.flying.size === 0 && this.bursts.length === 0;
    if (empty && this.clearedEmpty && !resized) {
      this.frame = window.requestAnimationFrame(this.draw);
      return;
    }
    this.clearedEmpty = empty;
    context.clearRect(0, 0, w, h);
    const unit = unitOf({ width: w, height: h });
    const poses = new Map<string, MeshPose>();
    for (const entry of this.flying.values()) {
      if (!entry.shown) continue;
      const side = entry.size * unit * entry.scale;
      if (entry.mesh) {
        poses.set(entry.id, { x: entry.x, y: entry.y, side, rotationDegrees: entry.rotation, opacity: entry.opacity });
        continue;
      }
      context.save();
      context.globalAlpha = entry.opacity;
      context.translate(entry.x, entry.y);
      context.rotate((entry.rotation * Math.PI) / 180);
      if (entry.image) {
        context.drawImage(entry.image, -side / 2, -side / 2, side, side);
      } else {
        const gradient = context.createRadialGradient(-side / 6, -side / 6, side / 20, 0, 0, side / 2);
        gradient.addColorStop(0, "#ffffff");
        gradient.addColorStop(1, entry.color);
        context.fillStyle = gradient;
        context.beginPath();
        context.arc(0, 0, side / 2, 0, Math.PI * 2);
        context.fill();
      }
      context.restore();
    }
    const now = performance.now();
    for (let i = this.bursts.length - 1; i >= 0; i--) {
      const b = this.bursts[i];
      const progress = (now - b.startedAt) / b.durationMs;
      if (progress >= 1) {
        this.bursts.splice(i, 1);
        continue;
      }
      drawBurst(context, burstScene(b.variant, b.palette, progress), b.x, b.y, b.radius);
    }
    canvas.dataset.bursts = String(this.bursts.length);
    this.meshLayer?.draw(w, h, poses);
    this.frame = window.requestAnimationFrame(this.draw);
  };
}

export interface LinkHandlers {
  onLanguage: (language: UiLanguage) => void;
  /** The program's word on this page and the feature; null once the socket is lost. */
  onConfig: (config: OverlayConfig | null) => void;
  /** How a calibration proposal was answered, when the streamer should hear of it. */
  onAck: (outcome: Exclude<AckOutcome, "accepted">) => void;
}

/**
 * The page's socket: it says every 2 seconds whether the page is visible
 * and how large its canvas is, hands the program's drawing messages to the
 * stage and the stage's answers back, and reconnects after the back-off
 * (at once when the page is back online or shown again). While the
 * streamer calibrates, `editor` sends the avatar's box as it is dragged.
 */
export class ThrowingStickerLink {
  readonly editor = new GeometryEditor((message) => this.send(message));
  private socket: WebSocket | null = null;
  private stopped = true;
  private failures = 0;
  private retry: number | undefined;
  private ping: number | undefined;

  constructor(
    private readonly stage: ThrowingStickerStage,
    private readonly handlers: LinkHandlers,
  ) {}

  start() {
    if (!this.stopped) return;
    this.stopped = false;
    this.stage.reply = (message) => this.send(message);
    this.connect();
    this.ping = window.setInterval(this.sendPing, PING_MS);
    document.addEventListener("visibilitychange", this.onVisibility);
    window.addEventListener("online", this.connectNow);
  }

  stop() {
    this.stopped = true;
    this.stage.reply = () => false;
    this.editor.stop();
    window.clearTimeout(this.retry);
    window.clearInterval(this.ping);
    document.removeEventListener("visibilitychange", this.onVisibility);
    window.removeEventListener("online", this.connectNow);
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }

  send(message: object): boolean {
    const socket = this.socket;
    if (this.stopped || !socket || socket.readyState !== WebSocket.OPEN) return false;
    socket.send(JSON.stringify(message));
    return true;
  }

  private sendPing = () =>
    this.send({
      type: "ping",
      visible: document.visibilityState !== "hidden",
      canvasWidth: Math.max(64, Math.min(8192, Math.round(window.innerWidth))),
      canvasHeight: Math.max(64, Math.min(8192, Math.round(window.innerHeight))),
    });

  private onVisibility = () => {
    this.sendPing();
    if (document.visibilityState === "visible") this.connectNow();
  };

  // Back online, or shown again: no reason to wait out the back-off.
  private connectNow = () => {
    if (this.stopped || this.socket) return;
    window.clearTimeout(this.retry);
    this.connect();
  };

  private connect = () => {
    if (this.stopped || this.socket) return;
    const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(`${scheme}//${window.location.host}/ws/throwing-sticker`);
    this.socket = ws;
    ws.onopen = () => this.sendPing();
    ws.onmessage = (event: MessageEvent) => {
      if (this.socket === ws) this.onMessage(event);
    };
    ws.onclose = () => {
      if (this.socket !== ws) return;
      this.socket = null;
      this.stage.clear();
      this.editor.stop();
      this.stage.configure(null);
      this.handlers.onConfig(null);
      if (this.stopped) return;
      this.retry = window.setTimeout(this.connect, reconnectDelayMs(FEATURE_SOCKET_BACKOFF, this.failures));
      this.failures += 1;
    };
  };

  private onMessage(event: MessageEvent) {
    if (typeof event.data !== "string") return;
    const m = readStickerMessage(event.data);
    if (!m) return;
    // The program greets every page it keeps: a page it refused never hears a word.
    this.failures = 0;
    switch (m.type) {
      case "ui.language":
        this.handlers.onLanguage(m.language);
        return;
      case "config":
        this.stage.configure(m.config);
        this.handlers.onConfig(m.config);
        if (!m.config.enabled || !m.config.owner || !m.config.calibrating) this.editor.stop();
        return;
      case "geometryAck": {
        const outcome = this.editor.ack(m.calibrationRevision, m.error);
        if (outcome !== "accepted") this.handlers.onAck(outcome);
        return;
      }
      default:
        this.stage.handle(m);
    }
  }
}
