// Adds or takes time: typed, or one of the quick steps.
import { useId, useState } from "react";
import { parseDuration } from "../../../lib/countdown";
import { useI18n } from "../../../lib/i18n";

const QUICK_ADJUST = [60, 300, 600, -60];

/** `onAdjust` gets the seconds typed (null when they do not read as a duration). */
export function TimerAdjustForm({ busy, onAdjust }: { busy: boolean; onAdjust: (seconds: number | null) => void }) {
  const { t } = useI18n();
  const [adjustText, setAdjustText] = useState("");
  const ids = { adjust: useId() };
  return (
    <>
      <form
        noValidate
        className="kv-form kv-form--inline"
        onSubmit={(e) => {
          e.preventDefault();
          onAdjust(parseDuration(adjustText));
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
        <button type="submit" className="kv-btn" data-testid="timer-adjust" disabled={busy}>
          {t("timer.adjustButton")}
        </button>
        <small id={`${ids.adjust}-hint`} className="kv-hint">
          {t("timer.adjustHint")}
        </small>
      </form>
      <div className="kv-row">
        {QUICK_ADJUST.map((value) => (
          <button key={value} type="button" className="kv-btn kv-btn--ghost" disabled={busy} onClick={() => onAdjust(value)}>
            {t("timer.quick", { sign: value > 0 ? "+" : "−", minutes: Math.abs(value) / 60 })}
          </button>
        ))}
      </div>
    </>
  );
}
