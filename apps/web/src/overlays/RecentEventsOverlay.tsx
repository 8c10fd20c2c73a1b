import { useEffect, useState, type CSSProperties } from "react";
import { formatSignedDuration } from "../lib/countdown";
import { coalescedRead } from "../lib/coalescedRead";
import { api } from "../lib/endpoints";
import { languageOf } from "../lib/envelope";
import { useI18n } from "../lib/i18n";
import { groupDecimalText } from "../lib/money";
import { DEFAULT_RECENT_EVENTS, type RecentEventsSettings } from "../lib/overlayLayout";
import { firstRead, useRealtimeConnect, useSharedSocket } from "../lib/realtimeFeed";
import type { RecentEvent, UiLanguage } from "../lib/types";
import type { OverlayProps } from "./TimerOverlay";
import "./overlay.css";

const VIEW = "/overlay/recent-events";
/** Types after which the list is read again (the program sends no list in them). */
const LIST_CHANGES = new Set(["event.processed", "event.ignored", "membership.updated", "events.v382_imported"]);

function isSettings(value: unknown): value is RecentEventsSettings {
  return typeof value === "object" && value !== null && typeof (value as RecentEventsSettings).topN === "number";
}

/** What the streamer counts as a real event: an accepted one that did not come from a test or a manual entry. */
function isReal(event: RecentEvent): boolean {
  return event.status === "accepted" && event.source !== "manual" && event.entryOrigin !== "manual_gift";
}

/** The platform as viewers know it; an event entered by hand says so in the page's language. */
const PLATFORM_NAMES: Record<string, string> = {
  youtube: "YouTube",
  youtube_web: "YouTube",
  gank: "Gank",
  zypage: "Zypage",
  wescan: "WeScan",
  streamlabs: "Streamlabs",
  streamelements: "StreamElements",
  onecomme: "OneComme",
};

function amountOf(event: RecentEvent, language: UiLanguage): string | null {
  if (event.amountVnd) return `${groupDecimalText(event.amountVnd, language)} ₫`;
  if (event.originalAmount && event.originalCurrency) return `${event.originalAmount} ${event.originalCurrency}`;
  return null;
}

export interface RecentEventsFeed {
  settings: RecentEventsSettings;
  events: RecentEvent[];
}

/**
 * The page's settings and list: read from /api/overlay-state, the settings
 * replaced by each of their updates and the list read again after the
 * changes the program sends no list in, a burst of them costing about one
 * read a second (`coalescedRead`).
 */
export function useRecentEvents(page: string, onLanguage: OverlayProps["onLanguage"]): RecentEventsFeed {
  const [settings, setSettings] = useState<RecentEventsSettings>(DEFAULT_RECENT_EVENTS);
  const [events, setEvents] = useState<RecentEvent[]>([]);
  const connect = useRealtimeConnect();
  const shared = useSharedSocket() !== null;

  useEffect(() => {
    const list = coalescedRead(
      () => api.overlayState(VIEW),
      (doc) => {
        const d = doc as unknown as { recentEvents?: RecentEvent[]; recentEventsSettings?: unknown };
        if (Array.isArray(d.recentEvents)) setEvents(d.recentEvents);
        if (isSettings(d.recentEventsSettings)) setSettings(d.recentEventsSettings);
      },
    );
    const reload = list.ask;
    // Inside the OBS page the page's snapshot brings the list and its settings.
    let fromSnapshot = false;
    const cancelRead = firstRead(shared, () => {
      if (!fromSnapshot) reload();
    });
    const stop = connect({
      page,
      withView: true,
      reloadOnNewBuild: true,
      onMessage: (message) => {
        const language = languageOf(message);
        if (language) onLanguage(language);
        if (message.kind === "snapshot") {
          if (!shared) return;
          fromSnapshot = true;
          const d = message.payload as { recentEvents?: unknown; recentEventsSettings?: unknown };
          if (isSettings(d.recentEventsSettings)) setSettings(d.recentEventsSettings);
          // The page's document drops the list once it has changed: then it is read again.
          if (Array.isArray(d.recentEvents)) setEvents(d.recentEvents as RecentEvent[]);
          else reload();
          return;
        }
        if (message.type === "recent_events.settings_updated" && isSettings(message.payload)) setSettings(message.payload);
        else if (LIST_CHANGES.has(message.type) || message.type.startsWith("events.history_")) reload();
      },
    });
    return () => {
      list.stop();
      cancelRead();
      stop();
    };
  }, [page, onLanguage, connect, shared]);

  return { settings, events };
}

/** The panel drawn from its settings and the program's list: the page, its OBS layer and the editor's sample use it. */
export function RecentEventsView({ settings, events }: RecentEventsFeed) {
  const { t, language } = useI18n();
  const shown = events.filter((e) => (settings.showRealEventsOnly ? isReal(e) : true)).slice(0, settings.topN);
  // fontSize 7..14 is the panel's scale: 10 is the normal size of 20 px.
  const style: CSSProperties = { fontSize: `${settings.fontSize * 2}px` };
  return (
    <section className="kv-recent" style={style} aria-label={settings.title}>
      <h1 className="kv-recent__title">{settings.title}</h1>
      {shown.length === 0 ? (
        <p className="kv-recent__empty">{t("overlayFeatures.recent.empty")}</p>
      ) : (
        <ol className="kv-recent__list">
          {shown.map((e) => (
            <li key={e.id} className="kv-recent__item" data-testid="recent-event">
              {/* Names and messages come from viewers: React puts them in as text, never as markup. */}
              <span className="kv-recent__name">{e.donorName ?? "—"}</span>
              {amountOf(e, language) && <span className="kv-recent__amount">{amountOf(e, language)}</span>}
              {settings.showPlatform && (
                <span className="kv-recent__platform">
                  {e.source === "manual" ? t("overlayFeatures.recent.manual") : (PLATFORM_NAMES[e.source] ?? e.source)}
                </span>
              )}
              {settings.showTimerChange && typeof e.addedSeconds === "number" && e.addedSeconds !== 0 && (
                <span className="kv-recent__seconds">{formatSignedDuration(e.addedSeconds)}</span>
              )}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

export function RecentEventsLayer({ page, onLanguage }: OverlayProps) {
  const feed = useRecentEvents(page, onLanguage);
  // Switched off (or not read yet: the default is off), the panel is not drawn at all.
  return feed.settings.enabled ? <RecentEventsView {...feed} /> : null;
}

export default function RecentEventsOverlay(props: OverlayProps) {
  return (
    <main className="kv-overlay" aria-label="Recent events overlay">
      <RecentEventsLayer {...props} />
    </main>
  );
}
