import { useState } from "react";
import { useProgramDocument } from "../../documents";
import { Field } from "../../../components/form/Field";
import { useAction } from "../../hooks";
import { readVnd, VndField, vndOrTyped } from "../../VndField";
import { WidgetSample } from "../../WidgetSample";
import { GOALS } from "../../../generated/documentRules";
import { bounds } from "../../../lib/documentRules";
import {
  GOAL_ACCENTS,
  GOAL_ACCENT_NAMES,
  GOAL_BACKGROUNDS,
  GOAL_GRAYS,
  GOAL_GRAY_NAMES,
  GOAL_TEMPLATE_NAMES,
} from "../../../lib/goalDesigns";
import { useI18n } from "../../../lib/i18n";
import { formatVnd } from "../../../lib/money";
import { type GoalProgress, type GoalTheme } from "../../../lib/overlayFeatures";
import { GoalView, type GoalPart } from "../../../overlays/GoalsOverlay";
import { Choices, Check, OptionalColor, NumberField, FontField, ModeAndBackground } from "../../../components/form/featureControls";
import { useExplained, isGoal, FeatureEditor, FeatureLoading } from "./featureEditor";
import { api } from "../../../lib/endpoints";

function GoalThemeEditor({ theme, onChange }: { theme: GoalTheme; onChange: (theme: GoalTheme) => void }) {
  const { t } = useI18n();
  const set = (patch: Partial<GoalTheme>) => onChange({ ...theme, ...patch });
  const light = theme.mode === "light";
  const grays = GOAL_GRAYS[theme.gray as keyof typeof GOAL_GRAYS] ?? GOAL_GRAYS.mauve;
  const accent = GOAL_ACCENTS[theme.accent as keyof typeof GOAL_ACCENTS] ?? GOAL_ACCENTS.pink;
  return (
    <>
      <Choices
        kind="tiles"
        legend={t("goals.template")}
        value={theme.template}
        options={GOAL_TEMPLATE_NAMES.map((name) => ({
          value: name,
          label: t(`goals.template.${name}`),
          description: t(`goals.template.${name}.description`),
        }))}
        onChange={(v) => set({ template: v })}
      />
      <ModeAndBackground
        mode={theme.mode}
        background={theme.background}
        backgrounds={GOAL_BACKGROUNDS}
        onMode={(v) => set({ mode: v })}
        onBackground={(v) => set({ background: v })}
      />
      <Choices
        kind="chips"
        legend={t("goals.accent")}
        value={theme.accent}
        options={GOAL_ACCENT_NAMES.map((name) => ({ value: name, label: t(`goals.accent.${name}`), swatch: GOAL_ACCENTS[name].solid }))}
        onChange={(v) => set({ accent: v })}
      />
      <Choices
        kind="chips"
        legend={t("goals.gray")}
        value={theme.gray}
        options={GOAL_GRAY_NAMES.map((name) => ({
          value: name,
          label: t(`goals.gray.${name}`),
          swatch: (light ? GOAL_GRAYS[name].light : GOAL_GRAYS[name].dark).muted,
        }))}
        onChange={(v) => set({ gray: v })}
      />
      <div className="kv-widget-editor__row">
        <OptionalColor
          label={t("goals.accentColor")}
          value={theme.accentColor}
          fallback={accent.solid}
          onChange={(v) => set({ accentColor: v })}
        />
        <OptionalColor
          label={t("goals.grayColor")}
          value={theme.grayColor}
          fallback={(light ? grays.light : grays.dark).muted}
          onChange={(v) => set({ grayColor: v })}
        />
        <OptionalColor
          label={t("goals.backgroundColor")}
          value={theme.backgroundColor}
          fallback={(light ? grays.light : grays.dark).base}
          onChange={(v) => set({ backgroundColor: v })}
        />
      </div>
      <div className="kv-widget-editor__row">
        <Check label={t("widgets.showCard")} checked={theme.showCard} onChange={(v) => set({ showCard: v })} />
      </div>
      <div className="kv-widget-editor__row">
        <FontField
          label={t("widgets.font")}
          maxLength={GOALS.theme.fontFamily.max}
          value={theme.fontFamily}
          onChange={(v) => set({ fontFamily: v })}
        />
        <NumberField
          label={t("goals.primarySize")}
          {...bounds(GOALS.theme.primaryFontSizePx)}
          value={theme.primaryFontSizePx}
          onChange={(v) => set({ primaryFontSizePx: v })}
        />
        <NumberField
          label={t("goals.secondarySize")}
          {...bounds(GOALS.theme.secondaryFontSizePx)}
          value={theme.secondaryFontSizePx}
          onChange={(v) => set({ secondaryFontSizePx: v })}
        />
      </div>
    </>
  );
}

