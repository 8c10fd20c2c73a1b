// Sets the countdown to a time typed as the streamer writes it.
import { useId, useState } from "react";
import { useI18n } from "../../../lib/i18n";

export function TimerResetForm({ busy, onReset }: { busy: boolean; onReset: (text: string) => void }) {
  const { t } = useI18n();
  const [resetText, setResetText] = useState("");
  const ids = { reset: useId() };
  return (
    <form
      noValidate
      className="kv-form kv-form--inline"
      onSubmit={(e) => {
        e.preventDefault();
        onReset(resetText);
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
      <button type="submit" className="kv-btn" data-testid="timer-reset" disabled={busy}>
        {t("timer.resetButton")}
      </button>
      <small id={`${ids.reset}-hint`} className="kv-hint">
        {t("timer.setTimeHint")}
      </small>
    </form>
  );
}
