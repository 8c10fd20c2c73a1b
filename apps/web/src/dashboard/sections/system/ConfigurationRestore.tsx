// The configuration restore: preview a package from another PC, then
// confirm it (the program restarts to commit it) or cancel it.
import { useState } from "react";
import { api } from "../../../lib/endpoints";
import { fileSizeText } from "../../../lib/fileSize";
import { useI18n } from "../../../lib/i18n";
import { formatTime } from "../../../lib/money";
import { sayingFailure, type Said } from "../../../lib/routeFailure";
import { WAITING_KEY, type PackageSummary } from "./configuration";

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

interface ConfigurationRestoreProps {
  busy: boolean;
  onBusy: (busy: boolean) => void;
  /** The card's one error line: null clears it. */
  onError: (error: Said | null) => void;
  /** The program took the package and restarts to commit it. */
  onConfirmed: (id: string) => void;
}

export function ConfigurationRestore({ busy, onBusy, onError, onConfirmed }: ConfigurationRestoreProps) {
  const { t, language } = useI18n();
  const [file, setFile] = useState<File | null>(null);
  const [importPassword, setImportPassword] = useState("");
  const [summary, setSummary] = useState<PackageSummary | null>(null);
  const [liveBusy, setLiveBusy] = useState(false);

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
    onError(null);
    onBusy(true);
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
      onError(sayingFailure(e));
    } finally {
      onBusy(false);
    }
  };

  const confirm = async () => {
    if (!summary) return;
    onError(null);
    onBusy(true);
    try {
      await api.system.restore(summary.id);
      storeWaitingId(null);
      setLiveBusy(false);
      setSummary(null);
      onConfirmed(summary.id);
    } catch (e) {
      // The program keeps the package when the show is live: the same id can be confirmed again.
      setLiveBusy((e as { code?: string }).code === "configuration_live_busy");
      onError(sayingFailure(e));
    } finally {
      onBusy(false);
    }
  };

  const cancel = async () => {
    if (!summary) return;
    await cancelWaiting(summary.id);
    setSummary(null);
    setLiveBusy(false);
    onError(null);
  };

  return (
    <>
      <h3>{t("configuration.import.heading")}</h3>
      <form
        noValidate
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
              size: fileSizeText(summary.bytes, language),
            })}
          </p>
          {summary.hasGoogleLogin && <p>{t("configuration.googleLogin")}</p>}
          <div className="kv-actions">
            <button
              type="button"
              className="kv-btn kv-btn--primary"
              disabled={busy}
              onClick={() => void confirm()}
              data-testid="configuration-confirm"
            >
              {liveBusy ? t("configuration.retry") : t("configuration.confirm")}
            </button>
            <button type="button" className="kv-btn" disabled={busy} onClick={() => void cancel()} data-testid="configuration-cancel">
              {t("configuration.cancel")}
            </button>
          </div>
        </div>
      )}
    </>
  );
}
