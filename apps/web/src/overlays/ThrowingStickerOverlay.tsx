// The throwing sticker's page in OBS: it connects to /ws/throwing-sticker,
// says every 2 seconds whether it is visible and how large its canvas is,
// loads each thrown picture, answers "ready" once it can draw it, draws the
// bodies where the program's "motion" frames put them, tells the program
// when a sticker hits the avatar ("impact"), plays the impact bursts and
// sounds, and answers "done" when a throw is over. While the streamer
// calibrates, the page that owns the output shows the avatar's box to drag
// into place. With the feature off the page draws nothing.
//
// World to canvas: a frame's target is a point of the canvas (fractions),
// and one world unit spans the canvas's shorter side around it.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { reconnectDelayMs } from "../lib/emoteWall";
import { useI18n, type MessageKey } from "../lib/i18n";
import type { OverlayProps } from "./TimerOverlay";
import { burstPalette, burstScene, drawBurst, variantOf, type Palette } from "./throwingBurst";
import {
  GeometryEditor,
  movedBy,
  PORTRAIT_OUTLINE,
  portraitBox,
  resizedTo,
  svgPoints,
  targetAt,
  touchesAvatar,
  unitOf,
  type AckOutcome,
  type Canvas,
} from "./throwingCalibration";
import { createMeshLayer, type MeshLayer, type MeshPose } from "./throwingMeshes";
import { readStickerMessage, type Geometry, type OverlayConfig, type StickerMessage } from "./throwingProtocol";
import "./overlay.css";
import "./throwingSticker.css";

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

const PING_MS = 2000;
// The tones of the impact sound presets: start and end frequency, length.
const TONES: Record<string, [number, number, number]> = {
  pop: [880, 440, 0.12],
  thud: [160, 60, 0.22],
  boing: [300, 900, 0.35],
};
// A burst's size is its whole width; the drawing reaches 3/4 of it from the middle.
const BURST_REACH = 0.75;

