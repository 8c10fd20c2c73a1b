// What the OBS layout editor's parts share: the width the canvas is drawn
// at, the rounding of a frame, where the sources' name tags stand on it, and
// the live preview of an unsaved layout.
import { useEffect, useRef } from "react";
import { type ObsLayout } from "../../../lib/overlayLayout";
import { api } from "../../../lib/endpoints";
import { type Action } from "../../hooks";

/** The lease lasts 6 s after the last preview; renewing every 4 s keeps it with room to spare. */
const RENEW_MS = 4000;
const SEND_DEBOUNCE_MS = 120;
export const CANVAS_VIEW_PX = 640;

function windowId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function round(value: number): number {
  return Math.round(value * 100) / 100;
}

/** A source's name tag on the drawn canvas: its place and size in view pixels. */
export interface LabelPlace {
  id: string;
  x: number;
  y: number;
  width: number;
}

export const LABEL_HEIGHT_PX = 16;
const LABEL_MAX_WIDTH_PX = 170;
// The tag's type (its style sheet says the same) and its padding and border.
const LABEL_FONT = "600 11px system-ui, sans-serif";
const LABEL_SIDES_PX = 10;

let measurer: CanvasRenderingContext2D | null | undefined;

/** The width a name tag takes: its text in the tag's type, measured where the page can, within the tag's bounds. */
export function labelWidth(name: string): number {
  if (measurer === undefined) measurer = typeof document === "undefined" ? null : document.createElement("canvas").getContext("2d");
  let text = 6.4 * Array.from(name).length;
  if (measurer) {
    measurer.font = LABEL_FONT;
    text = measurer.measureText(name).width;
  }
  return Math.min(LABEL_MAX_WIDTH_PX, Math.ceil(text + LABEL_SIDES_PX));
}

/**
 * Where each source's name tag stands on the drawn canvas: at its frame's
 * top-left corner, or else the nearest place clear of the tags already
 * placed, so frames that share a place (the five alert sources by default,
 * or a corner the streamer puts them in) each keep a tag of their own that
 * can be read and picked. A tag tries its column down from the corner, then
 * up from it where the canvas ends, then the columns beside it, nearest
 * first. Tags are placed in layer order, so picking one moves none; a tag
 * stays inside the canvas.
 */
export function labelPlaces(
  frames: readonly { id: string; x: number; y: number; name: string }[],
  canvasWidth: number,
  canvasHeight: number,
): LabelPlace[] {
  const placed: LabelPlace[] = [];
  const clash = (a: LabelPlace) =>
    placed.some((b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + LABEL_HEIGHT_PX && b.y < a.y + LABEL_HEIGHT_PX);
  const finite = (v: number) => (Number.isFinite(v) ? v : 0);
  const lowest = Math.max(0, canvasHeight - LABEL_HEIGHT_PX);
  for (const frame of frames) {
    const width = Math.min(labelWidth(frame.name), canvasWidth);
    const widest = Math.max(0, canvasWidth - width);
    const x = Math.max(0, Math.min(finite(frame.x), widest));
    const top = Math.max(0, Math.min(finite(frame.y), lowest));
    const rows: number[] = [];
    for (let y = top; y <= lowest; y += LABEL_HEIGHT_PX) rows.push(y);
    for (let y = top - LABEL_HEIGHT_PX; y >= 0; y -= LABEL_HEIGHT_PX) rows.push(y);
    const columns = [x];
    for (let step = 1; x - step * width >= 0 || x + step * width <= widest; step += 1) {
      if (x - step * width >= 0) columns.push(x - step * width);
      if (x + step * width <= widest) columns.push(x + step * width);
    }
    let place: LabelPlace = { id: frame.id, x, y: top, width };
    search: for (const cx of columns) {
      for (const y of rows) {
        const tried = { id: frame.id, x: cx, y, width };
        if (!clash(tried)) {
          place = tried;
          break search;
        }
      }
    }
    placed.push(place);
  }
  return placed;
}

function releasePreview(owner: string) {
  void api.overlay.releasePreview(owner).catch(() => undefined);
}

/**
 * The live preview: sent on every change and renewed before the lease ends;
 * released when switched off or when the window goes away. A layout the
 * program would refuse (null) is not sent: OBS keeps the last one that would
 * pass, renewed, while the streamer mends the draft.
 */
export function useLivePreview(live: boolean, layout: ObsLayout | null, selected: string, previewAction: Action): void {
  const owner = useRef(windowId());
  const lastSendable = useRef<ObsLayout | null>(null);
  const runPreview = previewAction.run;
  useEffect(() => {
    if (layout) lastSendable.current = layout;
    const shown = lastSendable.current;
    if (!live || !shown) return;
    const send = () =>
      void runPreview(async () => {
        await api.overlay.preview(owner.current, shown, selected);
      });
    const first = layout ? setTimeout(send, SEND_DEBOUNCE_MS) : undefined;
    const renew = setInterval(send, RENEW_MS);
    return () => {
      clearTimeout(first);
      clearInterval(renew);
    };
  }, [live, layout, selected, runPreview]);
  useEffect(() => {
    if (!live) return;
    const id = owner.current;
    const onHide = () => releasePreview(id);
    window.addEventListener("pagehide", onHide);
    return () => {
      window.removeEventListener("pagehide", onHide);
      releasePreview(id);
    };
  }, [live]);
}
