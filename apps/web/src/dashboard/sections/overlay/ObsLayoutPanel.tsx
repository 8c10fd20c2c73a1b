import { useCallback, useEffect, useId, useRef, useState, type PointerEvent } from "react";
import { NewerCopyNotice, useProgramDocument } from "../../documents";
import { ActionStatus, useAction } from "../../hooks";
import { ApiError } from "../../../lib/api";
import { useI18n } from "../../../lib/i18n";
import {
  CANVAS_BOUNDS,
  layerProblem,
  ZOOM_BOUNDS,
  overlapping,
  presetLayer,
  type ObsLayer,
  type ObsLayout,
} from "../../../lib/overlayLayout";
import { api } from "../../../lib/endpoints";
import "./overlayFeatures.css";

/** The lease lasts 6 s after the last preview; renewing every 4 s keeps it with room to spare. */
const RENEW_MS = 4000;
const SEND_DEBOUNCE_MS = 120;
const CANVAS_VIEW_PX = 640;

function windowId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const isLayout = (v: unknown): v is ObsLayout =>
  typeof v === "object" && v !== null && Array.isArray((v as ObsLayout).layers) && typeof (v as ObsLayout).revision === "number";

function round(value: number): number {
  return Math.round(value * 100) / 100;
}

function releasePreview(owner: string) {
  void api.overlay.releasePreview(owner).catch(() => undefined);
}

