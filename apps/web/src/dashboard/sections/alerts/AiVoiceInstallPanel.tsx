// The AI voice install card: the engine's status read every second while an
// install runs (every five otherwise), the stage and its percentage, why a
// failed install stopped, and the button that asks for an install.
import { useCallback, useRef, useState } from "react";
import { usePolledDocument } from "../../../lib/followedDocument";
import { useI18n } from "../../../lib/i18n";
import { sayingFailure, type Said } from "../../../lib/routeFailure";
import { canStartInstall, failureKey, shownPercent, stageKey, type AiVoiceStatus } from "./aiVoiceInstall";
import { api } from "../../../lib/endpoints";
import "../system/updates.css";

export function AiVoiceInstallPanel() {
  const { t, language } = useI18n();
  const [status, setStatus] = useState<AiVoiceStatus | null>(null);
  const [notice, setNotice] = useState<Said | null>(null);
  const [busy, setBusy] = useState(false);
  const percent = useRef(0);

  const take = useCallback((next: AiVoiceStatus) => {
    percent.current = shownPercent(next, percent.current);
    setStatus(next);
  }, []);
  const installing = status?.state === "installing";
  const engine = usePolledDocument(api.alerts.voiceEngine<AiVoiceStatus>, take, installing ? 1000 : 5000);
  const failed = engine.failure === null ? null : sayingFailure(engine.failure);

  const install = async () => {
    setBusy(true);
    setNotice(null);
    percent.current = 0;
    try {
      const answer = await api.alerts.installVoiceEngine<AiVoiceStatus>();
      // Newer than a read still in flight, whose answer is dropped.
      engine.heard();
      take(answer);
    } catch (e) {
      setNotice(() => sayingFailure(e));
    } finally {
      setBusy(false);
    }
  };

  const stage = status ? stageKey(status) : null;
  const failure = status ? failureKey(status) : null;
  // While an install runs the program's own Vietnamese line is richer than
  // the stage's (it names a retry and its wait); other languages get the stage.
  const stageText = status && installing && language === "vi" && status.message ? status.message : stage ? t(stage) : null;
  return (
    <section
      className="kv-card"
      aria-labelledby="kv-ai-voice-heading"
      data-testid="ai-voice-panel"
      data-state={status?.state}
      data-stage={status?.stage}
    >
      <h2 id="kv-ai-voice-heading">{t("aiVoice.install.heading")}</h2>
      <p className="kv-hint">{t("aiVoice.install.intro")}</p>
      {status && (
        <div className="kv-status" role="status">
          <p data-testid="ai-voice-state">{t(`aiVoice.install.state.${status.state}`)}</p>
          {stageText && status.state !== "not_installed" && !failure && <p data-testid="ai-voice-message">{stageText}</p>}
          {failure && (
            <p className="kv-status__error" data-testid="ai-voice-error">
              {t(failure)}
            </p>
          )}
        </div>
      )}
      {status && (installing || status.stage === "failed") && (
        <label className="kv-update-progress">
          {t("aiVoice.install.progress")}
          <progress max={100} value={percent.current} data-testid="ai-voice-progress" />
          <span data-testid="ai-voice-percent">{t("aiVoice.install.percent", { percent: String(percent.current) })}</span>
        </label>
      )}
      {(notice ?? failed) && (
        <p className="kv-status__error" data-testid="ai-voice-notice">
          {(notice ?? failed)!(language)}
        </p>
      )}
      {status && !(status.state === "ready" && status.installed) && (
        <div className="kv-actions">
          <button
            type="button"
            className="kv-btn kv-btn--primary"
            disabled={!canStartInstall(status, busy)}
            onClick={() => void install()}
            data-testid="ai-voice-install"
          >
            {status.state === "error" ? t("aiVoice.install.retry") : t("aiVoice.install.install")}
          </button>
        </div>
      )}
    </section>
  );
}
