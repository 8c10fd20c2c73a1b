// The YouTube account card: connect starts the Google sign-in in the default
// browser (or the web source, when the sign-in is usable), the card follows
// the pending sign-in until the program's callback completes it, and logout
// signs out of both. Every answer of these routes is the account status.
import { useState } from "react";
import { usePolledDocument } from "../../../lib/followedDocument";
import { ApiError } from "../../../lib/api";
import { translator, useI18n, type Translate } from "../../../lib/i18n";
import { failureText, saying, type Said } from "../../../lib/routeFailure";
import type { UiLanguage } from "../../../lib/types";
import { api } from "../../../lib/endpoints";
import "../system/updates.css";

export interface YoutubeAccountStatus {
  available: boolean;
  authorized: boolean;
  pending: boolean;
  reauthRequired: boolean;
  channelTitle: string | null;
  generation: number;
  sourceActive: boolean;
  savedVideoId: string | null;
  discoveredVideoId: string | null;
  error: string | null;
}

/** How often a pending sign-in is looked at again. */
const PENDING_POLL_MS = 1500;

// Every code the account status or its routes may carry, by the sentence
// the streamer reads; several codes share one sentence.
const ERROR_SENTENCES: Record<string, string> = {
  youtube_web_no_live_stream: "noLiveStream",
  youtube_web_discovery_selection_required: "severalLiveStreams",
  youtube_web_discovery_unavailable: "discoveryUnavailable",
  youtube_channel_not_found: "noChannel",
  youtube_channel_request_failed: "channelUnreadable",
  youtube_channel_response_invalid: "channelUnreadable",
  youtube_channel_access_failed: "channelUnreadable",
  youtube_oauth_login_required: "signInFirst",
  youtube_oauth_reauth_required: "signInFirst",
  youtube_oauth_access_denied: "accessDenied",
  youtube_oauth_token_delete_failed: "tokenDeleteFailed",
  youtube_web_session_logout_failed: "sessionLogoutFailed",
  youtube_web_session_source_changed: "sourceChanged",
  youtube_web_session_save_source_first: "saveSourceFirst",
  youtube_oauth_client_not_configured: "notConfigured",
  youtube_oauth_broker_not_configured: "notConfigured",
  youtube_oauth_browser_open_failed: "browserNotOpened",
  youtube_oauth_authorization_url_invalid: "browserNotOpened",
  youtube_oauth_state_mismatch: "sessionMismatch",
  youtube_oauth_callback_invalid: "sessionMismatch",
  youtube_oauth_login_not_pending: "sessionMismatch",
  youtube_oauth_login_expired: "loginExpired",
  youtube_oauth_origin_invalid: "loopback",
  youtube_oauth_loopback_required: "loopback",
  youtube_oauth_origin_unavailable: "loopback",
  youtube_oauth_client_invalid: "googleRefused",
  youtube_oauth_client_secret_required: "googleRefused",
  youtube_oauth_redirect_mismatch: "googleRefused",
  youtube_oauth_invalid_request: "googleRefused",
  youtube_oauth_grant_unsupported: "googleRefused",
  youtube_oauth_token_request_failed: "googleRefused",
  youtube_oauth_token_response_invalid: "googleRefused",
  youtube_oauth_token_exchange_failed: "brokerSilent",
  youtube_oauth_refresh_failed: "brokerSilent",
  youtube_oauth_broker_failed: "brokerSilent",
  youtube_oauth_refresh_token_missing: "refreshTokenMissing",
  youtube_oauth_scope_mismatch: "scopeMismatch",
  youtube_oauth_scope_missing: "scopeMismatch",
  youtube_oauth_token_directory_failed: "cannotStore",
  youtube_oauth_token_write_failed: "cannotStore",
  youtube_oauth_token_replace_failed: "cannotStore",
  youtube_oauth_dpapi_protect_failed: "cannotStore",
  youtube_web_session_busy: "busy",
  youtube_web_login_timeout: "loginTimeout",
  youtube_web_browser_unavailable: "browserUnavailable",
  youtube_oauth_source_retired: "sourceRetired",
};

/** The text of a status error code; a code without its own sentence gets the general one. */
export function accountErrorText(t: Translate, code: string): string {
  const sentence = ERROR_SENTENCES[code];
  return t(sentence ? `youtubeAccount.error.${sentence}` : "youtubeAccount.error.other");
}

