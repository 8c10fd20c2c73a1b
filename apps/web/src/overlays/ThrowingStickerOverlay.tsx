// The throwing sticker's page in OBS: it connects to /ws/throwing-sticker,
// says every 2 seconds whether it is visible and how large its canvas is,
// loads each thrown picture, answers "ready" once it can draw it, draws the
// bodies where the program's "motion" frames put them, plays the impact
// bursts and sounds, and answers "done" when a throw is over.
//
// World to canvas: a frame's target is a point of the canvas (fractions),
// and one world unit spans the canvas height around it.
import { useEffect, useRef } from "react";
import type { OverlayProps } from "./TimerOverlay";
import { createMeshLayer, type MeshLayer, type MeshPose } from "./throwingMeshes";
import "./overlay.css";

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
  shown: boolean;
}

interface Burst {
  x: number;
  y: number;
  size: number;
  color: string;
  startedAt: number;
  durationMs: number;
}

interface Marker {
  x: number;
  y: number;
}

const PING_MS = 2000;
// The tones of the impact sound presets: start and end frequency, length.
const TONES: Record<string, [number, number, number]> = {
  pop: [880, 440, 0.12],
  thud: [160, 60, 0.22],
  boing: [300, 900, 0.35],
};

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
  gain.gain.setValueAtTime(Math.max(0, Math.min(1, volume)), now);
  gain.gain.exponentialRampToValueAtTime(0.001, now + length);
  osc.connect(gain).connect(audio.destination);
  osc.start(now);
  osc.stop(now + length);
}

