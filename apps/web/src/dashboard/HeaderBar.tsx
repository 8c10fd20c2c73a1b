import { saying } from "../lib/routeFailure";
import { useId, useState } from "react";
import { saveAdminToken } from "../lib/api";
import { api } from "../lib/endpoints";
import { useI18n } from "../lib/i18n";
import { formatCountdown } from "../lib/countdown";
import type { SocketStatus } from "../lib/realtime";
import type { StorageStatus, TimerState, UiLanguage } from "../lib/types";
import { useCountdown } from "../lib/useCountdown";
import { ActionStatus, useAction } from "./hooks";

interface HeaderBarProps {
  language: UiLanguage;
  onLanguage: (language: UiLanguage) => void;
  socketStatus: SocketStatus;
  token: string;
  onToken: (token: string) => void;
  sessionName?: string;
  timer: TimerState | null;
  clockOffsetMs: number;
  storage?: StorageStatus | null;
}

const LANGUAGES: UiLanguage[] = ["vi", "en"];
const SOCKET_TEXT = { live: "conn.live", connecting: "conn.connecting", offline: "conn.offline" } as const;

/** The timer as every section's header shows it: the time left and its mode. */
function HeaderClock({ timer, clockOffsetMs }: { timer: TimerState | null; clockOffsetMs: number }) {
  const { t } = useI18n();
  const seconds = useCountdown(timer, clockOffsetMs);
  const mode = timer?.mode ?? "stopped";
  return (
    <a className="kv-header__clock" href="#/timer/timer" aria-label={t("dash.header.timer")} data-testid="header-timer">
      <span className="kv-header__time" data-testid="header-timer-value">
        {seconds === null ? "--:--:--" : formatCountdown(seconds, false)}
      </span>
      <span className={`kv-pill kv-pill--${mode}`}>{t(`timer.mode.${mode}`)}</span>
    </a>
  );
}

export function HeaderBar({
  language,
  onLanguage,
  socketStatus,
  token,
  onToken,
  sessionName,
  timer,
  clockOffsetMs,
  storage,
}: HeaderBarProps) {
  const { t } = useI18n();
  const languageAction = useAction();
  const tokenAction = useAction();
  const [tokenText, setTokenText] = useState(token);
  const tokenId = useId();

  const choose = (next: UiLanguage) =>
    languageAction.run(async () => {
      const selection = await api.setLanguage(next);
      onLanguage(selection.language);
    });

  const saveToken = (value: string) =>
    tokenAction.run(async () => {
      saveAdminToken(value);
      onToken(value);
      setTokenText(value);
      return value ? saying("token.saved") : undefined;
    });

  return (
    <header className="kv-header">
      <div className="kv-header__brand">
        <h1>{t("app.title")}</h1>
        <span className="kv-header__subtitle">
          {t("app.subtitle")}
          {sessionName ? ` · ${sessionName}` : ""}
        </span>
      </div>
      <HeaderClock timer={timer} clockOffsetMs={clockOffsetMs} />
      <p className={`kv-socket kv-socket--${socketStatus}`} role="status" data-testid="socket-status">
        <span className="kv-socket__dot" aria-hidden="true" />
        {t(SOCKET_TEXT[socketStatus])}
      </p>
      <div className="kv-header__lang" role="group" aria-label={t("lang.label")}>
        {LANGUAGES.map((code) => (
          <button
            key={code}
            type="button"
            className="kv-btn kv-btn--ghost"
            aria-pressed={language === code}
            data-testid={`lang-${code}`}
            disabled={languageAction.busy}
            onClick={() => void choose(code)}
          >
            {t(`lang.${code}`)}
          </button>
        ))}
        <ActionStatus action={languageAction} />
      </div>
      {storage?.full && (
        <p className="kv-header__storage" role="alert" data-testid="storage-full">
          {t("dash.header.storageFull", { folder: storage.dataFolder })}
        </p>
      )}
      <details className="kv-header__token">
        <summary className="kv-btn kv-btn--ghost kv-btn--small">
          {t("token.label")}
          {token ? <span className="kv-header__token-set"> ✓</span> : null}
        </summary>
        <form
          noValidate
          className="kv-header__token-form"
          onSubmit={(e) => {
            e.preventDefault();
            void saveToken(tokenText.trim());
          }}
        >
          <label htmlFor={tokenId}>{t("token.label")}</label>
          <input
            id={tokenId}
            type="password"
            autoComplete="off"
            value={tokenText}
            onChange={(e) => setTokenText(e.target.value)}
            aria-describedby={`${tokenId}-hint`}
          />
          <small id={`${tokenId}-hint`} className="kv-hint">
            {t("token.hint")}
          </small>
          <div className="kv-row">
            <button type="submit" className="kv-btn kv-btn--primary">
              {t("token.save")}
            </button>
            {token && (
              <button type="button" className="kv-btn kv-btn--ghost" onClick={() => void saveToken("")}>
                {t("token.clear")}
              </button>
            )}
          </div>
          <ActionStatus action={tokenAction} />
        </form>
      </details>
    </header>
  );
}
