// What the OBS layout editor's parts share: the width the canvas is drawn
// at, the rounding of a frame, and the live preview of an unsaved layout.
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

function releasePreview(owner: string) {
  void api.overlay.releasePreview(owner).catch(() => undefined);
}

/**
 * The live preview: sent on every change and renewed before the lease ends;
 * released when switched off or when the window goes away.
 */
export function useLivePreview(live: boolean, layout: ObsLayout | null, selected: string, previewAction: Action): void {
  const owner = useRef(windowId());
  const runPreview = previewAction.run;
  useEffect(() => {
    if (!live || !layout) return;
    const send = () =>
      void runPreview(async () => {
        await api.overlay.preview(owner.current, layout, selected);
      });
    const first = setTimeout(send, SEND_DEBOUNCE_MS);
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
