// The YouTube account card: connect starts the Google sign-in in the default
// browser (or the web source, when the sign-in is usable), the card follows
// the pending sign-in until the program's callback completes it, and logout
// signs out of both. Every answer of these routes is the account status.
import { useCallback, useEffect, useState } from "react";
import { errorMessage, request } from "../../lib/api";
import { useI18n, type MessageKey, type Translate } from "../../lib/i18n";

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

const ROUTE = "/api/integrations/youtube/web/account";
/** How often a pending sign-in is looked at again. */
const PENDING_POLL_MS = 1500;

const KNOWN_ERRORS = new Set([
  "youtube_web_no_live_stream",
  "youtube_web_discovery_selection_required",
  "youtube_web_discovery_unavailable",
  "youtube_channel_not_found",
  "youtube_oauth_login_required",
  "youtube_oauth_reauth_required",
  "youtube_oauth_access_denied",
  "youtube_oauth_token_delete_failed",
  "youtube_web_session_logout_failed",
]);

/** The text of a status error code. */
export function accountErrorText(t: Translate, code: string): string {
  if (KNOWN_ERRORS.has(code)) return t(`youtubeAccount.error.${code}` as MessageKey);
  return t("youtubeAccount.error.other", { code });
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
  const { t } = useI18n();
  const [status, setStatus] = useState<YoutubeAccountStatus | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const refresh = useCallback(() => {
    request<YoutubeAccountStatus>("GET", ROUTE).then(setStatus, (e) => setNotice(errorMessage(e, t("errors.network"))));
  }, [t]);

  useEffect(refresh, [refresh]);
  useEffect(() => {
    if (!status?.pending) return undefined;
    const timer = window.setInterval(refresh, PENDING_POLL_MS);
    return () => window.clearInterval(timer);
  }, [status?.pending, refresh]);

  const act = async (path: string, body?: unknown, done?: string) => {
    setBusy(true);
    setNotice(null);
    try {
      const next = await request<YoutubeAccountStatus>("POST", `${ROUTE}/${path}`, body === undefined ? {} : { json: body });
      setStatus(next);
      if (done) setNotice(done);
    } catch (e) {
      setNotice(errorMessage(e, t("errors.network")));
      refresh();
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="kv-card" aria-labelledby="kv-youtube-account-heading" data-testid="youtube-account">
      <h2 id="kv-youtube-account-heading">{t("youtubeAccount.heading")}</h2>
      {status === null ? (
        <p className="kv-empty">{notice ?? t("youtubeAccount.loading")}</p>
      ) : (
        <>
          <p data-testid="youtube-account-state">{accountStateText(t, status)}</p>
          {!status.sourceActive && <p className="kv-hint">{t("youtubeAccount.sourceInactive")}</p>}
          {status.savedVideoId && <p className="kv-hint">{t("youtubeAccount.savedVideo", { video: status.savedVideoId })}</p>}
          {status.discoveredVideoId && (
            <p className="kv-hint">{t("youtubeAccount.discoveredVideo", { video: status.discoveredVideoId })}</p>
          )}
          {status.error && (
            <p className="kv-status__error" role="alert" data-testid="youtube-account-error">
              {accountErrorText(t, status.error)}
            </p>
          )}
          <div className="kv-actions">
            <button
              type="button"
              disabled={busy || !status.available}
              onClick={() => void act("connect", { expectedVideoId: status.savedVideoId })}
            >
              {status.authorized || status.pending ? t("youtubeAccount.reconnect") : t("youtubeAccount.connect")}
            </button>
            {(status.authorized || status.pending) && (
              <button type="button" disabled={busy} onClick={() => void act("logout", undefined, t("youtubeAccount.loggedOut"))}>
                {t("youtubeAccount.logout")}
              </button>
            )}
          </div>
        </>
      )}
      {status !== null && notice !== null && <p role="status">{notice}</p>}
    </section>
  );
}
