import { lazy, Suspense, useCallback, useEffect, useState } from "react";
import { I18nProvider } from "./lib/i18n";
import type { UiLanguage } from "./lib/types";

// Each page is its own chunk: a browser source for /overlay/timer loads the
// timer overlay and nothing of the dashboard.
const TimerOverlay = lazy(() => import("./overlays/TimerOverlay"));
const ObsOverlay = lazy(() => import("./overlays/ObsOverlay"));
const ThrowingStickerOverlay = lazy(() => import("./overlays/ThrowingStickerOverlay"));
const AlertOverlay = lazy(() => import("./overlays/AlertOverlay"));
const SpinWheelOverlay = lazy(() => import("./overlays/SpinWheelOverlay"));
const GoalsOverlay = lazy(() => import("./overlays/GoalsOverlay"));
const LeaderboardOverlay = lazy(() => import("./overlays/LeaderboardOverlay"));
const RecentEventsOverlay = lazy(() => import("./overlays/RecentEventsOverlay"));
const EmoteWallOverlay = lazy(() => import("./overlays/EmoteWallOverlay"));
const MusicOverlay = lazy(() => import("./overlays/MusicOverlay"));
const Dashboard = lazy(() => import("./dashboard/Dashboard"));

export function isOverlayPath(path: string): boolean {
  return path.startsWith("/overlay/");
}

type Page =
  | "timer"
  | "obs"
  | "throwing"
  | "alerts"
  | "spinwheel"
  | "goals"
  | "leaderboard"
  | "recent"
  | "emotewall"
  | "music"
  | "dashboard"
  | "blank";

const ALERT_OVERLAY = /^\/overlay\/alerts\/(youtube|gank|zypage|streamlabs|wescan)$/;

export function pageFor(path: string): Page {
  if (path.startsWith("/overlay/timer")) return "timer";
  if (path === "/overlay/obs") return "obs";
  if (path === "/overlay/throwing-sticker") return "throwing";
  if (ALERT_OVERLAY.test(path)) return "alerts";
  if (path === "/overlay/spinwheel") return "spinwheel";
  if (path === "/overlay/goals/progress" || path === "/overlay/goals/checkpoints") return "goals";
  if (path === "/overlay/leaderboard" || path === "/overlay/leaderboard-ticker") return "leaderboard";
  if (path === "/overlay/recent-events") return "recent";
  if (path === "/overlay/emote-wall") return "emotewall";
  if (path === "/overlay/music") return "music";
  // An overlay this build does not draw stays an empty transparent page rather
  // than showing the dashboard inside the streaming software.
  if (isOverlayPath(path)) return "blank";
  return "dashboard";
}

export function App({ path }: { path: string }) {
  const [language, setLanguage] = useState<UiLanguage>("vi");
  const onLanguage = useCallback((next: UiLanguage) => setLanguage(next), []);

  useEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  const page = pageFor(path);
  // Which page this is, for the streaming software's and the checks' sake.
  useEffect(() => {
    document.documentElement.dataset.kvPage = page;
  }, [page]);
  return (
    <I18nProvider language={language}>
      <Suspense fallback={null}>
        {page === "timer" && <TimerOverlay page={path} onLanguage={onLanguage} />}
        {page === "obs" && <ObsOverlay page={path} onLanguage={onLanguage} />}
        {page === "throwing" && <ThrowingStickerOverlay page={path} onLanguage={onLanguage} />}
        {page === "alerts" && <AlertOverlay page={path} onLanguage={onLanguage} />}
        {page === "spinwheel" && <SpinWheelOverlay page={path} onLanguage={onLanguage} />}
        {page === "goals" && <GoalsOverlay page={path} onLanguage={onLanguage} />}
        {page === "leaderboard" && <LeaderboardOverlay page={path} onLanguage={onLanguage} />}
        {page === "recent" && <RecentEventsOverlay page={path} onLanguage={onLanguage} />}
        {page === "emotewall" && <EmoteWallOverlay page={path} onLanguage={onLanguage} />}
        {page === "music" && <MusicOverlay page={path} onLanguage={onLanguage} />}
        {page === "dashboard" && <Dashboard language={language} onLanguage={onLanguage} />}
      </Suspense>
    </I18nProvider>
  );
}
