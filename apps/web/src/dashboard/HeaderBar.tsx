import { useId, useState } from "react";
import { saveAdminToken } from "../lib/api";
import { api } from "../lib/endpoints";
import { useI18n } from "../lib/i18n";
import type { SocketStatus } from "../lib/realtime";
import type { UiLanguage } from "../lib/types";
import { ActionStatus, useAction } from "./hooks";

interface HeaderBarProps {
  language: UiLanguage;
  onLanguage: (language: UiLanguage) => void;
  socketStatus: SocketStatus;
  token: string;
  onToken: (token: string) => void;
  sessionName?: string;
}

const LANGUAGES: UiLanguage[] = ["vi", "en"];
const SOCKET_TEXT = { live: "conn.live", connecting: "conn.connecting", offline: "conn.offline" } as const;

export function HeaderBar({ language, onLanguage, socketStatus, token, onToken, sessionName }: HeaderBarProps) {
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
      return value ? t("token.saved") : undefined;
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
      <form
        className="kv-header__token"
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
          title={t("token.hint")}
        />
        <button type="submit" className="kv-btn">
          {t("token.save")}
        </button>
        {token && (
          <button type="button" className="kv-btn kv-btn--ghost" onClick={() => void saveToken("")}>
            {t("token.clear")}
          </button>
        )}
        <ActionStatus action={tokenAction} />
      </form>
    </header>
  );
}
