// The update panel: the running version, the release the last check found
// with its notes, the download's progress and the install with its rollback
// promise. A failure is shown by the code of the program's user text, in the
// page's language.
import { useState } from "react";
import { usePolledDocument } from "../../../lib/followedDocument";
import { errorText, useI18n } from "../../../lib/i18n";
import { formatTime } from "../../../lib/money";
import { sayingFailure, type Said } from "../../../lib/routeFailure";
import { actionsFor, progressOf, type UpdaterStatus } from "./updates";
import { api } from "../../../lib/endpoints";
import "./updates.css";

/** How often the panel reads the status while a download or install runs. */
const POLL_MS = 500;

export function UpdatePanel() {
  const { t, language } = useI18n();
  const [status, setStatus] = useState<UpdaterStatus | null>(null);
  const [notice, setNotice] = useState<Said | null>(null);
  const [busy, setBusy] = useState(false);
  const [polling, setPolling] = useState(false);
  // Read at once, and every half second while a download or install runs;
  // a read still in flight when the step answers is older than that answer.
  const updater = usePolledDocument(api.system.updater<UpdaterStatus>, setStatus, polling ? POLL_MS : null);
  const unread = updater.failure === null ? null : sayingFailure(updater.failure);

  const run = async (step: "check" | "download" | "install", poll: boolean) => {
    setBusy(true);
    setNotice(null);
    setPolling(poll);
    try {
      const answer = await api.system.updaterStep<UpdaterStatus>(step);
      updater.heard();
      setStatus(answer);
    } catch (e) {
      // A failed download or install writes its own user text into the
      // status; the route's refusal would only say it a second time.
      const next = await updater.reread().catch(() => null);
      setNotice(next?.phase === "error" && next.error ? null : () => sayingFailure(e));
    } finally {
      setPolling(false);
      setBusy(false);
    }
  };

  if (status === null) {
    return (
      <section className="kv-card" aria-labelledby="kv-update-heading" data-testid="update-panel">
        <h2 id="kv-update-heading">{t("system.update.heading")}</h2>
        {(notice ?? unread) && <p className="kv-status__error">{(notice ?? unread)!(language)}</p>}
      </section>
    );
  }
  const actions = actionsFor(status, busy);
  const percent = progressOf(status);
  const showProgress =
    status.phase === "downloading" || status.phase === "ready" || (status.phase === "error" && status.downloadedBytes > 0);

  return (
    <section className="kv-card" aria-labelledby="kv-update-heading" data-testid="update-panel" data-phase={status.phase}>
      <h2 id="kv-update-heading">{t("system.update.heading")}</h2>
      <p>{t("system.update.current", { version: status.displayVersion })}</p>
      <div className="kv-status" role="status" data-testid="update-phase">
        <PhaseText status={status} />
        {status.error && (
          <p className="kv-status__error" data-testid="update-error">
            {errorText(status.errorCode ?? "", status.error, language)}
          </p>
        )}
        {status.installFailure && (
          <p className="kv-status__error" data-testid="update-install-failure">
            {t("system.update.installFailure", { message: errorText(status.installFailureCode ?? "", status.installFailure, language) })}
          </p>
        )}
        {(notice ?? unread) && <p className="kv-status__error">{(notice ?? unread)!(language)}</p>}
      </div>
      {status.latestVersion && status.phase !== "up_to_date" && (
        <div data-testid="update-release">
          <p>
            <strong>{t("system.update.available", { version: status.latestVersion })}</strong>
            {status.critical && <span className="kv-status__error"> · {t("system.update.critical")}</span>}
          </p>
          {status.publishedAt && <p>{t("system.update.published", { date: formatTime(status.publishedAt, language) })}</p>}
          {status.notes && (
            <details open>
              <summary>{t("system.update.notes")}</summary>
              <p className="kv-update-notes" data-testid="update-notes">
                {status.notes}
              </p>
            </details>
          )}
        </div>
      )}
      {showProgress && (
        <label className="kv-update-progress">
          {t("system.update.progress")}
          <progress max={100} value={percent} data-testid="update-progress" aria-valuenow={percent} />
          <span data-testid="update-percent">{percent}%</span>
        </label>
      )}
      {status.checkedAt && <p className="kv-hint">{t("system.update.checkedAt", { time: formatTime(status.checkedAt, language) })}</p>}
      {/* Without an update source (or in the Flatpak edition) there is nothing to press. */}
      {status.configured && status.distribution === "portable" && (
        <div className="kv-actions">
          <button
            type="button"
            className={`kv-btn${actions.download || actions.install ? "" : " kv-btn--primary"}`}
            disabled={!actions.check}
            onClick={() => void run("check", false)}
            data-testid="update-check"
          >
            {t("system.update.check")}
          </button>
          <button
            type="button"
            className={`kv-btn${actions.download ? " kv-btn--primary" : ""}`}
            disabled={!actions.download}
            onClick={() => void run("download", true)}
            data-testid="update-download"
          >
            {t("system.update.download")}
          </button>
          <button
            type="button"
            className={`kv-btn${actions.install ? " kv-btn--primary" : ""}`}
            disabled={!actions.install}
            onClick={() => {
              if (window.confirm(t("system.update.installConfirm", { version: status.latestVersion ?? "" }))) {
                void run("install", false);
              }
            }}
            data-testid="update-install"
          >
            {t("system.update.install")}
          </button>
        </div>
      )}
      {actions.install && <p className="kv-hint">{t("system.update.rollback")}</p>}
    </section>
  );
}

function PhaseText({ status }: { status: UpdaterStatus }) {
  const { t } = useI18n();
  if (status.distribution === "microsoft_store") return <p>{t("system.update.packaged")}</p>;
  switch (status.phase) {
    case "disabled":
      return <p data-testid="update-not-configured">{t("system.update.notConfigured")}</p>;
    case "idle":
      return <p>{t("system.update.idle")}</p>;
    case "checking":
      return <p>{t("system.update.checking")}</p>;
    case "up_to_date":
      return <p>{t("system.update.upToDate")}</p>;
    case "downloading":
      return <p>{t("system.update.downloading", { percent: progressOf(status) })}</p>;
    case "ready":
      return <p className="kv-status__notice">{t("system.update.ready", { version: status.latestVersion ?? "" })}</p>;
    case "installing":
      return <p>{t("system.update.installing")}</p>;
    default:
      return null;
  }
}
