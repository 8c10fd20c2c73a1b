import { useEffect, useRef, useState } from "react";
import { ConfirmProvider, useConfirm } from "../components/ConfirmDialog";
import { loadAdminToken } from "../lib/api";
import { useI18n } from "../lib/i18n";
import { RealtimeFeedContext } from "../lib/realtimeFeed";
import type { UiLanguage } from "../lib/types";
import { useDashboardDocument } from "./dashboardDocument";
import { learnFirstRun } from "./firstRun";
import { HeaderBar } from "./HeaderBar";
import { RestartBanner } from "./RestartBanner";
import { SectionBody } from "./SectionBody";
import { SectionHeader, stripPages } from "./SectionHeader";
import { SectionNav } from "./SectionNav";
import { hrefOf, routeOf, type Route } from "./sections";
import { createUnsavedEdits, UnsavedEditsContext, type UnsavedEdits } from "./unsaved";
import "./dashboard.css";

export interface DashboardProps {
  language: UiLanguage;
  onLanguage: (language: UiLanguage) => void;
}

/**
 * The emote-wall and throwing-sticker pages report their viewers only in the
 * state document, not over /ws: sections that show whether pages are open
 * re-read it this often.
 */
const PRESENCE_POLL_MS = 10_000;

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

/**
 * The section and panel the address names. A move to another section while
 * an editor holds an unsaved edit is held: the address is put back and the
 * page asks; it goes on only when the streamer agrees to drop the edit. A
 * reload or a closed tab with an edit is asked about by the browser.
 */
function useRoute(edits: UnsavedEdits): Route {
  const { t } = useI18n();
  const confirm = useConfirm();
  const [route, setRoute] = useState(() => routeOf(location.hash));
  const shown = useRef(route);
  shown.current = route;
  const words = useRef(t);
  words.current = t;
  useEffect(() => {
    const follow = async () => {
      const next = routeOf(location.hash);
      if (next.section !== shown.current.section && edits.any()) {
        const to = location.href;
        history.replaceState(history.state, "", hrefOf(shown.current.section, shown.current.anchor ?? undefined));
        const leave = await confirm({ message: words.current("unsaved.leave"), confirmLabel: words.current("unsaved.leaveConfirm") });
        if (!leave) return;
        history.replaceState(history.state, "", to);
      }
      setRoute(next);
    };
    const onHash = () => void follow();
    const onUnload = (e: BeforeUnloadEvent) => {
      if (!edits.any()) return;
      e.preventDefault();
      // Older engines ask only when a text is set.
      e.returnValue = "";
    };
    window.addEventListener("hashchange", onHash);
    window.addEventListener("beforeunload", onUnload);
    return () => {
      window.removeEventListener("hashchange", onHash);
      window.removeEventListener("beforeunload", onUnload);
    };
  }, [edits, confirm]);
  return route;
}

export default function Dashboard(props: DashboardProps) {
  return (
    <ConfirmProvider>
      <DashboardPage {...props} />
    </ConfirmProvider>
  );
}

function DashboardPage({ language, onLanguage }: DashboardProps) {
  const { t } = useI18n();
  const [edits] = useState(createUnsavedEdits);
  const route = useRoute(edits);
  const top = useTopHeight();
  const [token, setToken] = useState(loadAdminToken);
  const { state, loadError, timer, clockOffsetMs, socketStatus, storage, acceptTimer, refresh, scheduleRefresh, feed } =
    useDashboardDocument(onLanguage);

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
    <UnsavedEditsContext.Provider value={edits}>
      <div className="kv-dash">
        <a
          className="kv-skip"
          href={hrefOf(route.section)}
          onClick={(e) => {
            e.preventDefault();
            document.getElementById("kv-main")?.focus();
          }}
        >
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
            <SectionBody
              route={route}
              state={state}
              loadError={loadError}
              props={{ timer, clockOffsetMs, onTimer: acceptTimer, onChanged: scheduleRefresh }}
            />
          </main>
        </RealtimeFeedContext.Provider>
      </div>
    </UnsavedEditsContext.Provider>
  );
}
