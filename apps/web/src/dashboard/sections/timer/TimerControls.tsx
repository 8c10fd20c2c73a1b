// Start, pause and resume, each usable only in the state it changes.
import { type TimerAction } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import type { TimerState } from "../../../lib/types";

export function TimerControls({ mode, busy, onSend }: { mode: TimerState["mode"]; busy: boolean; onSend: (name: TimerAction) => void }) {
  const { t } = useI18n();
  return (
    <div className="kv-row" role="group" aria-label={t("timer.heading")}>
      <button
        type="button"
        className="kv-btn kv-btn--primary"
        data-testid="timer-start"
        disabled={busy || mode === "running"}
        onClick={() => onSend("start")}
      >
        {t("timer.start")}
      </button>
      <button
        type="button"
        className="kv-btn"
        data-testid="timer-pause"
        disabled={busy || mode !== "running"}
        onClick={() => onSend("pause")}
      >
        {t("timer.pause")}
      </button>
      <button
        type="button"
        className="kv-btn"
        data-testid="timer-resume"
        disabled={busy || mode !== "paused"}
        onClick={() => onSend("resume")}
      >
        {t("timer.resume")}
      </button>
    </div>
  );
}
