import { useI18n } from "../lib/i18n";
import { groupDecimalText } from "../lib/money";
import type { StateDocument } from "../lib/types";
import { firstRunSteps, showFirstRun } from "./firstRun";
import { hrefOf } from "./sections";

export function FirstRunChecklist({ state }: { state: StateDocument }) {
  const { t, language } = useI18n();
  if (!showFirstRun(state)) return null;
  const steps = firstRunSteps(state);
  return (
    <section className="kv-card kv-card--wide kv-firstrun" aria-labelledby="kv-firstrun-heading" data-testid="first-run">
      <h2 id="kv-firstrun-heading">{t("dash.firstRun.heading")}</h2>
      <p className="kv-muted">{t("dash.firstRun.intro")}</p>
      <ol className="kv-firstrun__steps">
        {steps.map((step) => (
          <li key={step.id} className={step.done ? "kv-firstrun__step is-done" : "kv-firstrun__step"} data-step={step.id} data-done={step.done}>
            <span className="kv-firstrun__mark" aria-hidden="true">
              {step.done ? "✓" : ""}
            </span>
            <span className="kv-sr">{t(step.done ? "dash.firstRun.done" : "dash.firstRun.todo")}</span>
            <span className="kv-firstrun__text">
              {t(`dash.firstRun.${step.id}`)}
              {step.id === "rules" && state.rule && (
                <small className="kv-muted">
                  {" "}
                  {t("dash.firstRun.rulesNow", { vnd: groupDecimalText(state.rule.vndPerUnit, language), seconds: state.rule.secondsPerUnit })}
                </small>
              )}
            </span>
            <a className="kv-btn kv-btn--small" href={hrefOf(step.section, step.anchor)}>
              {t("dash.firstRun.go")}
            </a>
          </li>
        ))}
      </ol>
    </section>
  );
}
