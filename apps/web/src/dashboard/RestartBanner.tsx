import { useState } from "react";
import { formatCountdown } from "../lib/countdown";
import { api } from "../lib/endpoints";
import { useI18n } from "../lib/i18n";
import { formatTime } from "../lib/money";
import type { StateDocument, TimerState } from "../lib/types";
import { ActionStatus, useAction } from "./hooks";
import { pausedAtLastRun, runStartedAt } from "./restart";

export function RestartBanner({
  state,
  timer,
  onTimer,
}: {
  state: StateDocument | null;
  timer: TimerState | null;
  onTimer: (t: TimerState) => void;
}) {
  const { t, language } = useI18n();
  const action = useAction();
  const [later, setLater] = useState<number | null>(null);
  if (!timer || !pausedAtLastRun(timer, runStartedAt(state?.alertRuntime))) return null;
  // "Later" hides the notice for this pause only; a new pause of a new run shows it again.
  if (later === timer.version) return null;
  return (
    <div className="kv-banner" role="status" data-testid="restart-banner">
      <div className="kv-banner__text">
        <strong>{t("dash.restart.title")}</strong>
        <span>
          {t("dash.restart.body", {
            time: formatTime(timer.updatedAt, language),
            remaining: formatCountdown(timer.remainingSeconds, false),
          })}
        </span>
      </div>
      <div className="kv-row">
        <button
          type="button"
          className="kv-btn kv-btn--primary"
          data-testid="restart-resume"
          disabled={action.busy}
          onClick={() =>
            void action.run(async () => {
              onTimer(await api.timer("resume"));
            })
          }
        >
          {t("dash.restart.resume")}
        </button>
        <button type="button" className="kv-btn kv-btn--ghost" onClick={() => setLater(timer.version)}>
          {t("dash.restart.later")}
        </button>
      </div>
      <ActionStatus action={action} />
    </div>
  );
}
