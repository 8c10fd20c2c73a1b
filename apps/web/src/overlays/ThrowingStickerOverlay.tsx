// The throwing sticker's page in OBS: its engine (throwingStickerEngine.ts)
// keeps the socket, draws what the program flies and plays the sounds; this
// component mounts it on the page's two canvases. While the streamer
// calibrates, the page that owns the output shows the avatar's box to drag
// into place. With the feature off the page draws nothing.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { useI18n, type MessageKey } from "../lib/i18n";
import type { OverlayProps } from "./TimerOverlay";
import {
  GeometryEditor,
  movedBy,
  PORTRAIT_OUTLINE,
  portraitBox,
  resizedTo,
  svgPoints,
  targetAt,
  type AckOutcome,
  type Canvas,
} from "./throwingCalibration";
import { ThrowingStickerLink, ThrowingStickerStage, windowCanvas } from "./throwingStickerEngine";
import type { Geometry, OverlayConfig } from "./throwingProtocol";
import "./overlay.css";
import "./throwingSticker.css";

// What the page tells the streamer after a proposal was answered.
const NOTES: Record<Exclude<AckOutcome, "accepted">, { key: MessageKey; error: boolean }> = {
  saved: { key: "throwingSticker.overlay.saved", error: false },
  changed: { key: "throwingSticker.overlay.regionChanged", error: true },
  refused: { key: "throwingSticker.overlay.regionNotSaved", error: true },
};
type Note = keyof typeof NOTES;

const elementCanvas = (canvas: HTMLCanvasElement) => (): Canvas => ({
  width: Math.max(1, Math.round(canvas.clientWidth)),
  height: Math.max(1, Math.round(canvas.clientHeight)),
});

export interface ThrowingStickerViewProps {
  /**
   * Hands the stage to what feeds it (the page's socket, the editor's
   * sample) and answers how to let go of it. Keep it stable: a new one
   * makes a new stage.
   */
  drive: (stage: ThrowingStickerStage) => () => void;
  /** "window": the canvas covers the browser window, as OBS shows it; "box": it fills its parent. */
  fit?: "window" | "box";
  hidden?: boolean;
  children?: ReactNode;
}

/** The stage's two canvases (pictures and 3D models): the page, its OBS layer and the editor's sample draw on it. */
export function ThrowingStickerView({ drive, fit = "window", hidden = false, children }: ThrowingStickerViewProps) {
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const meshCanvasRef = useRef<HTMLCanvasElement | null>(null);

  useEffect(() => {
    const canvas = canvasRef.current;
    const meshCanvas = meshCanvasRef.current;
    if (!canvas || !meshCanvas) return;
    const stage = new ThrowingStickerStage(canvas, meshCanvas, fit === "window" ? windowCanvas : elementCanvas(canvas));
    const release = drive(stage);
    stage.start();
    return () => {
      release();
      stage.stop();
    };
  }, [drive, fit]);

  return (
    <div className="kv-throwing-layer" data-fit={fit} hidden={hidden} data-testid="throwing-sticker-layer">
      <canvas ref={canvasRef} className="kv-overlay__canvas" data-testid="throwing-sticker-canvas" />
      <canvas ref={meshCanvasRef} className="kv-overlay__canvas" data-testid="throwing-sticker-meshes" />
      {children}
    </div>
  );
}

export function ThrowingStickerLayer({ onLanguage }: OverlayProps) {
  const [config, setConfig] = useState<OverlayConfig | null>(null);
  const [note, setNote] = useState<Note | null>(null);
  const [canvas, setCanvas] = useState<Canvas>(windowCanvas);
  const [link, setLink] = useState<ThrowingStickerLink | null>(null);

  useEffect(() => {
    const onResize = () => setCanvas(windowCanvas());
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const drive = useCallback(
    (stage: ThrowingStickerStage) => {
      const next = new ThrowingStickerLink(stage, { onLanguage, onConfig: setConfig, onAck: setNote });
      next.start();
      setLink(next);
      return () => {
        next.stop();
        setLink(null);
      };
    },
    [onLanguage],
  );

  const enabled = config?.enabled === true;
  const calibrating = enabled && config.owner && config.calibrating;
  useEffect(() => {
    if (!calibrating) setNote(null);
  }, [calibrating]);

  return (
    <ThrowingStickerView drive={drive} hidden={!enabled}>
      {calibrating && config && link && (
        <CalibrationWindow
          config={config}
          canvas={canvas}
          editor={link.editor}
          send={(message) => link.send(message)}
          note={note}
          onNote={setNote}
        />
      )}
    </ThrowingStickerView>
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
          <p
            className={shown.error ? "kv-throwing__note kv-throwing__note--error" : "kv-throwing__note"}
            role={shown.error ? "alert" : "status"}
          >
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
