import { Component, lazy, Suspense, useCallback, useEffect, useRef, useState, type ComponentType, type LazyExoticComponent, type ReactNode } from "react";
import { ConfirmProvider } from "../components/ConfirmDialog";
import { OverlayLinkStrip } from "../components/OverlayLinks";
import { errorMessage, loadAdminToken } from "../lib/api";
import { clockOffsetFrom } from "../lib/countdown";
import { api } from "../lib/endpoints";
import { languageOf, needsStateRefresh, timerFromMessage } from "../lib/envelope";
import { useI18n } from "../lib/i18n";
import { OVERLAY_PAGES, type SectionId } from "../lib/overlayPages";
import { connectRealtime, type SocketStatus } from "../lib/realtime";
import { createRealtimeFeed, RealtimeFeedContext } from "../lib/realtimeFeed";
import type { ConnectionRow, StateDocument, StorageStatus, TimerState, UiLanguage } from "../lib/types";
import { learnFirstRun } from "./firstRun";
import { HeaderBar } from "./HeaderBar";
import { RestartBanner } from "./RestartBanner";
import { anchorId, hrefOf, routeOf, SECTIONS, type Route, type SectionProps } from "./sections";
import "./dashboard.css";

export interface DashboardProps {
  language: UiLanguage;
  onLanguage: (language: UiLanguage) => void;
}

/** Pause before re-reading the state after a burst of realtime changes. */
const REFRESH_DEBOUNCE_MS = 250;
/**
 * The emote-wall and throwing-sticker pages report their viewers only in the
 * state document, not over /ws: sections that show whether pages are open
 * re-read it this often.
 */
const PRESENCE_POLL_MS = 10_000;

const SECTION_VIEWS = Object.fromEntries(SECTIONS.map((s) => [s.id, lazy(s.load)])) as Record<
  SectionId,
  LazyExoticComponent<ComponentType<SectionProps>>
>;

// The overlay section lists every page itself; the others show their own.
function stripPages(section: SectionId) {
  return section === "overlay" ? [] : OVERLAY_PAGES.filter((page) => page.section === section);
}

function newerTimer(current: TimerState | null, next: TimerState | undefined): TimerState | null {
  if (!next) return current;
  if (current && current.sessionId === next.sessionId && next.version < current.version) return current;
  return next;
}

/**
 * The sticky header's height as `--kv-top-height` on the page, so what
 * sticks below it (an editor's live sample) and the panels scrolled to stop
 * under it however its rows wrap.
 */
function useTopHeight() {
  const top = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const element = top.current;
    if (!element) return;
    const root = document.documentElement;
    const measure = () => root.style.setProperty("--kv-top-height", `${Math.ceil(element.getBoundingClientRect().height)}px`);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => {
      observer.disconnect();
      root.style.removeProperty("--kv-top-height");
    };
  }, []);
  return top;
}

