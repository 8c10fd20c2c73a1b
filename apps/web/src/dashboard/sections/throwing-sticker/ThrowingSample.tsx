// The throwing sticker editor's sample: the page's own stage, fed throws
// made here instead of the program's. Each throw is the size and takes the
// time the draft says, comes in from the side the draft allows, hits the
// avatar's target point with the page's burst, and falls away. It is
// silent: the dashboard never plays the impact sounds.
import { useCallback, useEffect, useRef } from "react";
import { WidgetSample } from "../../WidgetSample";
import { ThrowingStickerView } from "../../../overlays/ThrowingStickerOverlay";
import type { ThrowingStickerStage } from "../../../overlays/throwingStickerEngine";
import { DEFAULT_BURST, DEFAULT_PORTRAIT, DEFAULT_STICKER_SIZE, type OverlayConfig, type Point } from "../../../overlays/throwingProtocol";
import type { ThrowingForm } from "./form";

const SAMPLE_CONFIG: OverlayConfig = {
  owner: false,
  enabled: true,
  target: { x: 0.5, y: 0.42 },
  portraitWidth: DEFAULT_PORTRAIT.width,
  portraitHeight: DEFAULT_PORTRAIT.height,
  calibrationRevision: 0,
  impactSoundEnabled: false,
  explosionSoundEnabled: false,
  calibrating: false,
};

const SAMPLE_PICTURE = `data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">' +
    '<circle cx="32" cy="32" r="29" fill="#ffd166" stroke="#ffffff" stroke-width="4"/>' +
    '<path d="M32 13l5.6 12.2 13.4 1.5-10 9.1 2.8 13.2L32 42.3 20.2 49l2.8-13.2-10-9.1 13.4-1.5z" fill="#ef476f"/>' +
    "</svg>",
)}`;

// Where a throw starts (world units from the target: beyond the side of a
// 16:9 canvas), how high its arc rises, and the pauses of the loop.
const FROM: Point = { x: 1.1, y: 0.25 };
const ARC = 0.3;
const FALL_MS = 550;
const PAUSE_MS = 700;

interface SampleLook {
  size: number;
  durationMs: number;
  direction: string;
}

function lookOf(form: ThrowingForm): SampleLook {
  const size = Number(form.sizePercent.trim().replace(",", ".")) / 100;
  const duration = Number(form.durationMs.trim());
  return {
    size: Number.isFinite(size) && size > 0 ? Math.min(1, size) : DEFAULT_STICKER_SIZE,
    durationMs: Number.isFinite(duration) && duration > 0 ? Math.min(5000, Math.max(150, duration)) : 700,
    direction: form.direction,
  };
}

/** Throws one sample after another at the stage until let go. */
function throwSamples(stage: ThrowingStickerStage, look: () => SampleLook): () => void {
  let stopped = false;
  let frame = 0;
  let pause: ReturnType<typeof setTimeout> | undefined;
  let count = 0;

  const fly = (id: string, side: 1 | -1, { durationMs }: SampleLook) => {
    const startedAt = performance.now();
    let hit = false;
    const move = (position: Point, rotation: number, opacity: number, contact: number) =>
      stage.handle({ type: "motion", items: [{ id, position, target: SAMPLE_CONFIG.target, scale: 1, rotation, opacity, contact }] });
    const step = (now: number) => {
      if (stopped) return;
      const t = (now - startedAt) / durationMs;
      if (t < 1) {
        move({ x: -side * FROM.x * (1 - t), y: FROM.y * (1 - t) - ARC * Math.sin(Math.PI * t) }, side * 300 * t, 1, 0);
      } else {
        if (!hit) {
          hit = true;
          move({ x: 0, y: 0 }, side * 300, 1, 1);
          stage.handle({ type: "burst", id, position: { x: 0, y: 0 }, target: SAMPLE_CONFIG.target, ...DEFAULT_BURST });
        }
        const p = (now - startedAt - durationMs) / FALL_MS;
        if (p >= 1) {
          stage.handle({ type: "finish", id });
          pause = setTimeout(next, PAUSE_MS);
          return;
        }
        move({ x: side * 0.18 * p, y: 0.5 * p * p - 0.12 * Math.sin(Math.PI * p) }, side * (300 + 90 * p), 1 - p, 1);
      }
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
  };

  const next = () => {
    if (stopped) return;
    const now = look();
    count += 1;
    const id = `sample-${count}`;
    const side: 1 | -1 = now.direction === "left" ? 1 : now.direction === "right" ? -1 : count % 2 === 1 ? 1 : -1;
    // The page flies a throw once its picture can be drawn, as it tells the program.
    stage.reply = (message) => {
      const m = message as { type?: string; id?: string };
      if (m.type === "ready" && m.id === id) fly(id, side, now);
      return true;
    };
    stage.handle({ type: "throw", id, imageUrl: SAMPLE_PICTURE, meshUrl: null, color: DEFAULT_BURST.color, size: now.size });
  };

  stage.configure(SAMPLE_CONFIG);
  next();
  return () => {
    stopped = true;
    cancelAnimationFrame(frame);
    clearTimeout(pause);
    stage.reply = () => false;
  };
}

export function ThrowingSample({ form }: { form: ThrowingForm }) {
  // Read at each throw, so typing in the form never restarts the stage.
  const look = useRef(lookOf(form));
  useEffect(() => {
    look.current = lookOf(form);
  }, [form]);
  const drive = useCallback((stage: ThrowingStickerStage) => throwSamples(stage, () => look.current), []);
  return (
    <WidgetSample testId="throwing-sample">
      <div className="kv-throwing-sample">
        <ThrowingStickerView drive={drive} fit="box" />
      </div>
    </WidgetSample>
  );
}
