// The last crash the program caught: when, in which version, what it said,
// and the offer to report or dismiss it.
import { useI18n } from "../../../lib/i18n";
import { formatTime } from "../../../lib/money";
import { type SupportStatus } from "./support";

type Crash = NonNullable<SupportStatus["pendingCrash"]>;

export function SupportCrashNotice({ crash, onReport, onDismiss }: { crash: Crash; onReport: () => void; onDismiss: () => void }) {
  const { t, language } = useI18n();
  return (
    <div className="kv-status kv-support-crash" role="alert" data-testid="support-crash">
      <p>
        <strong>{t("support.crash.heading")}</strong>
      </p>
      <p>{t("support.crash.when", { time: formatTime(crash.occurredAt, language), version: crash.version })}</p>
      <p className="kv-hint">{t("support.crash.detail", { message: crash.message })}</p>
      <div className="kv-actions">
        <button type="button" className="kv-btn kv-btn--primary" data-testid="support-crash-report" onClick={onReport}>
          {t("support.crash.report")}
        </button>
        <button type="button" className="kv-btn kv-btn--danger" data-testid="support-crash-dismiss" onClick={onDismiss}>
          {t("support.crash.dismiss")}
        </button>
      </div>
    </div>
  );
}
