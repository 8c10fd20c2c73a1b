// The goal's editor: its switch, total and paging, its checkpoints, and the
// look of its two parts, with the sample of the part chosen.
import { saying } from "../../../lib/routeFailure";
import { useState } from "react";
import { useProgramDocument } from "../../documents";
import { useAction } from "../../hooks";
import { readWorded } from "../../forms";
import { readVnd, VndField, vndOrTyped } from "../../VndField";
import { WidgetSample } from "../../WidgetSample";
import { GOALS } from "../../../generated/documentRules";
import { keptNumbers, numberProblems } from "../../../lib/documentRules";
import { useI18n } from "../../../lib/i18n";
import { formatVnd } from "../../../lib/money";
import { type GoalProgress } from "../../../lib/overlayFeatures";
import { GoalView, type GoalPart } from "../../../overlays/GoalsOverlay";
import { Choices, Check } from "../../../components/form/featureControls";
import { RuleNumber } from "../../../components/form/NumberBox";
import { GoalCheckpointsFieldset } from "./GoalCheckpointsFieldset";
import { GoalThemeEditor } from "./GoalThemeEditor";
import { isGoal, FeatureEditor, FeatureLoading } from "./featureEditor";
import { numbersBlock } from "../../SaveButton";
import { api } from "../../../lib/endpoints";

export function GoalsPanel() {
  const { t, language } = useI18n();
  const action = useAction();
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
  // The part not shown has its boxes out of sight: the greyed save names it.
  const otherPart = part === "progress" ? "checkpoints" : "progress";
  const blocked =
    numbersBlock(t, [
      [GOALS.settings, doc],
      [GOALS.theme, doc[themeKey]],
    ]) ?? (numberProblems(GOALS.theme, doc[otherKey]).length > 0 ? t("goals.blockedPart", { part: t(`goals.part.${otherPart}`) }) : null);
  // The sample draws the saved value of a box being typed in.
  const saved = program.current ?? doc;
  const save = () =>
    action.run(async () => {
      const { currentTotalVnd: _total, checkpointStates: _states, ...settings } = doc;
      const body = readWorded(
        (t) => ({
          ...settings,
          totalGoalVnd: readVnd(doc.totalGoalVnd, "whole", t("goals.total"), t),
          checkpoints: doc.checkpoints.map((c, i) => ({
            ...c,
            amountVnd: readVnd(
              c.amountVnd,
              "whole",
              `${t("goals.checkpointNumber", { index: i + 1 })} – ${t("goals.checkpointAmount")}`,
              t,
            ),
          })),
        }),
        t,
      );
      if (!(await program.save(() => api.overlay.putGoals(body)))) return;
      return saying("common.saved");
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
      blocked={blocked}
      fields={
        <>
          <div className="kv-widget-editor__row">
            <Check label={t("goals.enabled")} checked={doc.enabled} onChange={(v) => setDoc({ ...doc, enabled: v })} />
            <VndField
              narrow
              label={t("goals.total")}
              value={doc.totalGoalVnd}
              onChange={(text) => setDoc({ ...doc, totalGoalVnd: text })}
            />
            <RuleNumber
              label={t("goals.itemsPerPage")}
              rule={GOALS.settings.itemsPerPage}
              value={doc.itemsPerPage}
              onChange={(v) => setDoc({ ...doc, itemsPerPage: v })}
            />
            <RuleNumber
              label={t("goals.secondsPerPage")}
              rule={GOALS.settings.secondsPerPage}
              value={doc.secondsPerPage}
              onChange={(v) => setDoc({ ...doc, secondsPerPage: v })}
            />
          </div>
          <GoalCheckpointsFieldset
            checkpoints={doc.checkpoints}
            reached={reached}
            onChange={(checkpoints) => setDoc({ ...doc, checkpoints })}
          />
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
              ...keptNumbers(GOALS.settings, doc, saved),
              progressTheme: keptNumbers(GOALS.theme, doc.progressTheme, saved.progressTheme),
              checkpointsTheme: keptNumbers(GOALS.theme, doc.checkpointsTheme, saved.checkpointsTheme),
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