/** The text of a failed account request: the card's sentence for its code, else the general failure text. */
export function accountFailureText(t: Translate, error: unknown, networkText: string, language?: UiLanguage): string {
  if (error instanceof ApiError && ERROR_SENTENCES[error.code]) return accountErrorText(t, error.code);
  return failureText(error, networkText, language);
}

/** A failed account request's text, kept to be said in the language of the moment. */
function sayingAccountFailure(error: unknown): Said {
  return (language) => {
    const t = translator(language);
    return accountFailureText(t, error, t("errors.network"), language);
  };
}

/** The address of a video the card names. */
export function videoAddress(videoId: string): string {
  return `https://www.youtube.com/watch?v=${encodeURIComponent(videoId)}`;
}

/** The card's one-line state. */
export function accountStateText(t: Translate, s: YoutubeAccountStatus): string {
  if (!s.available) return t("youtubeAccount.unavailable");
  if (s.pending) return t("youtubeAccount.pending");
  if (s.authorized && s.reauthRequired) return t("youtubeAccount.reauth");
  if (s.authorized) return s.channelTitle ? t("youtubeAccount.signedIn", { channel: s.channelTitle }) : t("youtubeAccount.signedInNoTitle");
  return t("youtubeAccount.signedOut");
}

export function YoutubeAccountCard() {
  const { t, language } = useI18n();
  const [status, setStatus] = useState<YoutubeAccountStatus | null>(null);
  const [notice, setNotice] = useState<Said | null>(null);
  const [busy, setBusy] = useState(false);

  // Read at once, and again every few seconds while a sign-in is pending.
  const account = usePolledDocument(api.sources.youtubeAccount<YoutubeAccountStatus>, setStatus, status?.pending ? PENDING_POLL_MS : null);
  const unread = account.failure === null ? null : sayingAccountFailure(account.failure);
  const refresh = () => void account.reread().catch(() => undefined);

  const act = async (path: string, body?: unknown, done?: Said) => {
    setBusy(true);
    setNotice(null);
    try {
      const next = await api.sources.youtubeAccountStep<YoutubeAccountStatus>(path, body);
      // Newer than a read still in flight, whose answer is dropped.
      account.heard();
      setStatus(next);
      if (done) setNotice(() => done);
    } catch (e) {
      setNotice(() => sayingAccountFailure(e));
      refresh();
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="kv-card" aria-labelledby="kv-youtube-account-heading" data-testid="youtube-account">
      <h2 id="kv-youtube-account-heading">{t("youtubeAccount.heading")}</h2>
      {status === null ? (
        <p className="kv-empty">{(notice ?? unread)?.(language) ?? t("youtubeAccount.loading")}</p>
      ) : (
        <>
          <p data-testid="youtube-account-state">{accountStateText(t, status)}</p>
          {!status.sourceActive && <p className="kv-hint">{t("youtubeAccount.sourceInactive")}</p>}
          {status.savedVideoId && <VideoLine label={t("youtubeAccount.savedVideo")} videoId={status.savedVideoId} />}
          {status.discoveredVideoId && <VideoLine label={t("youtubeAccount.discoveredVideo")} videoId={status.discoveredVideoId} />}
          {status.error && (
            <p className="kv-status__error" role="alert" data-testid="youtube-account-error">
              {accountErrorText(t, status.error)}
            </p>
          )}
          <div className="kv-actions">
            <button
              type="button"
              className="kv-btn kv-btn--primary"
              disabled={busy || !status.available}
              onClick={() => void act("connect", { expectedVideoId: status.savedVideoId })}
            >
              {status.authorized || status.pending ? t("youtubeAccount.reconnect") : t("youtubeAccount.connect")}
            </button>
            {(status.authorized || status.pending) && (
              <button
                type="button"
                className="kv-btn kv-btn--danger"
                disabled={busy}
                onClick={() => {
                  if (window.confirm(t("youtubeAccount.logoutConfirm"))) void act("logout", undefined, saying("youtubeAccount.loggedOut"));
                }}
              >
                {t("youtubeAccount.logout")}
              </button>
            )}
          </div>
        </>
      )}
      {status !== null && notice !== null && <p role="status">{notice(language)}</p>}
    </section>
  );
}

function VideoLine({ label, videoId }: { label: string; videoId: string }) {
  const address = videoAddress(videoId);
  return (
    <p className="kv-hint">
      {label}{" "}
      <a href={address} target="_blank" rel="noreferrer">
        {address}
      </a>
    </p>
  );
}
