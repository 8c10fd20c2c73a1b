// The chosen source's fields: which one, on or off, its frame and zoom, and
// the size of the whole canvas. A box keeps what is typed (an emptied box
// stays empty) and says beside itself what it still lacks.
import { useId, useRef } from "react";
import { NumberBox, RuleNumber } from "../../../components/form/NumberBox";
import { OBS_LAYOUT } from "../../../generated/documentRules";
import { fieldFailure } from "../../../lib/documentRules";
import { useI18n } from "../../../lib/i18n";
import { ZOOM_BOUNDS, type ObsLayer, type ObsLayout } from "../../../lib/overlayLayout";
import { round } from "./obsLayoutEditing";

const { layer: LAYER, layout: LAYOUT } = OBS_LAYOUT;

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
  // The frame follows the zoom at the source page's own size, which the
  // frame and zoom of the moment give; while the zoom box is empty, the size
  // known before it was emptied.
  const pageSize = useRef(new Map<string, { width: number; height: number }>());
  if ([layer.width, layer.height, layer.zoom].every(Number.isFinite) && layer.zoom > 0) {
    pageSize.current.set(layer.id, { width: layer.width / layer.zoom, height: layer.height / layer.zoom });
  }
  const numberField = (key: "x" | "y" | "width" | "height") => (
    <NumberBox
      key={`${layer.id}-${key}`}
      label={t(`overlayFeatures.obs.${key}`)}
      value={layer[key]}
      min={LAYER[key].min}
      max={key === "x" || key === "width" ? layout.width : layout.height}
      step="any"
      problem={Number.isFinite(layer[key]) ? null : t("overlayFeatures.obs.number")}
      onChange={(value) => onLayer({ ...layer, [key]: value })}
    />
  );
  const zoomText = Number.isFinite(layer.zoom) ? null : t("overlayFeatures.obs.number");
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
      <NumberBox
        key={`${layer.id}-zoom`}
        label={t("overlayFeatures.obs.zoom")}
        value={round(layer.zoom * 100)}
        min={ZOOM_BOUNDS.min * 100}
        max={ZOOM_BOUNDS.max * 100}
        step={1}
        problem={zoomText ?? (fieldFailure(LAYER.zoom, layer.zoom) ? t(`error.${LAYER.zoom.code}`) : null)}
        onChange={(percent) => {
          const zoom = percent / 100;
          const page = pageSize.current.get(layer.id);
          if (!(zoom > 0) || !page) {
            onLayer({ ...layer, zoom: Number.isFinite(zoom) ? zoom : Number.NaN });
            return;
          }
          onLayer({ ...layer, zoom, width: round(page.width * zoom), height: round(page.height * zoom) });
        }}
      />
      <RuleNumber
        label={t("overlayFeatures.obs.canvasWidth")}
        rule={LAYOUT.width}
        value={layout.width}
        onChange={(width) => onLayout({ ...layout, width })}
      />
      <RuleNumber
        label={t("overlayFeatures.obs.canvasHeight")}
        rule={LAYOUT.height}
        value={layout.height}
        onChange={(height) => onLayout({ ...layout, height })}
      />
    </div>
  );
}
