import { useState } from "react";
import { NewerCopyNotice, useProgramDocument } from "../../documents";
import { Field } from "../../../components/form/Field";
import { ActionStatus, useAction } from "../../hooks";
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
import { useExplained, isGoal, Choices, Check, OptionalColor, NumberField, FontField, OffNote } from "./featureControls";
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
      <div className="kv-widget-editor__row">
        <Choices
          kind="chips"
          legend={t("widgets.mode")}
          value={theme.mode}
          options={["dark", "light"].map((m) => ({ value: m, label: t(`widgets.mode.${m}`) }))}
          onChange={(v) => set({ mode: v })}
        />
        <Choices
          kind="chips"
          legend={t("widgets.background")}
          value={theme.background}
          options={GOAL_BACKGROUNDS.map((b) => ({ value: b, label: t(`widgets.background.${b}`) }))}
          onChange={(v) => set({ background: v })}
        />
      </div>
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
  if (!doc)
    return (
      <section className="kv-card" id="goals">
        <h2>{t("goals.heading")}</h2>
        {error && <p className="kv-status__error">{error}</p>}
      </section>
    );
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
    <section className="kv-card kv-card--wide kv-overlay-feature" id="goals" aria-labelledby="kv-goals-heading">
      <h2 id="kv-goals-heading">{t("goals.heading")}</h2>
      <p data-testid="goal-current">{t("goals.current", { amount: formatVnd(doc.currentTotalVnd, language) })}</p>
      <NewerCopyNotice newer={program.newer && !action.busy} onTake={program.takeNewer} />
      <OffNote on={doc.enabled} />
      <form
        className="kv-form kv-widget-editor"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <div className="kv-widget-editor__main">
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
          <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
            {t("goals.save")}
          </button>
        </div>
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
      </form>
      <ActionStatus action={action} />
    </section>
  );
}
