// The emote wall's page in OBS: it keeps one socket to /ws/emote-wall, loads
// the settings view whenever the socket opens or a reset arrives, draws each
// effect's items (seeded by the effect's id, so every page looks the same)
// and reports how the drawing went. Chat texts and labels only ever reach the
// page as attributes and text, never as markup.
import { useEffect, useRef } from "react";
import {
  effectPlan,
  itemPath,
  LOAD_WAIT_MS,
  MAX_ON_SCREEN,
  MAX_SOUNDS,
  reconnectDelayMs,
  seededRandom,
  shouldPlay,
  SOUND_LIMIT_MS,
  type EmoteWallEffect,
} from "../lib/emoteWall";
import type { OverlayProps } from "./TimerOverlay";
import "./overlay.css";

type Report = "rendered" | "capacity" | "image_missing" | "image_failed" | "audio_failed";

interface View {
  enabled: boolean;
  maxActive: number;
  media: Map<string, string>;
}

function socketUrl(): string {
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${window.location.host}/ws/emote-wall`;
}

async function loadView(signal: AbortSignal): Promise<View> {
  const response = await fetch("/api/emote-wall", { cache: "no-store", signal });
  if (!response.ok) throw new Error(`emote wall view ${response.status}`);
  const body = (await response.json()) as {
    settings?: { enabled?: unknown; maxActive?: unknown };
    media?: { assets?: { id?: unknown; kind?: unknown }[] };
  };
  const media = new Map<string, string>();
  for (const asset of body.media?.assets ?? []) {
    if (typeof asset.id === "string") media.set(asset.id, `/api/alerts/media/${encodeURIComponent(asset.id)}`);
  }
  const max = typeof body.settings?.maxActive === "number" ? body.settings.maxActive : 80;
  return { enabled: body.settings?.enabled === true, maxActive: Math.max(0, Math.min(MAX_ON_SCREEN, max)), media };
}

export function EmoteWallLayer(_props: OverlayProps) {
  const stageRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    const stage = stageRef.current;
    if (!stage) return;
    let socket: WebSocket | null = null;
    let view: View | null = null;
    let failures = 0;
    let retry: ReturnType<typeof setTimeout> | null = null;
    let stopped = false;
    let loading: AbortController | null = null;
    const sounds = new Set<HTMLAudioElement>();
    const timers = new Set<ReturnType<typeof setTimeout>>();

    const later = (fn: () => void, ms: number) => {
      const t = setTimeout(() => {
        timers.delete(t);
        fn();
      }, ms);
      timers.add(t);
    };
    const report = (code: Report) => {
      if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ type: "report", code }));
    };
    const clear = () => {
      for (const t of timers) clearTimeout(t);
      timers.clear();
      stage.replaceChildren();
      for (const s of sounds) s.pause();
      sounds.clear();
    };

    const playSound = (effect: EmoteWallEffect) => {
      const rule = effect.rule;
      if (!(rule.volume > 0) || !rule.soundId || !view || sounds.size >= MAX_SOUNDS) return;
      const url = view.media.get(rule.soundId);
      if (!url) return report("audio_failed");
      const audio = new Audio(url);
      audio.volume = Math.min(1, rule.volume / 100);
      sounds.add(audio);
      const done = () => {
        audio.pause();
        sounds.delete(audio);
      };
      audio.addEventListener("ended", done);
      audio.addEventListener("error", () => {
        done();
        report("audio_failed");
      });
      audio.play().catch(() => {
        done();
        report("audio_failed");
      });
      later(done, SOUND_LIMIT_MS);
    };

    const play = (effect: EmoteWallEffect) => {
      if (!view || !shouldPlay(effect, view.enabled, Date.now())) return;
      const media = view.media;
      const plan = effectPlan(effect, (id) => media.get(id) ?? null);
      if (plan.pictures.length === 0) return report("image_missing");
      const room = Math.max(0, view.maxActive - stage.childElementCount);
      const placed = Math.min(plan.count, room);
      if (placed < plan.count) report("capacity");
      const random = seededRandom(effect.id);
      for (let i = 0; i < placed; i += 1) {
        const path = itemPath(effect.rule, i, random);
        const item = document.createElement("img");
        item.className = "kv-emote-wall__item";
        item.alt = "";
        item.src = plan.pictures[i % plan.pictures.length];
        item.style.width = `${path.size}px`;
        item.style.height = `${path.size}px`;
        item.style.left = path.keyframes[0].left;
        item.style.top = path.keyframes[0].top;
        item.style.opacity = "0";
        item.dataset.rule = effect.rule.id;
        item.addEventListener("error", () => report("image_failed"), { once: true });
        stage.appendChild(item);
        const motion = item.animate(path.keyframes, { duration: path.durationMs, delay: path.delayMs, easing: "ease-out", fill: "both" });
        motion.finished.then(() => item.remove()).catch(() => item.remove());
      }
      playSound(effect);
      report("rendered");
    };

    const connect = () => {
      if (stopped) return;
      retry = null;
      const ws = new WebSocket(socketUrl());
      socket = ws;
      let ready = false;
      // Open and load within 8 s, or start again.
      const deadline = setTimeout(() => {
        if (!ready) ws.close();
      }, LOAD_WAIT_MS);
      const reload = () => {
        clear();
        view = null;
        loading?.abort();
        const controller = new AbortController();
        loading = controller;
        const wait = setTimeout(() => controller.abort(), LOAD_WAIT_MS);
        loadView(controller.signal)
          .then((v) => {
            if (socket !== ws) return;
            view = v;
            ready = true;
            failures = 0;
            stage.dataset.state = "live";
          })
          .catch(() => {
            if (socket === ws && !ready) ws.close();
          })
          .finally(() => clearTimeout(wait));
      };
      ws.onopen = reload;
      ws.onmessage = (event) => {
        let message: unknown;
        try {
          message = JSON.parse(String(event.data));
        } catch {
          return;
        }
        if (typeof message !== "object" || message === null) return;
        const type = (message as { type?: unknown }).type;
        if (type === "reset") reload();
        else if (type === "effect") play(message as EmoteWallEffect);
      };
      ws.onclose = () => {
        clearTimeout(deadline);
        if (socket !== ws) return;
        socket = null;
        stage.dataset.state = "waiting";
        if (stopped) return;
        retry = setTimeout(connect, reconnectDelayMs(failures));
        failures += 1;
      };
      ws.onerror = () => ws.close();
    };
    const now = () => {
      if (socket || stopped) return;
      if (retry) clearTimeout(retry);
      connect();
    };
    const onVisible = () => {
      if (document.visibilityState === "visible") now();
    };
    window.addEventListener("online", now);
    document.addEventListener("visibilitychange", onVisible);
    connect();
    return () => {
      stopped = true;
      window.removeEventListener("online", now);
      document.removeEventListener("visibilitychange", onVisible);
      if (retry) clearTimeout(retry);
      loading?.abort();
      socket?.close();
      clear();
    };
  }, []);

  return <div className="kv-emote-wall" ref={stageRef} data-state="waiting" data-testid="emote-wall-stage" />;
}

export default function EmoteWallOverlay(props: OverlayProps) {
  return (
    <main className="kv-overlay" aria-label="Emote wall overlay">
      <EmoteWallLayer {...props} />
    </main>
  );
}
