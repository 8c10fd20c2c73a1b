import { TimerDisplay } from "../components/TimerDisplay";
import { useI18n } from "../lib/i18n";
import { useCountdown } from "../lib/useCountdown";
import { useTimerFeed } from "../lib/useTimerFeed";
import type { UiLanguage } from "../lib/types";
import "./overlay.css";

export interface OverlayProps {
  page: string;
  onLanguage: (language: UiLanguage) => void;
}

export function TimerLayer({ page, onLanguage }: OverlayProps) {
  const { t } = useI18n();
  const feed = useTimerFeed(page, onLanguage);
  const seconds = useCountdown(feed.timer, feed.clockOffsetMs);
  return (
    <div className="kv-overlay__layer" data-socket={feed.status}>
      <TimerDisplay
        seconds={seconds}
        mode={feed.timer?.mode ?? null}
        appearance={feed.appearance}
        popupSeconds={feed.popupSeconds}
        popupKey={feed.popupKey}
      />
      {feed.timer === null && feed.status !== "live" && <div className="kv-overlay__waiting">{t("overlay.waiting")}</div>}
    </div>
  );
}

export default function TimerOverlay(props: OverlayProps) {
  return (
    <main className="kv-overlay" aria-label="Timer overlay">
      <TimerLayer {...props} />
    </main>
  );
}
