// Under the form: the pause before the next report, the last report's
// delivery, and why the last request failed.
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { type Said } from "../../../lib/routeFailure";
import { type SupportStatus } from "./support";

export function SupportStatusLines({
  pause,
  last,
  error,
}: {
  /** Seconds left before the next report may go. */
  pause: number;
  last: SupportStatus["lastReport"] | null;
  error: Said | null;
}) {
  const { t, language } = useI18n();
  return (
    <div className="kv-status" role="status">
      {pause > 0 && <p data-testid="support-pause">{t("support.pause", { seconds: pause })}</p>}
      {last && (
        <p data-testid="support-last" data-state={last.deliveryState}>
          {t("support.last", { state: t(`support.state.${last.deliveryState}` as MessageKey) })}
        </p>
      )}
      {error && (
        <p className="kv-status__error" data-testid="support-error">
          {error(language)}
        </p>
      )}
    </div>
  );
}
