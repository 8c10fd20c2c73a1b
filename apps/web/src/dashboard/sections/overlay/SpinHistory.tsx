// The last spins: when, who, how much, and the prize.
import { useI18n } from "../../../lib/i18n";
import { formatVnd } from "../../../lib/money";
import { type SpinHistoryEntry } from "../../../lib/overlayFeatures";

export function SpinHistory({ history }: { history: SpinHistoryEntry[] }) {
  const { t, language } = useI18n();
  return (
    <>
      <h3>{t("spinwheel.history")}</h3>
      {history.length === 0 ? (
        <p>{t("spinwheel.historyEmpty")}</p>
      ) : (
        <table className="kv-table" data-testid="spin-history">
          <thead>
            <tr>
              <th>{t("spinwheel.when")}</th>
              <th>{t("spinwheel.donor")}</th>
              <th>{t("spinwheel.amount")}</th>
              <th>{t("spinwheel.prize")}</th>
            </tr>
          </thead>
          <tbody>
            {history.map((h) => (
              <tr key={h.id}>
                <td>{new Date(h.createdAt).toLocaleString(language)}</td>
                <td>{h.donorName ?? t("events.anonymous")}</td>
                <td>{formatVnd(h.amountVnd, language)}</td>
                <td>{h.selectedItemLabel}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </>
  );
}
