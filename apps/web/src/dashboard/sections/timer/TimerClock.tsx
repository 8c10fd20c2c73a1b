// The countdown as it runs, with its state.
import { formatCountdown } from "../../../lib/countdown";
import { useI18n } from "../../../lib/i18n";
import type { TimerState } from "../../../lib/types";
import { useCountdown } from "../../../lib/useCountdown";

export function TimerClock({ timer, clockOffsetMs }: { timer: TimerState | null; clockOffsetMs: number }) {
  const { t } = useI18n();
  const seconds = useCountdown(timer, clockOffsetMs);
  const mode = timer?.mode ?? "stopped";
  return (
    <div className="kv-clock" data-mode={mode}>
      <span className="kv-clock__value" data-testid="dashboard-timer-value" role="timer">
        {seconds === null ? "--:--:--" : formatCountdown(seconds, false)}
      </span>
      <span className={`kv-pill kv-pill--${mode}`} data-testid="dashboard-timer-mode">
        {t(`timer.mode.${mode}`)}
      </span>
    </div>
  );
}
