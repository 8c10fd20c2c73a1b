import type { CSSProperties } from "react";
import { formatCountdown, formatSignedDuration } from "../lib/countdown";
import { useI18n } from "../lib/i18n";
import type { TimerAppearance, TimerMode } from "../lib/types";
import "./TimerDisplay.css";

export interface TimerDisplayProps {
  seconds: number | null;
  mode: TimerMode | null;
  appearance: TimerAppearance;
  /** Seconds of the latest processed donation, shown briefly beside the time. */
  popupSeconds?: number | null;
  popupKey?: number;
}

function fontStack(family: string): string {
  const safe = family.replace(/["\\]/g, "");
  return `"${safe}", ui-monospace, "DejaVu Sans Mono", monospace`;
}

export function TimerDisplay({ seconds, mode, appearance, popupSeconds, popupKey }: TimerDisplayProps) {
  const { t } = useI18n();
  const timeStyle: CSSProperties = {
    fontFamily: fontStack(appearance.fontFamily),
    color: appearance.color,
    fontSize: `${appearance.fontSizePx}px`,
    fontWeight: appearance.bold ? 700 : 400,
    fontStyle: appearance.italic ? "italic" : "normal",
    textDecoration: appearance.underline ? "underline" : "none",
  };
  const titleStyle: CSSProperties = {
    fontFamily: fontStack(appearance.overlayTitleFontFamily),
    color: appearance.overlayTitleColor,
    fontSize: `${appearance.overlayTitleFontSizePx}px`,
  };
  const shownMode: TimerMode = mode ?? "stopped";
  const text = seconds === null ? "--:--:--" : formatCountdown(seconds, appearance.showDays, t("timer.dayUnit"));

  return (
    <div className={`kv-timer kv-timer--${shownMode}`} data-mode={shownMode}>
      {appearance.showOverlayTitle && appearance.overlayTitle !== "" && (
        <div className="kv-timer__title" style={titleStyle}>
          {appearance.overlayTitle}
        </div>
      )}
      <div className="kv-timer__row">
        <span className="kv-timer__time" style={timeStyle} data-testid="timer-value" role="timer" aria-live="off">
          {text}
        </span>
        {appearance.showDonationPopup && popupSeconds ? (
          <span key={popupKey} className="kv-timer__popup" style={{ color: appearance.overlayTitleColor }}>
            {formatSignedDuration(popupSeconds)}
          </span>
        ) : null}
      </div>
      {appearance.showStatusIndicator && (
        <div className="kv-timer__status" data-testid="timer-status">
          <span className="kv-timer__dot" aria-hidden="true" />
          {t(`timer.mode.${shownMode}`)}
        </div>
      )}
    </div>
  );
}