/** The OBS canvas editor: every source's frame and zoom, saved with the revision it was loaded at. */
export function ObsLayoutPanel() {
  const { t } = useI18n();
  const load = useAction();
  const save = useAction();
  const previewAction = useAction();
  const baseId = useId();
  // The layout follows every saved layout ("obs.layout") while untouched; a
  // save from an older revision is refused by the program, so an edit over a
  // newer copy is only told of here, never asked about.
  const program = useProgramDocument<ObsLayout>(api.overlay.layout, "obs.layout", { accepts: isLayout });
  const { draft: layout, setDraft: setLayout } = program;
  const [selected, setSelected] = useState("timer");
  const [conflict, setConflict] = useState(false);
  const [live, setLive] = useState(false);
  const owner = useRef(windowId());
  const drag = useRef<{ id: string; startX: number; startY: number; x: number; y: number } | null>(null);
  const { adopt, takeNewer } = program;
  const take = useCallback(
    (next: ObsLayout) => {
      adopt(next);
      takeNewer();
    },
    [adopt, takeNewer],
  );

  const reload = () =>
    load.run(async () => {
      take(await api.overlay.layout());
      setConflict(false);
    });

  // The live preview: sent on every change and renewed before the lease ends;
  // released when switched off or when the window goes away.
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

  if (!layout) {
    return (
      <section className="kv-card kv-card--wide" aria-labelledby="kv-obs-heading">
        <h2 id="kv-obs-heading">{t("overlayFeatures.obs.heading")}</h2>
        {program.loadError && <p className="kv-status__error">{program.loadError}</p>}
      </section>
    );
  }

  const layer = layout.layers.find((l) => l.id === selected) ?? layout.layers[0];
  const setLayer = (next: ObsLayer) => setLayout({ ...layout, layers: layout.layers.map((l) => (l.id === next.id ? next : l)) });
  const scale = CANVAS_VIEW_PX / layout.width;
  const problem = layerProblem(layer, layout);
  const covers = layout.layers.filter((o) => o.id !== layer.id && o.enabled && layer.enabled && overlapping(layer, o));

  const onSave = () =>
    save.run(async () => {
      try {
        const saved = await api.overlay.putLayout(layout);
        take(saved);
        setConflict(false);
        return t("overlayFeatures.obs.revision", { revision: saved.revision });
      } catch (e) {
        if (e instanceof ApiError && e.code === "obs_layout_conflict") setConflict(true);
        throw e;
      }
    });

  const onPointerDown = (e: PointerEvent<HTMLDivElement>, l: ObsLayer) => {
    setSelected(l.id);
    drag.current = { id: l.id, startX: e.clientX, startY: e.clientY, x: l.x, y: l.y };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>, l: ObsLayer) => {
    const d = drag.current;
    if (!d || d.id !== l.id) return;
    const x = Math.max(0, Math.min(layout.width - l.width, d.x + (e.clientX - d.startX) / scale));
    const y = Math.max(0, Math.min(layout.height - l.height, d.y + (e.clientY - d.startY) / scale));
    setLayer({ ...l, x: round(x), y: round(y) });
  };

  const numberField = (key: "x" | "y" | "width" | "height") => (
    <div className="kv-field kv-field--narrow">
      <label htmlFor={`${baseId}-${key}`}>{t(`overlayFeatures.obs.${key}`)}</label>
      <input
        id={`${baseId}-${key}`}
        type="number"
        step="any"
        value={layer[key]}
        onChange={(e) => setLayer({ ...layer, [key]: Number(e.target.value) })}
      />
    </div>
  );

  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-obs-heading">
      <h2 id="kv-obs-heading">{t("overlayFeatures.obs.heading")}</h2>
      <NewerCopyNotice newer={program.newer && !save.busy} onTake={takeNewer} />
      <p className="kv-hint">
        {t("overlayFeatures.obs.link", { width: layout.width, height: layout.height, url: `${location.origin}/overlay/obs` })}
      </p>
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
              l.id === layer.id ? "kv-obs-editor__layer--selected" : "",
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
      <div className="kv-form kv-form--grid">
        <div className="kv-field">
          <label htmlFor={`${baseId}-layer`}>{t("overlayFeatures.obs.layer")}</label>
          <select id={`${baseId}-layer`} value={layer.id} onChange={(e) => setSelected(e.target.value)}>
            {layout.layers.map((l) => (
              <option key={l.id} value={l.id}>
                {t(`dash.page.${l.id}`)}
              </option>
            ))}
          </select>
        </div>
        <label className="kv-check">
          <input type="checkbox" checked={layer.enabled} onChange={(e) => setLayer({ ...layer, enabled: e.target.checked })} />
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
              setLayer({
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
            onChange={(e) => setLayout({ ...layout, width: Math.trunc(Number(e.target.value)) })}
          />
        </div>
        <div className="kv-field kv-field--narrow">
          <label htmlFor={`${baseId}-ch`}>{t("overlayFeatures.obs.canvasHeight")}</label>
          <input
            id={`${baseId}-ch`}
            type="number"
            {...CANVAS_BOUNDS.height}
            value={layout.height}
            onChange={(e) => setLayout({ ...layout, height: Math.trunc(Number(e.target.value)) })}
          />
        </div>
      </div>
      {problem === "frame" && <p className="kv-status__error">{t("overlayFeatures.obs.badFrame")}</p>}
      {problem === "zoom" && <p className="kv-status__error">{t("overlayFeatures.obs.badZoom")}</p>}
      {covers.length > 0 && (
        <p className="kv-hint" role="note">
          {t("overlayFeatures.obs.overlap", { names: covers.map((o) => t(`dash.page.${o.id}`)).join(", ") })}
        </p>
      )}
      <div className="kv-row">
        <button
          type="button"
          className="kv-btn"
          onClick={() => setLayer(presetLayer(layer.id, layer.enabled, layout.width, layout.height))}
        >
          {t("overlayFeatures.obs.preset")}
        </button>
        <button
          type="button"
          className="kv-btn kv-btn--ghost"
          onClick={() =>
            setLayout({ ...layout, layers: layout.layers.map((l) => presetLayer(l.id, l.enabled, layout.width, layout.height)) })
          }
        >
          {t("overlayFeatures.obs.allPresets")}
        </button>
        <label className="kv-check">
          <input type="checkbox" checked={live} onChange={(e) => setLive(e.target.checked)} />
          {t("overlayFeatures.obs.livePreview")}
        </label>
        <button type="button" className="kv-btn kv-btn--primary" disabled={save.busy} onClick={() => void onSave()}>
          {t("overlayFeatures.obs.save")}
        </button>
        {conflict && (
          <button type="button" className="kv-btn" onClick={() => void reload()}>
            {t("overlayFeatures.obs.reload")}
          </button>
        )}
      </div>
      {live && !previewAction.error && <p className="kv-hint">{t("overlayFeatures.obs.liveOn")}</p>}
      <ActionStatus action={previewAction} />
      <ActionStatus action={save} />
      <ActionStatus action={load} />
    </section>
  );
}