export function ThrowingStickerLayer(_props: OverlayProps) {
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const meshCanvasRef = useRef<HTMLCanvasElement | null>(null);

  useEffect(() => {
    const canvas = canvasRef.current;
    const meshCanvas = meshCanvasRef.current;
    if (!canvas || !meshCanvas) return;
    const context = canvas.getContext("2d");
    if (!context) return;
    const flying = new Map<string, Flying>();
    const bursts: Burst[] = [];
    let marker: Marker | null = null;
    let socket: WebSocket | null = null;
    let closed = false;
    let retry: number | undefined;
    let ping: number | undefined;
    let frame = 0;
    let audio: AudioContext | null = null;
    let explosion: AudioBuffer | null = null;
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
      if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
    };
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
    const playExplosion = async (volume: number) => {
      const ctx = audioContext();
      if (!ctx) return;
      if (!explosion) {
        const response = await fetch("/api/throwing-sticker/explosion-audio");
        explosion = await ctx.decodeAudioData(await response.arrayBuffer());
      }
      const source = ctx.createBufferSource();
      const gain = ctx.createGain();
      gain.gain.value = Math.max(0, Math.min(1, volume));
      source.buffer = explosion;
      source.connect(gain).connect(ctx.destination);
      source.start();
    };
    const finish = (id: string, ok: boolean, error?: string) => {
      meshLayer?.remove(id);
      if (!flying.delete(id)) return;
      send(error ? { type: "done", id, ok, error } : { type: "done", id, ok });
    };

    const onMessage = (event: MessageEvent) => {
      let message: any;
      try {
        message = JSON.parse(String(event.data));
      } catch {
        return;
      }
      const w = canvas.width;
      const h = canvas.height;
      switch (message.type) {
        case "throw": {
          const entry: Flying = {
            id: message.id,
            image: null,
            color: typeof message.color === "string" && message.color ? message.color : "#ffb347",
            mesh: typeof message.meshUrl === "string",
            size: typeof message.size === "number" ? message.size : 0.13,
            x: -1000,
            y: -1000,
            scale: 1,
            rotation: 0,
            opacity: 0,
            shown: false,
          };
          flying.set(entry.id, entry);
          if (entry.mesh) {
            const meshUrl: string = message.meshUrl;
            meshLayerReady()
              .then((layer) => layer.load(entry.id, meshUrl, entry.color))
              .then(() => {
                if (flying.get(entry.id) === entry) send({ type: "ready", id: entry.id });
              })
              .catch(() => {
                // Without WebGL, or with an unreadable model, the prop is
                // drawn as a shaded ball of its colour rather than lost.
                entry.mesh = false;
                if (flying.get(entry.id) === entry) send({ type: "ready", id: entry.id });
              });
            break;
          }
          const image = new Image();
          image.onload = () => {
            entry.image = image;
            send({ type: "ready", id: entry.id });
          };
          image.onerror = () => finish(entry.id, false);
          image.src = message.imageUrl;
          break;
        }
        case "motion":
          for (const item of message.items ?? []) {
            const entry = flying.get(item.id);
            if (!entry || !item.position || !item.target) continue;
            entry.x = item.target.x * w + item.position.x * h;
            entry.y = item.target.y * h + item.position.y * h;
            entry.scale = Array.isArray(item.basis) && typeof item.basis[0] === "number" ? item.basis[0] : 1;
            entry.rotation = typeof item.rotation === "number" ? item.rotation : entry.rotation;
            entry.opacity = typeof item.opacity === "number" ? item.opacity : 1;
            entry.shown = true;
          }
          break;
        case "burst":
          if (message.position && message.target) {
            bursts.push({
              x: message.target.x * w + message.position.x * h,
              y: message.target.y * h + message.position.y * h,
              size: (typeof message.size === "number" ? message.size : 0.2) * h,
              color: typeof message.color === "string" ? message.color : "#ffb347",
              startedAt: performance.now(),
              durationMs: typeof message.durationMs === "number" ? message.durationMs : 450,
            });
          }
          break;
        case "finish":
          finish(message.id, true);
          break;
        case "cancel":
          finish(message.id, false);
          break;
        case "clear":
          meshLayer?.clear();
          flying.clear();
          bursts.length = 0;
          break;
        case "hitSound": {
          const ctx = audioContext();
          if (message.preset === "explosion") void playExplosion(Number(message.volume) || 0).catch(() => undefined);
          else if (ctx) playTone(ctx, String(message.preset), Number(message.volume) || 0);
          break;
        }
        case "config":
          marker = message.calibrating && message.target ? { x: message.target.x, y: message.target.y } : null;
          break;
        default:
          break;
      }
    };

    const connect = () => {
      if (closed) return;
      socket = new WebSocket(socketUrl());
      socket.onopen = () => sendPing();
      socket.onmessage = onMessage;
      socket.onclose = () => {
        socket = null;
        meshLayer?.clear();
        flying.clear();
        if (!closed) retry = window.setTimeout(connect, 1000);
      };
    };

    const draw = () => {
      const w = (canvas.width = window.innerWidth);
      const h = (canvas.height = window.innerHeight);
      context.clearRect(0, 0, w, h);
      const poses = new Map<string, MeshPose>();
      for (const entry of flying.values()) {
        if (!entry.shown) continue;
        const side = entry.size * h * entry.scale;
        if (entry.mesh) {
          poses.set(entry.id, { x: entry.x, y: entry.y, side, rotationDegrees: entry.rotation, opacity: entry.opacity });
          continue;
        }
        context.save();
        context.globalAlpha = Math.max(0, Math.min(1, entry.opacity));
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
        const t = (now - b.startedAt) / Math.max(1, b.durationMs);
        if (t >= 1) {
          bursts.splice(i, 1);
          continue;
        }
        context.save();
        context.globalAlpha = 1 - t;
        context.strokeStyle = b.color;
        context.fillStyle = b.color;
        context.lineWidth = Math.max(2, b.size * 0.06);
        context.beginPath();
        context.arc(b.x, b.y, (b.size / 2) * (0.3 + 0.7 * t), 0, Math.PI * 2);
        context.stroke();
        for (let k = 0; k < 8; k++) {
          const a = (k * Math.PI) / 4;
          const r = (b.size / 2) * (0.2 + t);
          context.beginPath();
          context.arc(b.x + Math.cos(a) * r, b.y + Math.sin(a) * r, b.size * 0.04 * (1 - t), 0, Math.PI * 2);
          context.fill();
        }
        context.restore();
      }
      if (marker) {
        context.save();
        context.strokeStyle = "#00e5ff";
        context.lineWidth = 3;
        const mx = marker.x * w;
        const my = marker.y * h;
        context.beginPath();
        context.arc(mx, my, 18, 0, Math.PI * 2);
        context.moveTo(mx - 28, my);
        context.lineTo(mx + 28, my);
        context.moveTo(mx, my - 28);
        context.lineTo(mx, my + 28);
        context.stroke();
        context.restore();
      }
      meshLayer?.draw(w, h, poses);
      frame = window.requestAnimationFrame(draw);
    };

    connect();
    ping = window.setInterval(sendPing, PING_MS);
    const onVisibility = () => sendPing();
    document.addEventListener("visibilitychange", onVisibility);
    frame = window.requestAnimationFrame(draw);
    return () => {
      closed = true;
      window.clearTimeout(retry);
      window.clearInterval(ping);
      window.cancelAnimationFrame(frame);
      document.removeEventListener("visibilitychange", onVisibility);
      socket?.close();
      meshLayer?.dispose();
      void audio?.close();
    };
  }, []);

  return (
    <>
      <canvas ref={canvasRef} className="kv-overlay__canvas" data-testid="throwing-sticker-canvas" />
      <canvas ref={meshCanvasRef} className="kv-overlay__canvas" data-testid="throwing-sticker-meshes" />
    </>
  );
}

export default function ThrowingStickerOverlay(props: OverlayProps) {
  return (
    <main className="kv-overlay kv-overlay--throwing" aria-label="Throwing sticker overlay">
      <ThrowingStickerLayer {...props} />
    </main>
  );
}
