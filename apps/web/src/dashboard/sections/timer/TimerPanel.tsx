// The timer card: the running countdown, start/pause/resume, setting the
// time, adding or taking time, and the reason written with a change.
import { useId, useState } from "react";
import { formatCountdown, parseDuration } from "../../../lib/countdown";
import { api, type TimerAction } from "../../../lib/endpoints";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { refusal, saying } from "../../../lib/routeFailure";
import type { TimerState } from "../../../lib/types";
import { useConfirm } from "../../../components/ConfirmDialog";
import { problemOf } from "../../checks";
import { Checked } from "../../CheckedField";
import { reasonText } from "../../forms";
import { ActionStatus, useAction } from "../../hooks";
import { TimerAdjustForm } from "./TimerAdjustForm";
import { TimerClock } from "./TimerClock";
import { TimerControls } from "./TimerControls";
import { TimerResetForm } from "./TimerResetForm";

interface TimerPanelProps {
  timer: TimerState | null;
  clockOffsetMs: number;
  onTimer: (timer: TimerState) => void;
  /** A reset or an adjust writes a timer change the page lists. */
  onChanged?: () => void;
}

export function TimerPanel({ timer, clockOffsetMs, onTimer, onChanged }: TimerPanelProps) {
  const { t } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const [reason, setReason] = useState("");
  const ids = { status: useId() };
  const mode = timer?.mode ?? "stopped";

  const send = (name: TimerAction, body?: { seconds?: number; reason?: string }) =>
    action.run(async () => {
      onTimer(await api.timer(name, body));
      if (name === "reset" || name === "adjust") onChanged?.();
      return saying("timer.done");
    });

  const refuse = (key: MessageKey) => action.run(async () => Promise.reject(refusal(key)));

  // The reason goes as typed (the route counts its bytes); blank means none.
  // A reason too long says so beside its box, and nothing is sent meanwhile.
  const reasonProblem = problemOf(() => reasonText(reason, t("timer.reason"), t));
  const checkedReason = (): string | undefined => reasonText(reason, t("timer.reason"), t);

  const submitReset = async (resetText: string) => {
    const value = parseDuration(resetText);
    if (value === null || value < 0) return refuse("timer.durationInvalid");
    if (reasonProblem !== null) return false;
    const why = checkedReason();
    const yes = await confirm({
      message: t("dash.confirm.reset", { time: formatCountdown(value, false) }),
      confirmLabel: t("timer.resetButton"),
    });
    if (!yes) return false;
    return send("reset", { seconds: value, reason: why });
  };

  const submitAdjust = (value: number | null) => {
    if (value === null) return refuse("timer.durationInvalid");
    if (value === 0) return refuse("timer.adjustZero");
    if (reasonProblem !== null) return false;
    return send("adjust", { seconds: value, reason: checkedReason() });
  };

  return (
    <section className="kv-card kv-card--timer" aria-labelledby="kv-timer-heading">
      <h2 id="kv-timer-heading">{t("timer.heading")}</h2>
      <TimerClock timer={timer} clockOffsetMs={clockOffsetMs} />

      <TimerControls mode={mode} busy={action.busy} onSend={(name) => void send(name)} />

      <TimerResetForm busy={action.busy} onReset={(text) => void submitReset(text)} />

      <TimerAdjustForm busy={action.busy} onAdjust={(value) => void submitAdjust(value)} />
      <Checked label={t("timer.reason")} problem={reasonProblem} note={<small className="kv-hint">{t("timer.reasonHint")}</small>}>
        {(box) => <input {...box} value={reason} onChange={(e) => setReason(e.target.value)} />}
      </Checked>
      <ActionStatus action={action} id={ids.status} />
    </section>
  );
}
