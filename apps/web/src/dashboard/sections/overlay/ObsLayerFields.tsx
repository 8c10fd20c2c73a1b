// The chosen source's fields: which one, on or off, its frame and zoom, and
// the size of the whole canvas.
import { useId } from "react";
import { useI18n } from "../../../lib/i18n";
import { CANVAS_BOUNDS, ZOOM_BOUNDS, type ObsLayer, type ObsLayout } from "../../../lib/overlayLayout";
import { round } from "./obsLayoutEditing";

export function ObsLayerFields({
  layout,
  layer,
  onSelect,
  onLayer,
  onLayout,
}: {
  layout: ObsLayout;
  layer: ObsLayer;
  onSelect: (id: string) => void;
  onLayer: (next: ObsLayer) => void;
  onLayout: (next: ObsLayout) => void;
}) {
  const { t } = useI18n();
  const baseId = useId();
  const numberField = (key: "x" | "y" | "width" | "height") => (
    <div className="kv-field kv-field--narrow">
      <label htmlFor={`${baseId}-${key}`}>{t(`overlayFeatures.obs.${key}`)}</label>
      <input
        id={`${baseId}-${key}`}
        type="number"
        step="any"
        value={layer[key]}
        onChange={(e) => onLayer({ ...layer, [key]: Number(e.target.value) })}
      />
    </div>
  );
  return (
    <div className="kv-form kv-form--grid">
      <div className="kv-field">
        <label htmlFor={`${baseId}-layer`}>{t("overlayFeatures.obs.layer")}</label>
        <select id={`${baseId}-layer`} value={layer.id} onChange={(e) => onSelect(e.target.value)}>
          {layout.layers.map((l) => (
            <option key={l.id} value={l.id}>
              {t(`dash.page.${l.id}`)}
            </option>
          ))}
        </select>
      </div>
      <label className="kv-check">
        <input type="checkbox" checked={layer.enabled} onChange={(e) => onLayer({ ...layer, enabled: e.target.checked })} />
        {t("overlayFeatures.obs.enabled")}
      </label>
      {numberField("x")}
      {numberField("y")}
      {numberField("width")}
      {numberField("height")}
      <div className="kv-field kv-field--narrow">
        <label htmlFor={`${baseId}-zoom`}>{t("overlayFeatures.obs.zoom")}</label>
        <input
          id={`${baseId}-zoom`}
          type="number"
          min={ZOOM_BOUNDS.min * 100}
          max={ZOOM_BOUNDS.max * 100}
          step={1}
          value={round(layer.zoom * 100)}
          onChange={(e) => {
            // The frame follows the zoom: the source page keeps its own size.
            const zoom = Number(e.target.value) / 100;
            if (!(zoom > 0)) return;
            onLayer({
              ...layer,
              zoom,
              width: round((layer.width / layer.zoom) * zoom),
              height: round((layer.height / layer.zoom) * zoom),
            });
          }}
        />
      </div>
      <div className="kv-field kv-field--narrow">
        <label htmlFor={`${baseId}-cw`}>{t("overlayFeatures.obs.canvasWidth")}</label>
        <input
          id={`${baseId}-cw`}
          type="number"
          {...CANVAS_BOUNDS.width}
          value={layout.width}
          onChange={(e) => onLayout({ ...layout, width: Math.trunc(Number(e.target.value)) })}
        />
      </div>
      <div className="kv-field kv-field--narrow">
        <label htmlFor={`${baseId}-ch`}>{t("overlayFeatures.obs.canvasHeight")}</label>
        <input
          id={`${baseId}-ch`}
          type="number"
          {...CANVAS_BOUNDS.height}
          value={layout.height}
          onChange={(e) => onLayout({ ...layout, height: Math.trunc(Number(e.target.value)) })}
        />
      </div>
    </div>
  );
}
