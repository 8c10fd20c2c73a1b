// Configuration backup: export a password-sealed package, preview a package
// from another PC, confirm the restore (the program restarts to commit it)
// or cancel it, and the outcome after the restart.
import { useCallback, useState } from "react";
import { usePolledDocument } from "../../../lib/followedDocument";
import { api } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { type Said } from "../../../lib/routeFailure";
import { ConfigurationExport } from "./ConfigurationExport";
import { ConfigurationRestore } from "./ConfigurationRestore";
import { lastRestoreWords, restoreFinished, type RestoreStatus } from "./configuration";
import "./updates.css";

export function ConfigurationPanel() {
  const { t, language } = useI18n();
  const [status, setStatus] = useState<RestoreStatus | null>(null);
  const [restarting, setRestarting] = useState<string | null>(null);
  const [error, setError] = useState<Said | null>(null);
  const [busy, setBusy] = useState(false);
  const report = useCallback((said: Said | null) => setError(() => said), []);
  // Read at once, and every second while the program restarts to commit a
  // restore, until the status names that restore as finished.
  const take = useCallback((next: RestoreStatus) => {
    setStatus(next);
    setRestarting((id) => (id !== null && restoreFinished(next, id) ? null : id));
  }, []);
  usePolledDocument(api.system.restoreStatus<RestoreStatus>, take, restarting !== null ? 1000 : null);
  const watchRestart = (id: string) => setRestarting(id);

  const last = status?.lastRestore ?? null;
  return (
    <section className="kv-card" aria-labelledby="kv-configuration-heading" data-testid="configuration-panel">
      <h2 id="kv-configuration-heading">{t("configuration.heading")}</h2>
      <p className="kv-hint">{t("configuration.hint")}</p>
      {last && !restarting && (
        <p
          className={last.success ? "kv-status" : "kv-status kv-status__error"}
          data-testid="configuration-last"
          data-success={String(last.success)}
        >
          {/* The outcome's sentence follows from how it ended; its message is not read. */}
          {t(lastRestoreWords(last), { message: t("configuration.notRestored") })}
        </p>
      )}
      {status?.pending && !restarting && <p className="kv-status">{t("configuration.pending")}</p>}
      {restarting && (
        <p className="kv-status" role="status" data-testid="configuration-restarting">
          {t("configuration.restarting")}
        </p>
      )}

      <ConfigurationExport busy={busy} onBusy={setBusy} onError={report} />
      <ConfigurationRestore busy={busy} onBusy={setBusy} onError={report} onConfirmed={watchRestart} />
      {error && (
        <p className="kv-status kv-status__error kv-configuration__paths" role="alert" data-testid="configuration-error">
          {error(language)}
        </p>
      )}
    </section>
  );
}