function useRoute(): Route {
  const [route, setRoute] = useState(() => routeOf(location.hash));
  useEffect(() => {
    const follow = () => setRoute(routeOf(location.hash));
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);
  return route;
}

export default function Dashboard({ language, onLanguage }: DashboardProps) {
  const { t } = useI18n();
  const route = useRoute();
  const top = useTopHeight();
  const [state, setState] = useState<StateDocument | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [timer, setTimer] = useState<TimerState | null>(null);
  const [clockOffsetMs, setClockOffset] = useState(0);
  const [socketStatus, setSocketStatus] = useState<SocketStatus>("connecting");
  const [token, setToken] = useState(loadAdminToken);
  // Kept apart from the state document: a write that fails for lack of space
  // is announced over /ws while the document may be unreadable.
  const [storage, setStorage] = useState<StorageStatus | null>(null);
  const timerRef = useRef<TimerState | null>(null);
  const refreshTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Panels that edit a document follow its update envelope from here.
  const [feed] = useState(createRealtimeFeed);

  const acceptTimer = useCallback((next: TimerState | undefined | null) => {
    const chosen = newerTimer(timerRef.current, next ?? undefined);
    if (chosen !== timerRef.current) {
      timerRef.current = chosen;
      setTimer(chosen);
    }
  }, []);

  const acceptState = useCallback(
    (doc: StateDocument) => {
      setState(doc);
      setLoadError(null);
      acceptTimer(doc.timer);
      if (doc.storage) setStorage(doc.storage);
    },
    [acceptTimer],
  );

  const refresh = useCallback(async () => {
    try {
      acceptState(await api.state());
    } catch (e) {
      setLoadError(e);
      // Without the whole document the timer, its look and the recent events
      // still come from the timer overlay's state, so the controls stay usable.
      try {
        const partial = await api.overlayState("/overlay/timer");
        setState((doc) => ({
          ...doc,
          timerAppearance: partial.timerAppearance ?? doc?.timerAppearance,
          recentEvents: partial.recentEvents ?? doc?.recentEvents,
        }));
        acceptTimer(partial.timer);
      } catch {
        setState((doc) => doc ?? {});
      }
    }
  }, [acceptState, acceptTimer]);

  const scheduleRefresh = useCallback(() => {
    if (refreshTimer.current) clearTimeout(refreshTimer.current);
    refreshTimer.current = setTimeout(() => {
      refreshTimer.current = null;
      void refresh();
    }, REFRESH_DEBOUNCE_MS);
  }, [refresh]);

  useEffect(() => {
    void refresh();
    api
      .language()
      .then((selection) => onLanguage(selection.language))
      .catch(() => undefined);
  }, [refresh, onLanguage]);

  useEffect(() => {
    const stop = connectRealtime({
      page: location.pathname,
      withView: false,
      onStatus: setSocketStatus,
      onMessage: (message, receivedAtMs) => {
        const lang = languageOf(message);
        if (lang) onLanguage(lang);
        if (message.kind === "snapshot") {
          acceptState(message.payload as StateDocument);
          setClockOffset(clockOffsetFrom(message.sentAt, receivedAtMs));
          return;
        }
        const next = timerFromMessage(message, timerRef.current);
        if (next) {
          acceptTimer(next);
          setClockOffset(clockOffsetFrom(message.sentAt, receivedAtMs));
        }
        if (message.type === "connector.updated") {
          const update = message.payload as { source?: string; status?: string; transport?: string | null; error?: string | null };
          if (typeof update.source === "string") {
            setState((doc) => (doc ? { ...doc, connections: mergeConnection(doc.connections ?? [], update) } : doc));
          }
        }
        if (message.type === "storage.updated") {
          const update = message.payload as Partial<StorageStatus>;
          if (typeof update.full === "boolean") setStorage({ full: update.full, dataFolder: String(update.dataFolder ?? "") });
        }
        if (message.type === "client.presence_updated") {
          const update = message.payload as { page?: unknown; connected?: unknown };
          if (typeof update.page === "string" && typeof update.connected === "boolean") {
            setState((doc) => (doc ? mergePresence(doc, update.page as string, update.connected as boolean) : doc));
          }
        }
        if (needsStateRefresh(message.type)) scheduleRefresh();
        feed.publish(message.type, message.payload);
      },
    });
    return () => {
      stop();
      if (refreshTimer.current) clearTimeout(refreshTimer.current);
    };
  }, [acceptState, acceptTimer, onLanguage, scheduleRefresh, feed]);

  const showsPresence = route.section === "overlay" || stripPages(route.section).length > 0;
  useEffect(() => {
    if (!showsPresence) return;
    const handle = setInterval(() => {
      if (document.visibilityState === "visible") void refresh();
    }, PRESENCE_POLL_MS);
    return () => clearInterval(handle);
  }, [showsPresence, refresh]);

  useEffect(() => {
    document.title = `${t(`dash.section.${route.section}`)} · ${t("app.title")}`;
  }, [route.section, t]);

  useEffect(() => {
    if (state) learnFirstRun(state);
  }, [state]);

  return (
    <ConfirmProvider>
      <div className="kv-dash">
        <a className="kv-skip" href={hrefOf(route.section)} onClick={(e) => {
          e.preventDefault();
          document.getElementById("kv-main")?.focus();
        }}>
          {t("app.skipToContent")}
        </a>
        <div className="kv-top" ref={top}>
          <HeaderBar
            language={language}
            onLanguage={onLanguage}
            socketStatus={socketStatus}
            token={token}
            onToken={setToken}
            sessionName={state?.session?.name}
            timer={timer}
            clockOffsetMs={clockOffsetMs}
            storage={storage}
          />
          <SectionNav current={route.section} />
        </div>
        <RestartBanner state={state} timer={timer} onTimer={acceptTimer} />
        {/* The section's own header follows envelopes too: its page strip reads the OBS layout. */}
        <RealtimeFeedContext.Provider value={feed}>
          <main id="kv-main" className="kv-main" tabIndex={-1} data-section={route.section}>
            <SectionHeader section={route.section} state={state} />
            <div className="kv-grid">
              {loadError !== null && <LoadingNotice error={loadError} />}
              {state === null ? (
                loadError === null && <LoadingNotice error={null} />
              ) : (
                <SectionBoundary key={route.section}>
                  <Suspense fallback={<p className="kv-loading">{t("dash.sectionLoading")}</p>}>
                    <SectionOutlet
                      route={route}
                      props={{ state, timer, clockOffsetMs, onTimer: acceptTimer, onChanged: scheduleRefresh }}
                    />
                  </Suspense>
                </SectionBoundary>
              )}
            </div>
          </main>
        </RealtimeFeedContext.Provider>
      </div>
    </ConfirmProvider>
  );
}

function SectionNav({ current }: { current: SectionId }) {
  const { t } = useI18n();
  return (
    <nav className="kv-nav" aria-label={t("dash.nav.label")}>
      <ul>
        {SECTIONS.map((section) => (
          <li key={section.id}>
            <a href={hrefOf(section.id)} aria-current={section.id === current ? "page" : undefined} data-section={section.id}>
              {t(`dash.section.${section.id}`)}
            </a>
          </li>
        ))}
      </ul>
    </nav>
  );
}

function SectionHeader({ section, state }: { section: SectionId; state: StateDocument | null }) {
  const { t } = useI18n();
  const def = SECTIONS.find((s) => s.id === section)!;
  return (
    <header className="kv-section-head">
      <h2 className="kv-section-head__title" id="kv-section-title">
        {t(`dash.section.${section}`)}
      </h2>
      <p className="kv-muted kv-section-head__hint">{t(`dash.sectionHint.${section}`)}</p>
      {def.panels.length > 1 && (
        <nav className="kv-toc" aria-label={t("dash.toc")}>
          {def.panels.map((anchor) => (
            <a key={anchor} href={hrefOf(section, anchor)}>
              {t(`dash.panel.${anchor}`)}
            </a>
          ))}
        </nav>
      )}
      <OverlayLinkStrip pages={stripPages(section)} state={state} />
    </header>
  );
}

/** The section's panels, then a scroll to the panel the address names. */
function SectionOutlet({ route, props }: { route: Route; props: SectionProps }) {
  const View = SECTION_VIEWS[route.section];
  return (
    <>
      <View {...props} />
      <ScrollToAnchor route={route} />
    </>
  );
}

function ScrollToAnchor({ route }: { route: Route }) {
  useEffect(() => {
    if (!route.anchor) {
      window.scrollTo({ top: 0 });
      return;
    }
    // Panels above the target may still grow while their own data loads, so
    // the scroll is repeated a few times unless the streamer scrolls first.
    let moved = false;
    const stop = () => {
      moved = true;
    };
    window.addEventListener("wheel", stop, { passive: true });
    window.addEventListener("touchmove", stop, { passive: true });
    const scroll = () => {
      if (moved) return;
      const slot = document.getElementById(anchorId(route.anchor!));
      const target = (slot?.firstElementChild as HTMLElement | null) ?? slot;
      target?.scrollIntoView({ block: "start" });
    };
    const timers = [0, 250, 800, 1600].map((ms) => setTimeout(scroll, ms));
    return () => {
      timers.forEach(clearTimeout);
      window.removeEventListener("wheel", stop);
      window.removeEventListener("touchmove", stop);
    };
  }, [route.section, route.anchor]);
  return null;
}

class SectionBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? <SectionFailed /> : this.props.children;
  }
}

