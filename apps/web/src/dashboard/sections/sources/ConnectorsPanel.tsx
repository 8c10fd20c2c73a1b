import { useI18n } from "../../../lib/i18n";
import { formatTime } from "../../../lib/money";
import type { ConnectionRow } from "../../../lib/types";
import { TableHead } from "../../hooks";
import { connectionState, connectorErrorText, pageKindName, sourceName } from "../../../lib/words";

export function ConnectorsPanel({ connections, pages }: { connections: ConnectionRow[]; pages?: Record<string, number> }) {
  const { t, language } = useI18n();
  const pageEntries = Object.entries(pages ?? {}).filter(([, count]) => count > 0);
  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-connectors-heading">
      <h2 id="kv-connectors-heading">{t("connectors.heading")}</h2>
      {connections.length === 0 ? (
        <p className="kv-empty">{t("connectors.empty")}</p>
      ) : (
        <div className="kv-scroll">
          <table className="kv-table" data-testid="connections">
            <TableHead columns={["connectors.source", "connectors.status", "connectors.lastEvent", "connectors.lastError"]} />
            <tbody>
              {connections.map((row) => {
                const state = connectionState(t, row);
                return (
                  <tr key={row.source} data-source={row.source} data-status={row.status}>
                    <th scope="row">{sourceName(t, row.source)}</th>
                    <td>
                      <span className={`kv-pill kv-pill--tone-${state.tone}`}>{state.text}</span>
                    </td>
                    <td className="kv-nowrap">{formatTime(row.lastEventAt, language)}</td>
                    <td className={row.lastError ? "kv-error-text" : "kv-muted"}>{connectorErrorText(t, row.lastError) ?? "—"}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {pageEntries.length > 0 && (
        <p className="kv-muted">
          {t("connectors.pages")}: {pageEntries.map(([kind, count]) => `${pageKindName(t, kind)} × ${count}`).join(", ")}
        </p>
      )}
    </section>
  );
}
