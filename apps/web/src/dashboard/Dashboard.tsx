import { useCallback, useEffect, useRef, useState } from "react";
import { errorMessage, loadAdminToken } from "../lib/api";
import { clockOffsetFrom } from "../lib/countdown";
import { api } from "../lib/endpoints";
import { languageOf, needsStateRefresh, timerFromMessage } from "../lib/envelope";
import { useI18n } from "../lib/i18n";
import { connectRealtime, type SocketStatus } from "../lib/realtime";
import type { ConnectionRow, StateDocument, TimerState, UiLanguage } from "../lib/types";
import { HeaderBar } from "./HeaderBar";
import { EventsPanel, LedgerPanel, ReviewPanel } from "./EventsPanels";
import { HistoryPanel } from "./HistoryPanel";
import { ConnectorsPanel, OverlayLinksPanel } from "./InfoPanels";
import { ManualDonationPanel } from "./ManualDonationPanel";
import { MembershipPanel } from "./MembershipPanel";
import { AppearancePanel, ReductionRulePanel, TimerRulePanel } from "./RulePanels";
import { TimerPanel } from "./TimerPanel";
import { TotalsPanel } from "./TotalsPanel";
import { ConnectorSettingsPanel } from "../pages/connectors/ConnectorSettingsPanel";
import { RawFrameInspector } from "../pages/connectors/RawFrameInspector";
import { YoutubeAccountCard } from "../pages/connectors/YoutubeAccountCard";
import { YoutubeWebSessionCard } from "../pages/connectors/YoutubeWebSessionCard";
import { ConfigurationPanel } from "../pages/system/ConfigurationPanel";
import { SupportPanel } from "../pages/system/SupportPanel";
import { UpdatePanel } from "../pages/system/UpdatePanel";
import { MusicEnginePanel } from "../pages/music/MusicEnginePanel";
import { MusicSettingsPanel } from "../pages/music/MusicSettingsPanel";
import { AiVoiceInstallPanel } from "../pages/aiVoice/AiVoiceInstallPanel";
import { ThrowingStickerPanel } from "../pages/throwing-sticker/ThrowingStickerPanel";
import { AlertsPanel } from "../pages/alerts/AlertsPanel";
import { GoalsPanel, LeaderboardPanel, SpinWheelPanel } from "../pages/overlay-features/OverlayFeaturesPanels";
import { ObsLayoutPanel } from "../pages/overlay-features/ObsLayoutPanel";
import { RecentEventsPanel } from "../pages/overlay-features/RecentEventsPanel";
import { EmoteWallPanel } from "../pages/emote-wall/EmoteWallPanel";
import "./dashboard.css";

export interface DashboardProps {
  language: UiLanguage;
  onLanguage: (language: UiLanguage) => void;
}

/** Pause before re-reading the state after a burst of realtime changes. */
const REFRESH_DEBOUNCE_MS = 250;

function newerTimer(current: TimerState | null, next: TimerState | undefined): TimerState | null {
  if (!next) return current;
  if (current && current.sessionId === next.sessionId && next.version < current.version) return current;
  return next;
}

export default function Dashboard({ language, onLanguage }: DashboardProps) {
  const { t } = useI18n();
  const [state, setState] = useState<StateDocument | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [timer, setTimer] = useState<TimerState | null>(null);
  const [clockOffsetMs, setClockOffset] = useState(0);
  const [socketStatus, setSocketStatus] = useState<SocketStatus>("connecting");
  const [token, setToken] = useState(loadAdminToken);
  const timerRef = useRef<TimerState | null>(null);
  const refreshTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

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
        if (needsStateRefresh(message.type)) scheduleRefresh();
      },
    });
    return () => {
      stop();
      if (refreshTimer.current) clearTimeout(refreshTimer.current);
    };
  }, [acceptState, acceptTimer, onLanguage, scheduleRefresh]);

  return (
    <div className="kv-dash">
      <a className="kv-skip" href="#kv-main">
        {t("app.skipToContent")}
      </a>
      <HeaderBar
        language={language}
        onLanguage={onLanguage}
        socketStatus={socketStatus}
        token={token}
        onToken={setToken}
        sessionName={state?.session?.name}
      />
      <main id="kv-main" className="kv-grid">
        {loadError !== null && <LoadingNotice error={loadError} />}
        {state === null ? (
          loadError === null && <LoadingNotice error={null} />
        ) : (
          <>
            <TimerPanel timer={timer} clockOffsetMs={clockOffsetMs} onTimer={acceptTimer} />
            {state.totals && <TotalsPanel totals={state.totals} />}
            <ManualDonationPanel onOutcome={(o) => acceptTimer(o.timer ?? undefined)} />
            <ReviewPanel events={state.recentEvents ?? []} onChanged={scheduleRefresh} onTimer={acceptTimer} />
            <EventsPanel events={state.recentEvents ?? []} onChanged={scheduleRefresh} />
            {/* Editors of documents this page could not read stay hidden rather than offer defaults as if stored. */}
            {state.ledger && <LedgerPanel ledger={state.ledger} onChanged={scheduleRefresh} />}
            {state.rule && <TimerRulePanel rule={state.rule} onSaved={scheduleRefresh} />}
            {state.reductionRule && <ReductionRulePanel rule={state.reductionRule} onSaved={scheduleRefresh} />}
            {state.timerAppearance && (
              <AppearancePanel appearance={state.timerAppearance} timer={timer} clockOffsetMs={clockOffsetMs} onSaved={scheduleRefresh} />
            )}
            {state.membershipValuations && <MembershipPanel state={state} onChanged={scheduleRefresh} onTimer={acceptTimer} />}
            <HistoryPanel onChanged={scheduleRefresh} />
            {state.connections && <ConnectorsPanel connections={state.connections} pages={state.alertRuntime?.connectedPages} />}
            <OverlayLinksPanel origin={state.alertRuntime?.origin} />
            <ConnectorSettingsPanel />
            <YoutubeAccountCard />
            <YoutubeWebSessionCard />
            <RawFrameInspector />
            <UpdatePanel />
            <SupportPanel />
            <ConfigurationPanel />
            <ThrowingStickerPanel />
            <AlertsPanel />
            <SpinWheelPanel />
            <GoalsPanel />
            <LeaderboardPanel />
            <RecentEventsPanel />
            <EmoteWallPanel />
            <ObsLayoutPanel />
            <MusicEnginePanel />
            <MusicSettingsPanel />
            <AiVoiceInstallPanel />
          </>
        )}
      </main>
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
