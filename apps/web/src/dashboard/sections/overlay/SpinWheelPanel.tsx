// The spin wheel's editor: its switches, template and parts, its wheels with
// their prizes, the sample of the first wheel, and the last spins.
import { saying } from "../../../lib/routeFailure";
import { useCallback, useEffect, useState } from "react";
import { useProgramDocument } from "../../documents";
import { useAction } from "../../hooks";
import { readWorded } from "../../forms";
import { readVnd } from "../../VndField";
import { WidgetSample } from "../../WidgetSample";
import { SPIN_WHEEL } from "../../../generated/documentRules";
import { useI18n, type Translate } from "../../../lib/i18n";
import { type SpinHistoryEntry, type SpinWheel, type SpinWheelSettings } from "../../../lib/overlayFeatures";
import { APPEARANCE_PARTS, WHEEL_TEMPLATE_NAMES } from "../../../lib/wheelDesigns";
import { WheelView } from "../../../overlays/WheelView";
import { Select, Choices, Check } from "../../../components/form/featureControls";
import { RuleNumber } from "../../../components/form/NumberBox";
import { SpinHistory } from "./SpinHistory";
import { SAMPLE_COLORS, SpinWheelFieldset } from "./SpinWheelFieldset";
import { isSpinSettings, FeatureEditor, FeatureLoading } from "./featureEditor";
import { SaveButton, numbersBlock } from "../../SaveButton";
import { api } from "../../../lib/endpoints";

function newWheel(threshold: string, t: Translate): SpinWheel {
  return {
    id: "",
    enabled: true,
    mergeAdjacentSlots: false,
    thresholdVnd: threshold,
    items: [{ id: "", label: t("spinwheel.samplePrize", { index: 1 }), weight: 1, color: "#FF6B6B" }],
  };
}

export function SpinWheelPanel() {
  const { t } = useI18n();
  const action = useAction();
  const program = useProgramDocument<SpinWheelSettings>(api.overlay.spinWheel, "spinwheel.settings_updated", { accepts: isSpinSettings });
  const { draft: doc, setDraft: setDoc, loadError: error } = program;
  const [history, setHistory] = useState<SpinHistoryEntry[]>([]);
  const loadHistory = useCallback(async () => {
    try {
      setHistory((await api.overlay.spinHistory()).items);
    } catch {
      setHistory([]);
    }
  }, []);
  useEffect(() => {
    void loadHistory();
  }, [loadHistory]);

  if (!doc) return <FeatureLoading id="spinwheel" heading={t("spinwheel.heading")} error={error} />;
  const setWheel = (index: number, wheel: SpinWheel) => setDoc({ ...doc, wheels: doc.wheels.map((w, i) => (i === index ? wheel : w)) });
  const setAppearance = (key: string, word: string) => setDoc({ ...doc, appearance: { ...doc.appearance, [key]: word } });
  const blocked = numbersBlock(t, [
    [SPIN_WHEEL.settings, doc],
    ...doc.wheels.flatMap((w) => w.items.map((item) => [SPIN_WHEEL.item, item] as const)),
  ]);
  const save = () =>
    action.run(async () => {
      // Thresholds are read as the streamer typed them ("50.000"), as their boxes say.
      const body = readWorded(
        (t) => ({
          ...doc,
          wheels: doc.wheels.map((w, i) => ({
            ...w,
            thresholdVnd: readVnd(w.thresholdVnd, "whole", `${t("spinwheel.wheel", { index: i + 1 })} – ${t("spinwheel.threshold")}`, t),
          })),
        }),
        t,
      );
      if (!(await program.save(() => api.overlay.putSpinWheel(body)))) return;
      return saying("common.saved");
    });
  const preview = (id: string) =>
    action.run(async () => {
      const answer = await api.overlay.previewSpin(id);
      return saying("spinwheel.previewed", { label: answer.trigger.selectedItemLabel });
    });
  const first = doc.wheels.find((w) => w.items.length > 0);
  const sampleItems =
    first?.items ??
    SAMPLE_COLORS.slice(0, 4).map((color, i) => ({
      id: `s${i}`,
      label: t("spinwheel.samplePrize", { index: i + 1 }),
      weight: i === 0 ? 2 : 1,
      color,
    }));
  const templateOptions = WHEEL_TEMPLATE_NAMES.map((name) => ({
    value: name,
    label: t(`spinwheel.template.${name}`),
    description: t(`spinwheel.template.${name}.description`),
  }));

  return (
    <FeatureEditor
      id="spinwheel"
      heading={t("spinwheel.heading")}
      program={program}
      action={action}
      on={doc.enabled}
      blocked={blocked}
      onSubmit={() => void save().then(loadHistory)}
      fields={
        <>
          <div className="kv-widget-editor__row">
            <Check label={t("spinwheel.enabled")} checked={doc.enabled} onChange={(v) => setDoc({ ...doc, enabled: v })} />
            <Check
              label={t("spinwheel.sync")}
              checked={doc.syncWithNotifications}
              onChange={(v) => setDoc({ ...doc, syncWithNotifications: v })}
            />
            <RuleNumber
              label={t("spinwheel.hold")}
              rule={SPIN_WHEEL.settings.resultHoldSeconds}
              value={doc.resultHoldSeconds}
              onChange={(v) => setDoc({ ...doc, resultHoldSeconds: v })}
            />
          </div>
          <Choices
            kind="tiles"
            legend={t("spinwheel.template")}
            value={doc.appearance.template ?? "classic"}
            options={templateOptions}
            onChange={(v) => setAppearance("template", v)}
          />
          <fieldset className="kv-fieldset kv-widget-editor__row">
            <legend>{t("spinwheel.parts")}</legend>
            {APPEARANCE_PARTS.slice(1).map(([key, words]) => (
              <Select
                key={key}
                label={t(`spinwheel.${key}`)}
                value={doc.appearance[key] ?? words[0]}
                options={words.map((w) => ({ value: w, label: t(`spinwheel.${key}.${w}`) }))}
                onChange={(v) => setAppearance(key, v)}
              />
            ))}
          </fieldset>
          {doc.wheels.map((wheel, index) => (
            <SpinWheelFieldset
              key={wheel.id || `new-${index}`}
              wheel={wheel}
              index={index}
              busy={action.busy}
              onChange={(next) => setWheel(index, next)}
              onPreview={(id) => void preview(id)}
              onRemove={() => setDoc({ ...doc, wheels: doc.wheels.filter((_, j) => j !== index) })}
            />
          ))}
          <div className="kv-actions">
            <button
              type="button"
              className="kv-btn"
              disabled={doc.wheels.length >= SPIN_WHEEL.settings.wheels.max}
              onClick={() => setDoc({ ...doc, wheels: [...doc.wheels, newWheel(String((doc.wheels.length + 1) * 50000), t)] })}
            >
              {t("spinwheel.addWheel")}
            </button>
            <SaveButton action={action} label={t("spinwheel.save")} blocked={blocked} />
          </div>
        </>
      }
      samples={
        <WidgetSample testId="spinwheel-sample" note={t(first ? "spinwheel.sampleNote" : "spinwheel.sampleNoteDefault")}>
          <div className="kv-widget-sample__wheel">
            <WheelView
              items={sampleItems}
              merge={first?.mergeAdjacentSlots ?? false}
              appearance={doc.appearance}
              label={t("spinOverlay.wheel")}
            />
          </div>
        </WidgetSample>
      }
    >
      <SpinHistory history={history} />
    </FeatureEditor>
  );
}
