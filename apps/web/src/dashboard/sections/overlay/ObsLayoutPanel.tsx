import { saying } from "../../../lib/routeFailure";
import { useCallback, useState } from "react";
import { NewerCopyNotice, useProgramDocument } from "../../documents";
import { ActionStatus, useAction } from "../../hooks";
import { SaveButton } from "../../SaveButton";
import { ApiError } from "../../../lib/api";
import { useI18n } from "../../../lib/i18n";
import { layoutProblems, overlapping, presetLayer, type ObsLayer, type ObsLayout } from "../../../lib/overlayLayout";
import { api } from "../../../lib/endpoints";
import { ObsCanvas } from "./ObsCanvas";
import { ObsLayerFields } from "./ObsLayerFields";
import { useLivePreview } from "./obsLayoutEditing";
import "./overlayFeatures.css";

const isLayout = (v: unknown): v is ObsLayout =>
  typeof v === "object" && v !== null && Array.isArray((v as ObsLayout).layers) && typeof (v as ObsLayout).revision === "number";

/**
 * The OBS canvas editor: every source's frame and zoom, saved with the
 * revision it was loaded at. What the program would refuse is named here,
 * by the code it would refuse it with, and keeps the save greyed.
 */
export function ObsLayoutPanel() {
  const { t } = useI18n();
  const load = useAction();
  const save = useAction();
  const previewAction = useAction();
  // The layout follows every saved layout ("obs.layout") while untouched; a
  // save from an older revision is refused by the program, so an edit over a
  // newer copy is only told of here, never asked about.
  const program = useProgramDocument<ObsLayout>(api.overlay.layout, "obs.layout", { accepts: isLayout });
  const { draft: layout, setDraft: setLayout } = program;
  const [selected, setSelected] = useState("timer");
  const [conflict, setConflict] = useState(false);
  const [live, setLive] = useState(false);
  const { adopt, takeNewer } = program;
  const take = useCallback(
    (next: ObsLayout) => {
      adopt(next);
      takeNewer();
    },
    [adopt, takeNewer],
  );
  const problems = layout ? layoutProblems(layout) : [];

  const reload = () =>
    load.run(async () => {
      await program.reload();
      setConflict(false);
    });

  useLivePreview(live, problems.length === 0 ? layout : null, selected, previewAction);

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
  const covers = layout.layers.filter((o) => o.id !== layer.id && o.enabled && layer.enabled && overlapping(layer, o));

  const onSave = () =>
    save.run(async () => {
      if (problems.length > 0) return;
      try {
        const saved = await api.overlay.putLayout(layout);
        take(saved);
        setConflict(false);
        return saying("overlayFeatures.obs.revision", { revision: saved.revision });
      } catch (e) {
        if (e instanceof ApiError && e.code === "obs_layout_conflict") setConflict(true);
        throw e;
      }
    });

  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-obs-heading">
      <h2 id="kv-obs-heading">{t("overlayFeatures.obs.heading")}</h2>
      <NewerCopyNotice newer={program.newer && !save.busy} onTake={takeNewer} />
      <p className="kv-hint">
        {t("overlayFeatures.obs.link", { width: layout.width, height: layout.height, url: `${location.origin}/overlay/obs` })}
      </p>
      <ObsCanvas layout={layout} selected={layer.id} onSelect={setSelected} onLayer={setLayer} />
      <ObsLayerFields layout={layout} layer={layer} onSelect={setSelected} onLayer={setLayer} onLayout={setLayout} />
      {problems.length > 0 && (
        <ul className="kv-status__error kv-obs-problems" data-testid="obs-problems">
          {problems.map(({ id, code }) => (
            <li key={id ?? "canvas"}>
              {id === null
                ? t(`error.${code}`)
                : t("overlayFeatures.obs.layerProblem", { source: t(`dash.page.${id}`), problem: t(`error.${code}`) })}
            </li>
          ))}
        </ul>
      )}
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
        <SaveButton
          action={save}
          label={t("overlayFeatures.obs.save")}
          blocked={problems.length > 0 ? t("overlayFeatures.obs.blocked") : null}
          onClick={() => void onSave()}
        />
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