function SectionFailed() {
  const { t } = useI18n();
  return (
    <div className="kv-card kv-card--wide" role="alert">
      <p>{t("dash.sectionFailed")}</p>
      <button type="button" className="kv-btn kv-btn--primary" onClick={() => location.reload()}>
        {t("dash.reload")}
      </button>
    </div>
  );
}

function LoadingNotice({ error }: { error: unknown }) {
  const { t } = useI18n();
  if (!error) return <p className="kv-loading">{t("app.loading")}</p>;
  const message = errorMessage(error, t("errors.network"));
  return (
    <p className="kv-loading kv-status__error" role="alert">
      {message}
    </p>
  );
}

export function mergeConnection(
  rows: ConnectionRow[],
  update: { source?: string; status?: string; transport?: string | null; error?: string | null },
): ConnectionRow[] {
  const now = new Date().toISOString();
  const existing = rows.find((row) => row.source === update.source);
  const merged: ConnectionRow = {
    source: update.source ?? "",
    status: update.status ?? existing?.status ?? "",
    transport: update.transport ?? null,
    lastError: update.error ?? null,
    lastEventAt: existing?.lastEventAt ?? null,
    lastHeartbeat: now,
  };
  const others = rows.filter((row) => row.source !== update.source);
  return [...others, merged].sort((a, b) => (a.source < b.source ? -1 : a.source > b.source ? 1 : 0));
}

/** A page arriving or leaving, counted as the program counts it (a kind leaves at 0). */
export function mergePresence(doc: StateDocument, kind: string, connected: boolean): StateDocument {
  const runtime = doc.alertRuntime ?? {};
  const pages = { ...(runtime.connectedPages ?? {}) };
  const count = (pages[kind] ?? 0) + (connected ? 1 : -1);
  if (count > 0) pages[kind] = count;
  else delete pages[kind];
  return { ...doc, alertRuntime: { ...runtime, connectedPages: pages } };
}
