import { useId, useState } from "react";
import { formatCountdown, parseDuration } from "../../../lib/countdown";
import { api, type TimerAction } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import type { TimerState } from "../../../lib/types";
import { useCountdown } from "../../../lib/useCountdown";
import { useConfirm } from "../../../components/ConfirmDialog";
import { reasonText } from "../../forms";
import { ActionStatus, useAction } from "../../hooks";

interface TimerPanelProps {
  timer: TimerState | null;
  clockOffsetMs: number;
  onTimer: (timer: TimerState) => void;
  /** A reset or an adjust writes a timer change the page lists. */
  onChanged?: () => void;
}

const QUICK_ADJUST = [60, 300, 600, -60];

export function TimerPanel({ timer, clockOffsetMs, onTimer, onChanged }: TimerPanelProps) {
  const { t } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const seconds = useCountdown(timer, clockOffsetMs);
  const [resetText, setResetText] = useState("");
  const [adjustText, setAdjustText] = useState("");
  const [reason, setReason] = useState("");
  const ids = { reset: useId(), adjust: useId(), reason: useId(), status: useId() };
  const mode = timer?.mode ?? "stopped";

  const send = (name: TimerAction, body?: { seconds?: number; reason?: string }) =>
    action.run(async () => {
      onTimer(await api.timer(name, body));
      if (name === "reset" || name === "adjust") onChanged?.();
      return t("timer.done");
    });

  const refuse = (message: string) => action.run(async () => Promise.reject(new Error(message)));

  // The reason goes as typed (the route counts its bytes, at most 500); blank means none.
  const checkedReason = (): string | undefined => reasonText(reason, t("timer.reason"), t);

  const submitReset = async () => {
    const value = parseDuration(resetText);
    if (value === null || value < 0) return refuse(t("timer.durationInvalid"));
    let why: string | undefined;
    try {
      why = checkedReason();
    } catch (e) {
      return refuse((e as Error).message);
    }
    const yes = await confirm({
      message: t("dash.confirm.reset", { time: formatCountdown(value, false) }),
      confirmLabel: t("timer.resetButton"),
    });
    if (!yes) return false;
    return send("reset", { seconds: value, reason: why });
  };

  const submitAdjust = (value: number | null) => {
    if (value === null) return refuse(t("timer.durationInvalid"));
    if (value === 0) return refuse(t("timer.adjustZero"));
    let why: string | undefined;
    try {
      why = checkedReason();
    } catch (e) {
      return refuse((e as Error).message);
    }
    return send("adjust", { seconds: value, reason: why });
  };

  return (
    <section className="kv-card kv-card--timer" aria-labelledby="kv-timer-heading">
      <h2 id="kv-timer-heading">{t("timer.heading")}</h2>
      <div className="kv-clock" data-mode={mode}>
        <span className="kv-clock__value" data-testid="dashboard-timer-value" role="timer">
          {seconds === null ? "--:--:--" : formatCountdown(seconds, false)}
        </span>
        <span className={`kv-pill kv-pill--${mode}`} data-testid="dashboard-timer-mode">
          {t(`timer.mode.${mode}`)}
        </span>
      </div>

      <div className="kv-row" role="group" aria-label={t("timer.heading")}>
        <button
          type="button"
          className="kv-btn kv-btn--primary"
          data-testid="timer-start"
          disabled={action.busy || mode === "running"}
          onClick={() => void send("start")}
        >
          {t("timer.start")}
        </button>
        <button
          type="button"
          className="kv-btn"
          data-testid="timer-pause"
          disabled={action.busy || mode !== "running"}
          onClick={() => void send("pause")}
        >
          {t("timer.pause")}
        </button>
        <button
          type="button"
          className="kv-btn"
          data-testid="timer-resume"
          disabled={action.busy || mode !== "paused"}
          onClick={() => void send("resume")}
        >
          {t("timer.resume")}
        </button>
      </div>

      <form
        className="kv-form kv-form--inline"
        onSubmit={(e) => {
          e.preventDefault();
          void submitReset();
        }}
      >
        <label htmlFor={ids.reset}>{t("timer.setTime")}</label>
        <input
          id={ids.reset}
          data-testid="timer-reset-input"
          inputMode="numeric"
          placeholder="2:00:00"
          value={resetText}
          onChange={(e) => setResetText(e.target.value)}
          aria-describedby={`${ids.reset}-hint`}
        />
        <button type="submit" className="kv-btn" data-testid="timer-reset" disabled={action.busy}>
          {t("timer.resetButton")}
        </button>
        <small id={`${ids.reset}-hint`} className="kv-hint">
          {t("timer.setTimeHint")}
        </small>
      </form>

      <form
        className="kv-form kv-form--inline"
        onSubmit={(e) => {
          e.preventDefault();
          void submitAdjust(parseDuration(adjustText));
        }}
      >
        <label htmlFor={ids.adjust}>{t("timer.adjust")}</label>
        <input
          id={ids.adjust}
          data-testid="timer-adjust-input"
          placeholder="+5:00"
          value={adjustText}
          onChange={(e) => setAdjustText(e.target.value)}
          aria-describedby={`${ids.adjust}-hint`}
        />
        <button type="submit" className="kv-btn" data-testid="timer-adjust" disabled={action.busy}>
          {t("timer.adjustButton")}
        </button>
        <small id={`${ids.adjust}-hint`} className="kv-hint">
          {t("timer.adjustHint")}
        </small>
      </form>
      <div className="kv-row">
        {QUICK_ADJUST.map((value) => (
          <button
            key={value}
            type="button"
            className="kv-btn kv-btn--ghost"
            disabled={action.busy}
            onClick={() => void submitAdjust(value)}
          >
            {t("timer.quick", { sign: value > 0 ? "+" : "−", minutes: Math.abs(value) / 60 })}
          </button>
        ))}
      </div>
      <div className="kv-field">
        <label htmlFor={ids.reason}>{t("timer.reason")}</label>
        <input id={ids.reason} maxLength={500} value={reason} onChange={(e) => setReason(e.target.value)} />
        <small className="kv-hint">{t("timer.reasonHint")}</small>
      </div>
      <ActionStatus action={action} id={ids.status} />
    </section>
  );
}
