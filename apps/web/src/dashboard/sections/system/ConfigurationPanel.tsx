// Configuration backup: export a password-sealed package, preview a package
// from another PC, confirm the restore (the program restarts to commit it)
// or cancel it, and the outcome after the restart.
import { useCallback, useEffect, useRef, useState } from "react";
import { apiErrorFrom, loadAdminToken, networkError } from "../../../lib/api";
import { useI18n } from "../../../lib/i18n";
import { formatTime } from "../../../lib/money";
import { programText, saying, sayingFailure, type Said } from "../../../lib/routeFailure";
import {
  attachmentName,
  formatBytes,
  passwordLongEnough,
  restoreFinished,
  WAITING_KEY,
  type PackageSummary,
  type RestoreStatus,
} from "./configuration";
import { api } from "../../../lib/endpoints";
import "./updates.css";

function authHeaders(): Record<string, string> {
  const token = loadAdminToken();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

function storedWaitingId(): string | null {
  try {
    return localStorage.getItem(WAITING_KEY);
  } catch {
    return null;
  }
}

function storeWaitingId(id: string | null) {
  try {
    if (id) localStorage.setItem(WAITING_KEY, id);
    else localStorage.removeItem(WAITING_KEY);
  } catch {
    // Without storage the program's own ten-minute expiry still applies.
  }
}

export function ConfigurationPanel() {
  const { t, language } = useI18n();
  const [exportPassword, setExportPassword] = useState("");
  const [exportedName, setExportedName] = useState<string | null>(null);
  const [file, setFile] = useState<File | null>(null);
  const [importPassword, setImportPassword] = useState("");
  const [summary, setSummary] = useState<PackageSummary | null>(null);
  const [status, setStatus] = useState<RestoreStatus | null>(null);
  const [restarting, setRestarting] = useState<string | null>(null);
  const [liveBusy, setLiveBusy] = useState(false);
  const [error, setError] = useState<Said | null>(null);
  const [busy, setBusy] = useState(false);
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);

  const loadStatus = useCallback(async () => {
    try {
      const next = await api.system.restoreStatus<RestoreStatus>();
      setStatus(next);
      return next;
    } catch {
      return null;
    }
  }, []);

  useEffect(() => {
    void loadStatus();
    return () => {
      if (poll.current) clearInterval(poll.current);
    };
  }, [loadStatus]);

  const exportPackage = async () => {
    setError(null);
    setExportedName(null);
    if (!passwordLongEnough(exportPassword)) {
      setError(() => saying("configuration.passwordShort"));
      return;
    }
    setBusy(true);
    try {
      let response: Response;
      try {
        response = await api.system.exportConfiguration(exportPassword, authHeaders());
      } catch {
        throw networkError();
      }
      if (!response.ok) throw apiErrorFrom(response.status, await response.text(), response.headers.get("Retry-After"));
      const name = attachmentName(response.headers.get("Content-Disposition"));
      const url = URL.createObjectURL(await response.blob());
      const link = document.createElement("a");
      link.href = url;
      link.download = name;
      link.click();
      setTimeout(() => URL.revokeObjectURL(url), 10_000);
      setExportPassword("");
      setExportedName(name);
    } catch (e) {
      setError(() => sayingFailure(e));
    } finally {
      setBusy(false);
    }
  };

  const cancelWaiting = async (id: string) => {
    try {
      await api.system.cancelRestore(id);
    } catch {
      // A package the program no longer holds needs no cancel.
    }
    storeWaitingId(null);
  };

  const previewPackage = async () => {
    if (!file) return;
    setError(null);
    setBusy(true);
    setSummary(null);
    setLiveBusy(false);
    try {
      const waiting = storedWaitingId();
      if (waiting) await cancelWaiting(waiting);
      const form = new FormData();
      form.append("package", file);
      form.append("password", importPassword);
      const next = await api.system.previewRestore<PackageSummary>(form);
      storeWaitingId(next.id);
      setSummary(next);
    } catch (e) {
      setError(() => sayingFailure(e));
    } finally {
      setBusy(false);
    }
  };

  const watchRestart = (id: string) => {
    setRestarting(id);
    if (poll.current) clearInterval(poll.current);
    poll.current = setInterval(() => {
      void loadStatus().then((next) => {
        if (restoreFinished(next, id) && poll.current) {
          clearInterval(poll.current);
          poll.current = null;
          setRestarting(null);
        }
      });
    }, 1000);
  };

  const confirm = async () => {
    if (!summary) return;
    setError(null);
    setBusy(true);
    try {
      await api.system.restore(summary.id);
      storeWaitingId(null);
      setLiveBusy(false);
      setSummary(null);
      watchRestart(summary.id);
    } catch (e) {
      // The program keeps the package when the show is live: the same id can be confirmed again.
      setLiveBusy((e as { code?: string }).code === "configuration_live_busy");
      setError(() => sayingFailure(e));
    } finally {
      setBusy(false);
    }
  };

  const cancel = async () => {
    if (!summary) return;
    await cancelWaiting(summary.id);
    setSummary(null);
    setLiveBusy(false);
    setError(null);
  };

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
          {last.success
            ? t("configuration.lastSuccess")
            : t("configuration.lastFailure", { message: programText(last.message, language) })}
        </p>
      )}
      {status?.pending && !restarting && <p className="kv-status">{t("configuration.pending")}</p>}
      {restarting && (
        <p className="kv-status" role="status" data-testid="configuration-restarting">
          {t("configuration.restarting")}
        </p>
      )}

      <h3>{t("configuration.export.heading")}</h3>
      <form
        className="kv-form"
        onSubmit={(e) => {
          e.preventDefault();
          void exportPackage();
        }}
      >
        <label className="kv-field">
          {t("configuration.password")}
          <input
            type="password"
            autoComplete="new-password"
            value={exportPassword}
            onChange={(e) => setExportPassword(e.target.value)}
            data-testid="configuration-export-password"
          />
        </label>
        <div className="kv-actions">
          <button type="submit" className="kv-btn kv-btn--primary" disabled={busy} data-testid="configuration-export">
            {t("configuration.export")}
          </button>
        </div>
      </form>
      {exportedName && (
        <p className="kv-status" data-testid="configuration-exported">
          {t("configuration.exported", { name: exportedName })}
        </p>
      )}

      <h3>{t("configuration.import.heading")}</h3>
      <form
        className="kv-form"
        onSubmit={(e) => {
          e.preventDefault();
          void previewPackage();
        }}
      >
        <div className="kv-field">
          <span>{t("configuration.file")}</span>
          {/* The browser's own file button speaks the browser's language; this one the page's. */}
          <span className="kv-row">
            <label className="kv-btn">
              {t("configuration.chooseFile")}
              <input
                type="file"
                accept=".korvanel"
                className="kv-sr"
                onChange={(e) => setFile(e.target.files?.[0] ?? null)}
                data-testid="configuration-file"
              />
            </label>
            <span className="kv-muted" data-testid="configuration-file-name">
              {file ? file.name : t("configuration.noFile")}
            </span>
          </span>
        </div>
        <label className="kv-field">
          {t("configuration.password")}
          <input
            type="password"
            autoComplete="off"
            value={importPassword}
            onChange={(e) => setImportPassword(e.target.value)}
            data-testid="configuration-import-password"
          />
        </label>
        <div className="kv-actions">
          <button type="submit" className="kv-btn kv-btn--primary" disabled={busy || !file} data-testid="configuration-preview">
            {t("configuration.preview")}
          </button>
        </div>
      </form>
      {summary && (
        <div className="kv-status" data-testid="configuration-summary">
          <p>
            {t("configuration.summary", {
              version: summary.sourceVersion,
              created: formatTime(summary.createdAt, language),
              settings: String(summary.settings),
              assets: String(summary.assets),
              size: formatBytes(summary.bytes),
            })}
          </p>
          {summary.hasGoogleLogin && <p>{t("configuration.googleLogin")}</p>}
          <div className="kv-actions">
            <button type="button" className="kv-btn kv-btn--primary" disabled={busy} onClick={() => void confirm()} data-testid="configuration-confirm">
              {liveBusy ? t("configuration.retry") : t("configuration.confirm")}
            </button>
            <button type="button" className="kv-btn" disabled={busy} onClick={() => void cancel()} data-testid="configuration-cancel">
              {t("configuration.cancel")}
            </button>
          </div>
        </div>
      )}
      {error && (
        <p className="kv-status kv-status__error" role="alert" data-testid="configuration-error">
          {error(language)}
        </p>
      )}
    </section>
  );
}
