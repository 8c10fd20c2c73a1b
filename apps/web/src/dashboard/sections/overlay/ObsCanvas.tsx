// The OBS canvas drawn small: every source's frame, the chosen one marked
// and raised above the others, one with a bad frame or zoom flagged; a frame
// dragged moves its source. Each source has a name tag of its own above the
// frames, moved clear of the others, so sources placed on top of each other
// (the five alert sources by default) can each be read and picked; a tag
// dragged moves its source too. Looking changes nothing of the layout.
import { useRef, type PointerEvent } from "react";
import { useI18n } from "../../../lib/i18n";
import { layerProblem, type ObsLayer, type ObsLayout } from "../../../lib/overlayLayout";
import { CANVAS_VIEW_PX, LABEL_HEIGHT_PX, labelPlaces, round } from "./obsLayoutEditing";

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
  const viewHeight = layout.height * scale;
  const name = (id: string) => t(`dash.page.${id}`);
  const onPointerDown = (e: PointerEvent<HTMLElement>, l: ObsLayer) => {
    onSelect(l.id);
    drag.current = { id: l.id, startX: e.clientX, startY: e.clientY, x: l.x, y: l.y };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLElement>, l: ObsLayer) => {
    const d = drag.current;
    if (!d || d.id !== l.id) return;
    const x = Math.max(0, Math.min(layout.width - l.width, d.x + (e.clientX - d.startX) / scale));
    const y = Math.max(0, Math.min(layout.height - l.height, d.y + (e.clientY - d.startY) / scale));
    // A press without a move picks the source and leaves its frame as it is.
    if (x === l.x && y === l.y) return;
    onLayer({ ...l, x: round(x), y: round(y) });
  };
  const handlers = (l: ObsLayer) => ({
    onPointerDown: (e: PointerEvent<HTMLElement>) => onPointerDown(e, l),
    onPointerMove: (e: PointerEvent<HTMLElement>) => onPointerMove(e, l),
    onPointerUp: () => (drag.current = null),
  });
  const tags = labelPlaces(
    layout.layers.map((l) => ({ id: l.id, x: l.x * scale, y: l.y * scale, name: name(l.id) })),
    CANVAS_VIEW_PX,
    viewHeight,
  );
  const byId = new Map(layout.layers.map((l) => [l.id, l]));
  return (
    <div
      className="kv-obs-editor"
      style={{ width: CANVAS_VIEW_PX, height: viewHeight }}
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
          data-layer={l.id}
          {...handlers(l)}
          title={name(l.id)}
        />
      ))}
      <div className="kv-obs-editor__tags" role="group" aria-label={t("overlayFeatures.obs.sources")}>
        {tags.map((tag) => {
          const l = byId.get(tag.id);
          if (!l) return null;
          return (
            <button
              key={tag.id}
              type="button"
              className={[
                "kv-obs-editor__tag",
                l.enabled ? "" : "kv-obs-editor__tag--off",
                l.id === selected ? "kv-obs-editor__tag--selected" : "",
              ].join(" ")}
              style={{ left: tag.x, top: tag.y, width: tag.width, height: LABEL_HEIGHT_PX }}
              aria-pressed={l.id === selected}
              data-tag={l.id}
              {...handlers(l)}
            >
              {name(l.id)}
            </button>
          );
        })}
      </div>
    </div>
  );
}
