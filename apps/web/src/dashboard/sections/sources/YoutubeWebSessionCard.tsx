// The YouTube Web session card: the streamer signs in to YouTube in
// Korvanel's own browser window, connects the web source, brings the chat
// window forward and signs out, which removes the owned browser profiles.
// Every answer of these routes is the session status; the card polls it
// while the session is on its way somewhere.
import { useCallback, useEffect, useState } from "react";
import { usePolledDocument } from "../../../lib/followedDocument";
import { saying, sayingFailure, type Said } from "../../../lib/routeFailure";
import { useI18n, type MessageKey, type Translate } from "../../../lib/i18n";
import { api } from "../../../lib/endpoints";

export interface YoutubeWebSessionStatus {
  supported: boolean;
  remembered: boolean;
  browserOpen: boolean;
  signedIn: boolean;
  loginInProgress: boolean;
  generation: number;
  state: string;
  error: string | null;
  transport?: string;
  detectedVideoId?: string;
  channelUrl?: string;
}

interface AccountView {
  savedVideoId: string | null;
}
interface SettingsView {
  settings: Record<string, string | boolean | null>;
}

const POLL_MS = 2000;

const STATES = new Set([
  "anonymous",
  "opening",
  "login_required",
  "connected",
  "waiting_for_live",
  "selection_required",
  "permission_required",
  "closed",
  "error",
]);
const KNOWN_ERRORS = new Set([
  "youtube_web_session_busy",
  "youtube_web_login_timeout",
  "youtube_oauth_login_required",
  "youtube_oauth_reauth_required",
  "youtube_web_login_unavailable",
  "youtube_web_browser_unavailable",
  "youtube_oauth_browser_open_failed",
  "youtube_oauth_authorization_url_invalid",
  "youtube_oauth_token_delete_failed",
  "youtube_web_session_logout_failed",
  "youtube_web_session_source_changed",
  "youtube_oauth_client_not_configured",
  "youtube_oauth_broker_not_configured",
  "youtube_web_session_save_source_first",
  "youtube_browser_profile_owner_invalid",
  "youtube_browser_profile_owner_unavailable",
  "youtube_browser_profile_busy",
]);

/**
 * The message of an error code, as the program's routes word it; any other
 * refusal of the owned profile names its own code.
 */
export function sessionErrorText(t: Translate, code: string): string {
  if (KNOWN_ERRORS.has(code)) return t(`youtubeWebSession.error.${code}` as MessageKey);
  if (code.startsWith("youtube_browser_profile_")) return t("youtubeWebSession.error.profile", { code });
  return t("youtubeWebSession.error.other");
}

export function sessionStateText(t: Translate, s: YoutubeWebSessionStatus): string {
  if (!s.supported) return t("youtubeWebSession.unsupported");
  const state = STATES.has(s.state) ? s.state : "error";
  return t(`youtubeWebSession.state.${state}` as MessageKey);
}

/** What the dashboard believes the saved source is: the channel, else the video id. */
export function expectedSource(
  status: YoutubeWebSessionStatus | null,
  channelSetting: string | null,
  savedVideoId: string | null,
): string | null {
  if (channelSetting && channelSetting.trim() !== "") return status?.channelUrl ?? channelSetting.trim();
  return savedVideoId;
}

/** The session moves by itself in these states: keep looking. */
export function shouldPoll(s: YoutubeWebSessionStatus | null): boolean {
  return s !== null && (s.loginInProgress || s.state === "opening" || s.state === "login_required");
}

export function YoutubeWebSessionCard() {
  const { t, language } = useI18n();
  const [status, setStatus] = useState<YoutubeWebSessionStatus | null>(null);
  const [channel, setChannel] = useState<string | null>(null);
  const [savedVideo, setSavedVideo] = useState<string | null>(null);
  // Kept as what it says and worded when shown: a language switch rewords it.
  const [said, setNotice] = useState<Said | null>(null);
  const [busy, setBusy] = useState(false);
  // The session is read at once, and again every few seconds while it moves on its own.
  const session = usePolledDocument(api.sources.youtubeSession<YoutubeWebSessionStatus>, setStatus, shouldPoll(status) ? POLL_MS : null);
  const shown = said ?? (session.failure === null ? null : sayingFailure(session.failure));
  const notice = shown === null ? null : shown(language);

  const readSources = useCallback(() => {
    api.sources.youtubeAccount<AccountView>().then(
      (a) => setSavedVideo(a.savedVideoId),
      () => undefined,
    );
    api.sources.settings<SettingsView>().then(
      (v) => {
        const c = v.settings.youtubeWebChannelUrl;
        setChannel(typeof c === "string" ? c : null);
      },
      () => undefined,
    );
  }, []);

  useEffect(readSources, [readSources]);
  const refresh = () => {
    void session.reread().catch(() => undefined);
    readSources();
  };

  const expected = expectedSource(status, channel, savedVideo);
  const act = async (path: string, body: unknown, done?: Said) => {
    setBusy(true);
    setNotice(null);
    try {
      const next = await api.sources.youtubeSessionStep<YoutubeWebSessionStatus>(path, body);
      // Newer than a read still in flight, whose answer is dropped.
      session.heard();
      setStatus(next);
      if (done) setNotice(() => done);
    } catch (e) {
      setNotice(() => sayingFailure(e));
      refresh();
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="kv-card" aria-labelledby="kv-youtube-web-session-heading" data-testid="youtube-web-session">
      <h2 id="kv-youtube-web-session-heading">{t("youtubeWebSession.heading")}</h2>
      {status === null ? (
        <p className="kv-empty">{notice ?? t("youtubeWebSession.loading")}</p>
      ) : (
        <>
          <p data-testid="youtube-web-session-state">{sessionStateText(t, status)}</p>
          {status.loginInProgress && <p className="kv-hint">{t("youtubeWebSession.loginInProgress")}</p>}
          {status.channelUrl && <p className="kv-hint">{t("youtubeWebSession.channel", { channel: status.channelUrl })}</p>}
          {status.detectedVideoId && <p className="kv-hint">{t("youtubeWebSession.video", { video: status.detectedVideoId })}</p>}
          {expected === null && <p className="kv-hint">{t("youtubeWebSession.noSource")}</p>}
          {status.error && (
            <p className="kv-status__error" role="alert" data-testid="youtube-web-session-error">
              {sessionErrorText(t, status.error)}
            </p>
          )}
          <div className="kv-actions">
            <button type="button" disabled={busy || !status.supported} onClick={() => void act("connect", { expectedVideoId: expected })}>
              {t("youtubeWebSession.connect")}
            </button>
            <button type="button" disabled={busy || !status.supported} onClick={() => void act("start", { expectedVideoId: expected })}>
              {t("youtubeWebSession.start")}
            </button>
            {status.loginInProgress ? (
              <button
                type="button"
                disabled={busy}
                onClick={() => void act("finish", { expectedVideoId: expected ?? "", expectedGeneration: status.generation })}
              >
                {t("youtubeWebSession.finish")}
              </button>
            ) : (
              <button type="button" disabled={busy || !status.supported} onClick={() => void act("open", { expectedVideoId: expected })}>
                {t("youtubeWebSession.open")}
              </button>
            )}
            <button type="button" disabled={busy} onClick={() => void act("logout", undefined, saying("youtubeWebSession.loggedOut"))}>
              {t("youtubeWebSession.logout")}
            </button>
          </div>
        </>
      )}
      {status !== null && notice !== null && <p role="status">{notice}</p>}
    </section>
  );
}
