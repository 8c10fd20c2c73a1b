// The OBS canvas drawn small: every source's frame, the chosen one marked,
// one with a bad frame or zoom flagged; a frame dragged moves its source.
import { useRef, type PointerEvent } from "react";
import { useI18n } from "../../../lib/i18n";
import { layerProblem, type ObsLayer, type ObsLayout } from "../../../lib/overlayLayout";
import { CANVAS_VIEW_PX, round } from "./obsLayoutEditing";

export function ObsCanvas({
  layout,
  selected,
  onSelect,
  onLayer,
}: {
  layout: ObsLayout;
  /** The id of the chosen source. */
  selected: string;
  onSelect: (id: string) => void;
  onLayer: (next: ObsLayer) => void;
}) {
  const { t } = useI18n();
  const drag = useRef<{ id: string; startX: number; startY: number; x: number; y: number } | null>(null);
  const scale = CANVAS_VIEW_PX / layout.width;
  const onPointerDown = (e: PointerEvent<HTMLDivElement>, l: ObsLayer) => {
    onSelect(l.id);
    drag.current = { id: l.id, startX: e.clientX, startY: e.clientY, x: l.x, y: l.y };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>, l: ObsLayer) => {
    const d = drag.current;
    if (!d || d.id !== l.id) return;
    const x = Math.max(0, Math.min(layout.width - l.width, d.x + (e.clientX - d.startX) / scale));
    const y = Math.max(0, Math.min(layout.height - l.height, d.y + (e.clientY - d.startY) / scale));
    onLayer({ ...l, x: round(x), y: round(y) });
  };
  return (
    <div
      className="kv-obs-editor"
      style={{ width: CANVAS_VIEW_PX, height: layout.height * scale }}
      aria-label={t("overlayFeatures.obs.canvas")}
      data-testid="obs-canvas"
    >
      {layout.layers.map((l) => (
        <div
          key={l.id}
          className={[
            "kv-obs-editor__layer",
            l.enabled ? "" : "kv-obs-editor__layer--off",
            l.id === selected ? "kv-obs-editor__layer--selected" : "",
            layerProblem(l, layout) ? "kv-obs-editor__layer--bad" : "",
          ].join(" ")}
          style={{ left: l.x * scale, top: l.y * scale, width: l.width * scale, height: l.height * scale }}
          onPointerDown={(e) => onPointerDown(e, l)}
          onPointerMove={(e) => onPointerMove(e, l)}
          onPointerUp={() => (drag.current = null)}
          title={t(`dash.page.${l.id}`)}
        >
          <span>{t(`dash.page.${l.id}`)}</span>
        </div>
      ))}
    </div>
  );
}