function socketUrl(): string {
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${window.location.host}/ws/throwing-sticker`;
}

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

const viewport = (): Canvas => ({ width: window.innerWidth, height: window.innerHeight });

// What the page tells the streamer after a proposal was answered.
const NOTES: Record<Exclude<AckOutcome, "accepted">, { key: MessageKey; error: boolean }> = {
  saved: { key: "throwingSticker.overlay.saved", error: false },
  changed: { key: "throwingSticker.overlay.regionChanged", error: true },
  refused: { key: "throwingSticker.overlay.regionNotSaved", error: true },
};
type Note = keyof typeof NOTES;

export function ThrowingStickerLayer({ onLanguage }: OverlayProps) {
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const meshCanvasRef = useRef<HTMLCanvasElement | null>(null);
  const [config, setConfig] = useState<OverlayConfig | null>(null);
  const [note, setNote] = useState<Note | null>(null);
  const [canvas, setCanvas] = useState<Canvas>(viewport);
  const sendRef = useRef<(message: object) => boolean>(() => false);
  const editorRef = useRef<GeometryEditor | null>(null);
  editorRef.current ??= new GeometryEditor((message) => sendRef.current(message));

  useEffect(() => {
    const onResize = () => setCanvas(viewport());
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  useEffect(() => {
    const canvas = canvasRef.current;
    const meshCanvas = meshCanvasRef.current;
    const editor = editorRef.current;
    if (!canvas || !meshCanvas || !editor) return;
    const context = canvas.getContext("2d");
    if (!context) return;
    const flying = new Map<string, Flying>();
    const hits = new Set<string>();
    const bursts: Burst[] = [];
    let current: OverlayConfig | null = null;
    let socket: WebSocket | null = null;
    let closed = false;
    let failures = 0;
    let retry: number | undefined;
    let frame = 0;
    let audio: AudioContext | null = null;
    let explosion: Promise<AudioBuffer> | null = null;
    // The 3D layer, made when the first 3D throw arrives.
    let meshes: Promise<MeshLayer> | null = null;
    let meshLayer: MeshLayer | null = null;
    const meshLayerReady = () => {
      if (!meshes) {
        meshes = createMeshLayer(meshCanvas).then((layer) => {
          if (closed) layer.dispose();
          meshLayer = layer;
          return layer;
        });
      }
      return meshes;
    };

    const send = (message: object) => {
      if (!socket || socket.readyState !== WebSocket.OPEN) return false;
      socket.send(JSON.stringify(message));
      return true;
    };
    sendRef.current = send;
    const sendPing = () =>
      send({
        type: "ping",
        visible: document.visibilityState !== "hidden",
        canvasWidth: Math.max(64, Math.min(8192, Math.round(window.innerWidth))),
        canvasHeight: Math.max(64, Math.min(8192, Math.round(window.innerHeight))),
      });
    const audioContext = () => {
      if (!audio) {
        try {
          audio = new AudioContext();
        } catch {
          audio = null;
        }
      }
      return audio;
    };
    // The blast is fetched once, ahead of the first hit when the settings say one may come.
    const explosionSound = (ctx: AudioContext) => {
      explosion ??= fetch("/api/throwing-sticker/explosion-audio")
        .then((response) => response.arrayBuffer())
        .then((bytes) => ctx.decodeAudioData(bytes));
      explosion.catch(() => (explosion = null));
      return explosion;
    };
    const playExplosion = async (volume: number) => {
      const ctx = audioContext();
      if (!ctx) return;
      const source = ctx.createBufferSource();
      const gain = ctx.createGain();
      gain.gain.value = volume;
      source.buffer = await explosionSound(ctx);
      source.connect(gain).connect(ctx.destination);
      source.start();
    };
    const forget = (id: string) => {
      meshLayer?.remove(id);
      hits.delete(id);
      return flying.delete(id);
    };
    const finish = (id: string, ok: boolean, error?: string) => {
      if (!forget(id)) return;
      send(error ? { type: "done", id, ok, error } : { type: "done", id, ok });
    };
    const clearAll = () => {
      meshLayer?.clear();
      flying.clear();
      hits.clear();
      bursts.length = 0;
    };
    // One report per throw: the program counts what the page saw hit.
    const hit = (id: string) => {
      if (hits.has(id) || !flying.has(id)) return;
      hits.add(id);
      send({ type: "impact", id });
    };

    const startThrow = (m: Extract<StickerMessage, { type: "throw" }>) => {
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
      flying.set(entry.id, entry);
      const ready = () => {
        if (flying.get(entry.id) === entry) send({ type: "ready", id: entry.id });
      };
      if (m.meshUrl !== null) {
        const meshUrl = m.meshUrl;
        meshLayerReady()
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
      image.onerror = () => finish(entry.id, false);
      image.src = m.imageUrl;
    };

    const onMessage = (event: MessageEvent) => {
      if (typeof event.data !== "string") return;
      const m = readStickerMessage(event.data);
      if (!m) return;
      // The program greets every page it keeps: a page it refused never hears a word.
      failures = 0;
      const w = canvas.width;
      const h = canvas.height;
      const unit = unitOf({ width: w, height: h });
      if (m.type === "ui.language") {
        onLanguage(m.language);
        return;
      }
      if (m.type === "config") {
        current = m.config;
        setConfig(m.config);
        if (!m.config.enabled) clearAll();
        if (!m.config.enabled || !m.config.owner || !m.config.calibrating) editor.stop();
        const ctx = m.config.enabled && m.config.explosionSoundEnabled ? audioContext() : null;
        if (ctx) void explosionSound(ctx).catch(() => undefined);
        return;
      }
      if (m.type === "geometryAck") {
        const outcome = editor.ack(m.calibrationRevision, m.error);
        if (outcome !== "accepted") setNote(outcome);
        return;
      }
      // Nothing of a switched-off feature is drawn or played.
      if (!current?.enabled) return;
      switch (m.type) {
        case "throw":
          startThrow(m);
          break;
        case "motion":
          for (const item of m.items) {
            const entry = flying.get(item.id);
            if (!entry) continue;
            entry.x = item.target.x * w + item.position.x * unit;
            entry.y = item.target.y * h + item.position.y * unit;
            entry.scale = item.scale;
            entry.rotation = item.rotation ?? entry.rotation;
            entry.opacity = item.opacity;
            entry.shown = true;
            const touched = item.contact > entry.contact;
            entry.contact = item.contact;
            const portrait = { width: current.portraitWidth, height: current.portraitHeight };
            if (touched && touchesAvatar(item.position, portrait, (entry.size * entry.scale) / 2)) hit(entry.id);
          }
          break;
        case "burst":
          hit(m.id);
          bursts.push({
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
          finish(m.id, true);
          break;
        case "cancel":
          finish(m.id, false);
          break;
        case "clear":
          clearAll();
          break;
        case "hitSound": {
          if (m.preset === "explosion") {
            void playExplosion(m.volume).catch(() => undefined);
          } else {
            const ctx = audioContext();
            if (ctx) playTone(ctx, m.preset, m.volume);
          }
          break;
        }
      }
    };

    const connect = () => {
      if (closed || socket) return;
      const ws = new WebSocket(socketUrl());
      socket = ws;
      ws.onopen = () => sendPing();
      ws.onmessage = onMessage;
      ws.onclose = () => {
        if (socket !== ws) return;
        socket = null;
        clearAll();
        editor.stop();
        current = null;
        setConfig(null);
        if (closed) return;
        retry = window.setTimeout(connect, reconnectDelayMs(failures));
        failures += 1;
      };
    };
    // Back online, or shown again: no reason to wait out the back-off.
    const connectNow = () => {
      if (closed || socket) return;
      window.clearTimeout(retry);
      connect();
    };

    // An empty stage is cleared once and then left alone: an OBS page spends
    // most of a marathon with nothing in flight, and a full-page clear and 3D
    // pass on every frame cost as much as a throw.
    let clearedEmpty = false;
    const draw = () => {
      const w = window.innerWidth;
      const h = window.innerHeight;
      const resized = canvas.width !== w || canvas.height !== h;
      if (resized) {
        canvas.width = w;
        canvas.height = h;
      }
      const empty = flying.size === 0 && bursts.length === 0;
      if (empty && clearedEmpty && !resized) {
        frame = window.requestAnimationFrame(draw);
        return;
      }
      clearedEmpty = empty;
      context.clearRect(0, 0, w, h);
      const unit = unitOf({ width: w, height: h });
      const poses = new Map<string, MeshPose>();
      for (const entry of flying.values()) {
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
      for (let i = bursts.length - 1; i >= 0; i--) {
        const b = bursts[i];
        const progress = (now - b.startedAt) / b.durationMs;
        if (progress >= 1) {
          bursts.splice(i, 1);
          continue;
        }
        drawBurst(context, burstScene(b.variant, b.palette, progress), b.x, b.y, b.radius);
      }
      canvas.dataset.bursts = String(bursts.length);
      meshLayer?.draw(w, h, poses);
      frame = window.requestAnimationFrame(draw);
    };

    connect();
    const ping = window.setInterval(sendPing, PING_MS);
    const onVisibility = () => {
      sendPing();
      if (document.visibilityState === "visible") connectNow();
    };
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("online", connectNow);
    frame = window.requestAnimationFrame(draw);
    return () => {
      closed = true;
      sendRef.current = () => false;
      editor.stop();
      window.clearTimeout(retry);
      window.clearInterval(ping);
      window.cancelAnimationFrame(frame);
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("online", connectNow);
      socket?.close();
      meshLayer?.dispose();
      void audio?.close();
    };
  }, [onLanguage]);

  const enabled = config?.enabled === true;
  const calibrating = enabled && config.owner && config.calibrating;
  useEffect(() => {
    if (!calibrating) setNote(null);
  }, [calibrating]);

  return (
    <div className="kv-throwing" hidden={!enabled} data-testid="throwing-sticker-layer">
      <canvas ref={canvasRef} className="kv-overlay__canvas" data-testid="throwing-sticker-canvas" />
      <canvas ref={meshCanvasRef} className="kv-overlay__canvas" data-testid="throwing-sticker-meshes" />
      {calibrating && config && editorRef.current && (
        <CalibrationWindow
          config={config}
          canvas={canvas}
          editor={editorRef.current}
          send={(message) => sendRef.current(message)}
          note={note}
          onNote={setNote}
        />
      )}
    </div>
  );
}

interface Drag {
  mode: "move" | "resize";
  from: Geometry;
  start: { x: number; y: number };
  now: Geometry;
}

// A press that travels less than this is a click: it places the target.
const CLICK_TRAVEL_PX = 4;

function CalibrationWindow({
  config,
  canvas,
  editor,
  send,
  note,
  onNote,
}: {
  config: OverlayConfig;
  canvas: Canvas;
  editor: GeometryEditor;
  send: (message: object) => boolean;
  note: Note | null;
  onNote: (note: Note | null) => void;
}) {
  const { t } = useI18n();
  const [drag, setDrag] = useState<Drag | null>(null);
  // What the streamer placed, shown until the program's next "config" has it.
  const [held, setHeld] = useState<Geometry | null>(null);
  const [press, setPress] = useState<{ x: number; y: number } | null>(null);
  useEffect(() => setHeld(null), [config]);

  const placed: Geometry = drag?.now ??
    held ?? { point: config.target, width: config.portraitWidth, height: config.portraitHeight, commit: false };
  const box = portraitBox(placed, canvas);

  const grab = (mode: Drag["mode"]) => (e: ReactPointerEvent<HTMLElement>) => {
    e.stopPropagation();
    e.currentTarget.setPointerCapture(e.pointerId);
    onNote(null);
    editor.begin(config.calibrationRevision);
    setDrag({ mode, from: placed, start: { x: e.clientX, y: e.clientY }, now: placed });
  };
  const follow = (e: ReactPointerEvent<HTMLElement>) => {
    if (!drag) return;
    e.stopPropagation();
    // A refused drag lets the box go back to where the program has it.
    if (!editor.dragging) {
      setDrag(null);
      return;
    }
    const next =
      drag.mode === "move"
        ? movedBy(drag.from, e.clientX - drag.start.x, e.clientY - drag.start.y, canvas)
        : resizedTo(drag.from, { x: e.clientX, y: e.clientY }, canvas);
    setDrag({ ...drag, now: next });
    editor.move(next);
  };
  const release = (e: ReactPointerEvent<HTMLElement>) => {
    if (!drag) return;
    e.stopPropagation();
    if (editor.dragging) {
      editor.end(drag.now);
      setHeld(drag.now);
    }
    setDrag(null);
  };

  const shown = note ? NOTES[note] : null;

  return (
    <div
      className="kv-throwing__calibration"
      data-testid="throwing-calibration"
      onPointerDown={(e) => setPress({ x: e.clientX, y: e.clientY })}
      onPointerUp={(e) => {
        if (!press) return;
        setPress(null);
        if (Math.hypot(e.clientX - press.x, e.clientY - press.y) > CLICK_TRAVEL_PX) return;
        const point = targetAt({ x: e.clientX, y: e.clientY }, canvas);
        if (send({ type: "target", point })) setHeld({ ...placed, point });
      }}
    >
      <div className="kv-throwing__panel">
        <h1 className="kv-throwing__title">{t("throwingSticker.overlay.calibrating")}</h1>
        <p>{t("throwingSticker.overlay.hint")}</p>
        {shown && (
          <p className={shown.error ? "kv-throwing__note kv-throwing__note--error" : "kv-throwing__note"} role={shown.error ? "alert" : "status"}>
            {t(shown.key)}
          </p>
        )}
      </div>
      <div
        className="kv-throwing__box"
        role="group"
        aria-label={t("throwingSticker.overlay.box")}
        style={{ left: box.left, top: box.top, width: box.width, height: box.height }}
        onPointerDown={grab("move")}
        onPointerMove={follow}
        onPointerUp={release}
      >
        <svg viewBox="0 0 100 102" preserveAspectRatio="none" aria-hidden="true">
          <polygon points={svgPoints(PORTRAIT_OUTLINE.torso)} />
          <polygon points={svgPoints(PORTRAIT_OUTLINE.head)} />
        </svg>
        <div
          className="kv-throwing__handle"
          title={t("throwingSticker.overlay.resize")}
          aria-label={t("throwingSticker.overlay.resize")}
          onPointerDown={grab("resize")}
          onPointerMove={follow}
          onPointerUp={release}
        />
      </div>
      <div
        className="kv-throwing__target"
        role="img"
        aria-label={t("throwingSticker.overlay.target")}
        style={{ left: placed.point.x * canvas.width, top: placed.point.y * canvas.height }}
      />
    </div>
  );
}

export default function ThrowingStickerOverlay(props: OverlayProps) {
  return (
    <main className="kv-overlay kv-overlay--throwing" aria-label="Throwing sticker overlay">
      <ThrowingStickerLayer {...props} />
    </main>
  );
}
