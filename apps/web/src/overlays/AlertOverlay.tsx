// /overlay/alerts/{platform}: the alerts of one platform as the streamer set
// them, with their chime and speech. "sequential" shows one alert after
// another; "overlap" shows each at once, stacked, as the program sends them.
// A card wider or taller than the page (a browser source smaller than the
// card) is scaled down to fit it whole. Also a layer of /overlay/obs.
import { useEffect, useRef, useState } from "react";
import { chimeUrl, isAlertItem, profileOf, type AlertItem, type AlertSettings } from "../lib/alerts";
import { languageOf } from "../lib/envelope";
import { isFontIndex, loadCustomFonts, registerFontIndex } from "../lib/overlayLayout";
import { firstRead, useRealtimeConnect, useSharedSocket } from "../lib/realtimeFeed";
import type { UiLanguage } from "../lib/types";
import { AlertCard, EXIT_MS } from "./AlertCard";
import { FittedCard, pageBox, useBoxSize } from "./FittedCard";
import { api } from "../lib/endpoints";
import "./overlay.css";

export interface AlertOverlayProps {
  page: string;
  onLanguage: (language: UiLanguage) => void;
}

/** An alert that began this long ago is shown for what is left of it, silently. */
const LATE_AUDIO_MS = 2000;
/** The program's pause between the end of the chime and the speech. */
const CHIME_GAP_MS = 60;
/** The shortest time a late alert is still shown. */
const LATE_MIN_MS = 1500;

// The OBS page mounts its five alert layers in one go: they share one read of
// the waiting alerts, each taking its own platform's. The read is forgotten
// once answered, so a layer switched on later starts from a fresh one.
let pendingRead: Promise<{ events: unknown[] }> | null = null;
function readPending(): Promise<{ events: unknown[] }> {
  if (!pendingRead) {
    const read = api.alerts.pending();
    const forget = () => {
      if (pendingRead === read) pendingRead = null;
    };
    read.then(forget, forget);
    pendingRead = read;
  }
  return pendingRead;
}

export function platformOf(page: string): string {
  return page.slice("/overlay/alerts/".length).split("/")[0] ?? "";
}

function playAudio(src: string, volumePercent: number): HTMLAudioElement {
  const audio = new Audio(src);
  audio.volume = Math.max(0, Math.min(100, volumePercent)) / 100;
  void audio.play().catch(() => undefined);
  return audio;
}

interface Shown {
  item: AlertItem;
  leaving: boolean;
}

export default function AlertOverlay({ page, onLanguage }: AlertOverlayProps) {
  const platform = platformOf(page);
  const [settings, setSettings] = useState<AlertSettings | null>(null);
  const [shown, setShown] = useState<Shown[]>([]);
  const settingsRef = useRef<AlertSettings | null>(null);
  settingsRef.current = settings;
  const [pageRef, pageSize] = useBoxSize<HTMLElement>(pageBox);
  const connect = useRealtimeConnect();
  const shared = useSharedSocket() !== null;

  useEffect(() => {
    let stopped = false;
    const audios: HTMLAudioElement[] = [];
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const waiting: AlertItem[] = [];
    const seen = new Set<string>();
    let visible = 0;

    const later = (ms: number, run: () => void) => {
      const timer = setTimeout(() => {
        timers.delete(timer);
        if (!stopped) run();
      }, ms);
      timers.add(timer);
    };

    const speak = (item: AlertItem) => {
      const profile = profileOf(settingsRef.current, platform);
      const variant = profile?.variants?.[item.kind];
      const playSpeech = () => {
        if (!stopped && item.speechAudioUrl) audios.push(playAudio(item.speechAudioUrl, profile?.speechVolume ?? 100));
      };
      if (!variant?.chimeAssetId) {
        playSpeech();
        return;
      }
      const chime = playAudio(chimeUrl(variant.chimeAssetId), profile?.chimeVolume ?? 80);
      audios.push(chime);
      let spoken = false;
      const once = () => {
        if (spoken) return;
        spoken = true;
        later(CHIME_GAP_MS, playSpeech);
      };
      chime.addEventListener("ended", once);
      chime.addEventListener("error", once);
    };

    const show = (item: AlertItem) => {
      visible += 1;
      setShown((list) => [...list, { item, leaving: false }]);
      const started = Date.parse(item.startsAt);
      const age = Number.isFinite(started) ? Math.max(0, Date.now() - started) : 0;
      const left = age > LATE_AUDIO_MS ? Math.max(LATE_MIN_MS, item.durationMs - age) : item.durationMs;
      if (age <= LATE_AUDIO_MS) speak(item);
      later(Math.max(0, left - EXIT_MS), () => setShown((list) => list.map((s) => (s.item.id === item.id ? { ...s, leaving: true } : s))));
      later(left, () => {
        visible -= 1;
        setShown((list) => list.filter((s) => s.item.id !== item.id));
        const next = waiting.shift();
        if (next) show(next);
      });
    };

    const accept = (item: AlertItem) => {
      if (item.platform !== platform || seen.has(item.id)) return;
      seen.add(item.id);
      const overlap = settingsRef.current?.queueMode === "overlap";
      if (visible === 0 || overlap) show(item);
      else waiting.push(item);
    };

    void loadCustomFonts();
    // Inside the OBS page the page's snapshot brings the settings.
    let settingsHeard = false;
    const cancelRead = firstRead(shared, () => {
      if (settingsHeard) return;
      void api.alerts
        .settings()
        .then((doc) => !stopped && !settingsHeard && setSettings(doc))
        .catch(() => undefined);
    });
    void readPending()
      .then((body) => {
        if (stopped) return;
        for (const item of body.events ?? []) if (isAlertItem(item)) accept(item);
      })
      .catch(() => undefined);

    const stop = connect({
      page,
      withView: true,
      reloadOnNewBuild: true,
      onMessage: (message) => {
        const lang = languageOf(message);
        if (lang) onLanguage(lang);
        if (message.kind === "snapshot") {
          const alerts = message.payload.alerts;
          if (shared && typeof alerts === "object" && alerts !== null) {
            settingsHeard = true;
            setSettings(alerts as AlertSettings);
          }
          return;
        }
        if (message.type === "alerts.triggered" && isAlertItem(message.payload)) accept(message.payload);
        if (message.type === "alerts.settings_updated" && typeof message.payload === "object" && message.payload) {
          settingsHeard = true;
          setSettings(message.payload as AlertSettings);
        }
        // The envelope carries the whole index: nothing to read again.
        if (message.type === "fonts.updated" && isFontIndex(message.payload)) registerFontIndex(message.payload);
      },
    });
    return () => {
      stopped = true;
      cancelRead();
      stop();
      for (const timer of timers) clearTimeout(timer);
      for (const a of audios) a.pause();
    };
  }, [page, platform, onLanguage, connect, shared]);

  const profile = profileOf(settings, platform);
  return (
    <main ref={pageRef} className="kv-overlay kv-alert-overlay" aria-label="Alert overlay" data-platform={platform}>
      {shown.map(({ item, leaving }) => (
        <FittedCard key={item.id} page={pageSize}>
          <AlertCard item={item} profile={profile} variant={profile?.variants?.[item.kind]} leaving={leaving} />
        </FittedCard>
      ))}
    </main>
  );
}
