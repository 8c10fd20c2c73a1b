import { useState } from "react";
import { useI18n } from "../lib/i18n";
import { formatTime } from "../lib/money";
import type { ConnectionRow } from "../lib/types";
import { TableHead } from "./hooks";

export function ConnectorsPanel({ connections, pages }: { connections: ConnectionRow[]; pages?: Record<string, number> }) {
  const { t, language } = useI18n();
  const pageEntries = Object.entries(pages ?? {});
  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-connectors-heading">
      <h2 id="kv-connectors-heading">{t("connectors.heading")}</h2>
      {connections.length === 0 ? (
        <p className="kv-empty">{t("connectors.empty")}</p>
      ) : (
        <div className="kv-scroll">
          <table className="kv-table" data-testid="connections">
            <TableHead
              columns={["connectors.source", "connectors.status", "connectors.transport", "connectors.lastEvent", "connectors.lastError"]}
            />
            <tbody>
              {connections.map((row) => (
                <tr key={row.source}>
                  <th scope="row">{row.source}</th>
                  <td>
                    <span className={`kv-pill kv-pill--conn-${row.status}`}>{row.status}</span>
                  </td>
                  <td>{row.transport ?? "—"}</td>
                  <td className="kv-nowrap">{formatTime(row.lastEventAt, language)}</td>
                  <td className="kv-error-text">{row.lastError ?? "—"}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {pageEntries.length > 0 && (
        <p className="kv-muted">
          {t("connectors.pages")}: {pageEntries.map(([kind, count]) => `${kind} × ${count}`).join(", ")}
        </p>
      )}
    </section>
  );
}

const OVERLAYS = [
  { path: "/overlay/timer", label: "overlays.timer" },
  { path: "/overlay/obs", label: "overlays.obs" },
] as const;

/**
 * `origin` is the dashboard origin the program recorded; its sockets accept
 * only that origin, so the links use it even when this page was opened under
 * another local name.
 */
export function OverlayLinksPanel({ origin }: { origin?: string | null }) {
  const { t } = useI18n();
  const [copied, setCopied] = useState<string | null>(null);

  const copy = async (url: string, input: HTMLInputElement | null) => {
    try {
      await navigator.clipboard.writeText(url);
    } catch {
      // Clipboard access can be refused; selecting the text lets the streamer copy by hand.
      input?.select();
      document.execCommand?.("copy");
    }
    setCopied(url);
    setTimeout(() => setCopied((current) => (current === url ? null : current)), 2000);
  };

  return (
    <section className="kv-card" aria-labelledby="kv-overlays-heading">
      <h2 id="kv-overlays-heading">{t("overlays.heading")}</h2>
      <p className="kv-muted">{t("overlays.hint")}</p>
      {OVERLAYS.map((overlay) => {
        const url = `${origin || location.origin}${overlay.path}`;
        const inputId = `kv-overlay-${overlay.path.replace(/\W/g, "-")}`;
        return (
          <div className="kv-field" key={overlay.path}>
            <label htmlFor={inputId}>{t(overlay.label)}</label>
            <div className="kv-row">
              <input id={inputId} readOnly value={url} onFocus={(e) => e.currentTarget.select()} />
              <button
                type="button"
                className="kv-btn"
                onClick={(e) => void copy(url, e.currentTarget.parentElement?.querySelector("input") ?? null)}
              >
                {copied === url ? t("common.copied") : t("common.copy")}
              </button>
              <a className="kv-btn kv-btn--ghost" href={overlay.path} target="_blank" rel="noreferrer">
                ↗<span className="kv-sr">{t(overlay.label)}</span>
              </a>
            </div>
          </div>
        );
      })}
    </section>
  );
}
