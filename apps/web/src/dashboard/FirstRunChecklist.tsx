import { useEffect, useState } from "react";
import { useI18n } from "../lib/i18n";
import { groupDecimalText } from "../lib/money";
import type { StateDocument } from "../lib/types";
import {
  firstRunSteps,
  isStarterRule,
  learnFirstRun,
  loadFirstRunMemory,
  saveFirstRunMemory,
  showFirstRun,
  type FirstRunMemory,
} from "./firstRun";
import { hrefOf } from "./sections";

export function FirstRunChecklist({ state }: { state: StateDocument }) {
  const { t, language } = useI18n();
  const [memory, setMemory] = useState<FirstRunMemory>(loadFirstRunMemory);
  const steps = firstRunSteps(state, memory);
  const remember = (next: FirstRunMemory) => {
    saveFirstRunMemory(next);
    setMemory(next);
  };
  useEffect(() => setMemory(learnFirstRun(state)), [state]);
  if (!showFirstRun(steps, memory)) return null;
  return (
    <section className="kv-card kv-card--wide kv-firstrun" aria-labelledby="kv-firstrun-heading" data-testid="first-run">
      <div className="kv-firstrun__head">
        <h2 id="kv-firstrun-heading">{t("dash.firstRun.heading")}</h2>
        <button type="button" className="kv-btn kv-btn--ghost kv-btn--small" onClick={() => remember({ ...memory, hidden: true })}>
          {t("dash.firstRun.hide")}
        </button>
      </div>
      <p className="kv-muted">{t("dash.firstRun.intro")}</p>
      <ol className="kv-firstrun__steps">
        {steps.map((step) => (
          <li
            key={step.id}
            className={step.done ? "kv-firstrun__step is-done" : "kv-firstrun__step"}
            data-step={step.id}
            data-done={step.done}
          >
            <span className="kv-firstrun__mark" aria-hidden="true">
              {step.done ? "✓" : ""}
            </span>
            <span className="kv-sr">{t(step.done ? "dash.firstRun.done" : "dash.firstRun.todo")}</span>
            <span className="kv-firstrun__text">
              {t(`dash.firstRun.${step.id}`)}
              {step.id === "rules" && state.rule && (
                <small className="kv-muted">
                  {" "}
                  {t("dash.firstRun.rulesNow", {
                    vnd: groupDecimalText(state.rule.vndPerUnit, language),
                    seconds: state.rule.secondsPerUnit,
                  })}
                </small>
              )}
              {step.id === "alerts" && !step.done && <small className="kv-firstrun__warn"> {t("dash.firstRun.alertsOff")}</small>}
            </span>
            <span className="kv-firstrun__actions">
              {step.id === "rules" && !step.done && isStarterRule(state) && (
                <button
                  type="button"
                  className="kv-btn kv-btn--small"
                  onClick={() => remember({ ...memory, done: [...memory.done, "rules"] })}
                >
                  {t("dash.firstRun.keepRule")}
                </button>
              )}
              <a className="kv-btn kv-btn--small" href={hrefOf(step.section, step.anchor)}>
                {t("dash.firstRun.go")}
              </a>
            </span>
          </li>
        ))}
      </ol>
    </section>
  );
}