export function GoalsPanel() {
  const { t, language } = useI18n();
  const action = useAction();
  const explained = useExplained();
  const [part, setPart] = useState<GoalPart>("progress");
  const program = useProgramDocument<GoalProgress>(api.overlay.goals, "goals.updated", {
    accepts: isGoal,
    live: ["currentTotalVnd", "checkpointStates"],
  });
  const { draft: doc, setDraft: setDoc, loadError: error } = program;
  if (!doc) return <FeatureLoading id="goals" heading={t("goals.heading")} error={error} />;
  const reached = new Set(doc.checkpointStates.map((s) => s.checkpointId));
  const themeKey = part === "progress" ? "progressTheme" : "checkpointsTheme";
  const otherKey = part === "progress" ? "checkpointsTheme" : "progressTheme";
  const save = () =>
    action.run(async () => {
      const { currentTotalVnd: _total, checkpointStates: _states, ...settings } = doc;
      const body = {
        ...settings,
        totalGoalVnd: readVnd(doc.totalGoalVnd, "whole", t("goals.total"), t),
        checkpoints: doc.checkpoints.map((c, i) => ({
          ...c,
          amountVnd: readVnd(c.amountVnd, "whole", `${t("goals.checkpointNumber", { index: i + 1 })} – ${t("goals.checkpointAmount")}`, t),
        })),
      };
      if (!(await program.save(() => explained(api.overlay.putGoals(body))))) return;
      return t("common.saved");
    });
  return (
    <FeatureEditor
      id="goals"
      heading={t("goals.heading")}
      lead={<p data-testid="goal-current">{t("goals.current", { amount: formatVnd(doc.currentTotalVnd, language) })}</p>}
      program={program}
      action={action}
      on={doc.enabled}
      onSubmit={() => void save()}
      saveLabel={t("goals.save")}
      fields={
        <>
          <div className="kv-widget-editor__row">
            <Check label={t("goals.enabled")} checked={doc.enabled} onChange={(v) => setDoc({ ...doc, enabled: v })} />
            <VndField
              narrow
              label={t("goals.total")}
              required
              value={doc.totalGoalVnd}
              onChange={(text) => setDoc({ ...doc, totalGoalVnd: text })}
            />
            <NumberField
              label={t("goals.itemsPerPage")}
              {...bounds(GOALS.settings.itemsPerPage)}
              value={doc.itemsPerPage}
              onChange={(v) => setDoc({ ...doc, itemsPerPage: v })}
            />
            <NumberField
              label={t("goals.secondsPerPage")}
              {...bounds(GOALS.settings.secondsPerPage)}
              value={doc.secondsPerPage}
              onChange={(v) => setDoc({ ...doc, secondsPerPage: v })}
            />
          </div>
          <fieldset className="kv-fieldset">
            <legend>{t("goals.checkpoints")}</legend>
            {doc.checkpoints.map((c, i) => (
              <div key={c.id} className="kv-wheel__item" data-reached={reached.has(c.id)}>
                <VndField
                  narrow
                  label={t("goals.checkpointAmount")}
                  required
                  value={c.amountVnd}
                  onChange={(text) =>
                    setDoc({ ...doc, checkpoints: doc.checkpoints.map((x, j) => (j === i ? { ...x, amountVnd: text } : x)) })
                  }
                />
                <Field
                  label={t("goals.checkpointLabel")}
                  required
                  maxLength={GOALS.checkpoint.label.max}
                  value={c.label}
                  onChange={(e) =>
                    setDoc({ ...doc, checkpoints: doc.checkpoints.map((x, j) => (j === i ? { ...x, label: e.target.value } : x)) })
                  }
                />
                {reached.has(c.id) && <span className="kv-badge">{t("goals.reached")}</span>}
                <button
                  type="button"
                  className="kv-btn"
                  onClick={() => setDoc({ ...doc, checkpoints: doc.checkpoints.filter((_, j) => j !== i) })}
                >
                  {t("common.delete")}
                </button>
              </div>
            ))}
            <button
              type="button"
              className="kv-btn"
              disabled={doc.checkpoints.length >= GOALS.settings.checkpoints.max}
              onClick={() =>
                setDoc({
                  ...doc,
                  checkpoints: [
                    ...doc.checkpoints,
                    {
                      id: `cp-${Date.now().toString(36)}`,
                      amountVnd: "100000",
                      label: t("goals.newCheckpoint", { index: doc.checkpoints.length + 1 }),
                    },
                  ],
                })
              }
            >
              {t("goals.addCheckpoint")}
            </button>
          </fieldset>
          <fieldset className="kv-fieldset">
            <legend>{t("widgets.look")}</legend>
            <Choices
              kind="chips"
              legend={t("goals.part")}
              value={part}
              options={(["progress", "checkpoints"] as const).map((p) => ({ value: p, label: t(`goals.part.${p}`) }))}
              onChange={(v) => setPart(v === "checkpoints" ? "checkpoints" : "progress")}
            />
            <GoalThemeEditor theme={doc[themeKey]} onChange={(theme) => setDoc({ ...doc, [themeKey]: theme })} />
            <button type="button" className="kv-btn" onClick={() => setDoc({ ...doc, [otherKey]: { ...doc[themeKey] } })}>
              {t("goals.copyTheme")}
            </button>
          </fieldset>
        </>
      }
      samples={
        <WidgetSample testId="goal-sample">
          <GoalView
            goal={{
              ...doc,
              totalGoalVnd: vndOrTyped(doc.totalGoalVnd, t),
              checkpoints: doc.checkpoints.map((c) => ({ ...c, amountVnd: vndOrTyped(c.amountVnd, t) })),
            }}
            part={part}
          />
        </WidgetSample>
      }
    />
  );
}
