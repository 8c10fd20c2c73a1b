import { useI18n } from "../../../lib/i18n";
import { formatVnd } from "../../../lib/money";
import type { Totals } from "../../../lib/types";
import { sourceName } from "../../../lib/words";

export function TotalsPanel({ totals }: { totals?: Totals }) {
  const { t, language } = useI18n();
  const sources = Object.entries(totals?.bySource ?? {});
  return (
    <section className="kv-card" aria-labelledby="kv-totals-heading">
      <h2 id="kv-totals-heading">{t("totals.heading")}</h2>
      <p className="kv-total">
        <span className="kv-total__label">{t("totals.total")}</span>
        <span className="kv-total__value" data-testid="totals-vnd">
          {formatVnd(totals?.totalVnd ?? "0", language)}
        </span>
      </p>
      {sources.length > 0 && (
        <table className="kv-table">
          <caption>{t("totals.bySource")}</caption>
          <tbody>
            {sources.map(([source, amount]) => (
              <tr key={source}>
                <th scope="row">{sourceName(t, source)}</th>
                <td className="kv-num">{formatVnd(amount, language)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
