// The music engine card: the install status read every two seconds, the
// byte progress of a running install, why a failed one stopped and the
// button that asks for an install (or a retry).
import { useState } from "react";
import { usePolledDocument } from "../../../lib/followedDocument";
import { useI18n } from "../../../lib/i18n";
import { sayingFailure, type Said } from "../../../lib/routeFailure";
import { canInstall, engineFailureKey, engineProgress, megabytes, type EngineStatus } from "./engine";
import { api } from "../../../lib/endpoints";
import "../system/updates.css";

const POLL_MS = 2000;

export function MusicEnginePanel() {
  const { t, language } = useI18n();
  const [status, setStatus] = useState<EngineStatus | null>(null);
  const [notice, setNotice] = useState<Said | null>(null);
  const [busy, setBusy] = useState(false);
  const engine = usePolledDocument(api.music.engine<EngineStatus>, setStatus, POLL_MS);
  const failed = engine.failure === null ? null : sayingFailure(engine.failure);

  const install = async () => {
    setBusy(true);
    setNotice(null);
    try {
      await api.music.installEngine();
      await engine.reread();
    } catch (e) {
      setNotice(() => sayingFailure(e));
    } finally {
      setBusy(false);
    }
  };

  const running = status?.state === "installing" || status?.state === "extracting";
  const failure = status ? engineFailureKey(status) : null;
  return (
    <section className="kv-card" aria-labelledby="kv-music-engine-heading" data-testid="music-engine-panel" data-state={status?.state}>
      <h2 id="kv-music-engine-heading">{t("music.engine.heading")}</h2>
      <p className="kv-hint">{t("music.engine.intro")}</p>
      {status && (
        <div className="kv-status" role="status">
          <p data-testid="music-engine-state">{t(`music.engine.state.${status.state}`)}</p>
          {failure && (
            <p className="kv-status__error" data-testid="music-engine-error">
              {t(failure)}
            </p>
          )}
        </div>
      )}
      {status && (running || (status.state === "failed" && status.downloadedBytes > 0)) && (
        <label className="kv-update-progress">
          {t("music.engine.progress")}
          <progress max={100} value={engineProgress(status)} data-testid="music-engine-progress" />
          <span data-testid="music-engine-bytes">
            {t("music.engine.bytes", { done: megabytes(status.downloadedBytes), total: megabytes(status.totalBytes) })}
          </span>
        </label>
      )}
      {(notice ?? failed) && <p className="kv-status__error">{(notice ?? failed)!(language)}</p>}
      {status && status.state !== "ready" && (
        <div className="kv-actions">
          <button
            type="button"
            className="kv-btn kv-btn--primary"
            disabled={!canInstall(status, busy)}
            onClick={() => void install()}
            data-testid="music-engine-install"
          >
            {status.state === "failed" ? t("music.engine.retry") : t("music.engine.install")}
          </button>
        </div>
      )}
    </section>
  );
}
