import { useEffect, useState, type ComponentType, type CSSProperties } from "react";
import { api } from "../lib/endpoints";
import { languageOf, type SocketMessage } from "../lib/envelope";
import {
  isFontIndex,
  isObsLayout,
  isObsPreview,
  loadCustomFonts,
  registerFontIndex,
  type ObsLayer,
  type ObsLayout,
  type ObsPreview,
} from "../lib/overlayLayout";
import { keepOverlayDocument } from "../lib/overlayDocument";
import { connectRealtime } from "../lib/realtime";
import { createRealtimeFeed, SharedSocketContext, type RealtimeFeed } from "../lib/realtimeFeed";
import AlertOverlay from "./AlertOverlay";
import { EmoteWallLayer } from "./EmoteWallOverlay";
import GoalsOverlay from "./GoalsOverlay";
import LeaderboardOverlay from "./LeaderboardOverlay";
import { MusicLayer } from "./MusicOverlay";
import { RecentEventsLayer } from "./RecentEventsOverlay";
import SpinWheelOverlay from "./SpinWheelOverlay";
import { ThrowingStickerLayer } from "./ThrowingStickerOverlay";
import { TimerLayer, type OverlayProps } from "./TimerOverlay";
import "./overlay.css";

const VIEW = "/overlay/obs";

/** What the combined page itself knows of the features, from its own socket. */
export interface ObsFeatures {
  musicEnabled: boolean;
}

interface LayerPage {
  /**
   * The widget's own page, whose rules the layer keeps. The layer follows
   * the combined page's socket, which carries every event of those pages;
   * a widget whose feature has a socket of its own keeps that one.
   */
  page: string;
  Layer: ComponentType<OverlayProps>;
  /**
   * The feature's switch, for a widget whose own page has no settings feed to
   * read it from (the music player only hears its own socket). Absent: the
   * widget reads its switch itself and draws nothing while it is off.
   */
  switchedOn?: (features: ObsFeatures) => boolean;
}

/** The widget each source of the layout draws, one entry per source id the layout offers. */
export const LAYER_PAGES: Record<string, LayerPage> = {
  timer: { page: "/overlay/timer", Layer: TimerLayer },
  "goals-checkpoints": { page: "/overlay/goals/checkpoints", Layer: GoalsOverlay },
  "goals-progress": { page: "/overlay/goals/progress", Layer: GoalsOverlay },
  leaderboard: { page: "/overlay/leaderboard", Layer: LeaderboardOverlay },
  "leaderboard-ticker": { page: "/overlay/leaderboard-ticker", Layer: LeaderboardOverlay },
  "recent-events": { page: "/overlay/recent-events", Layer: RecentEventsLayer },
  spinwheel: { page: "/overlay/spinwheel", Layer: SpinWheelOverlay },
  "alerts-youtube": { page: "/overlay/alerts/youtube", Layer: AlertOverlay },
  "alerts-gank": { page: "/overlay/alerts/gank", Layer: AlertOverlay },
  "alerts-zypage": { page: "/overlay/alerts/zypage", Layer: AlertOverlay },
  "alerts-streamlabs": { page: "/overlay/alerts/streamlabs", Layer: AlertOverlay },
  "alerts-wescan": { page: "/overlay/alerts/wescan", Layer: AlertOverlay },
  music: { page: "/overlay/music", Layer: MusicLayer, switchedOn: (f) => f.musicEnabled },
  "throwing-sticker": { page: "/overlay/throwing-sticker", Layer: ThrowingStickerLayer },
  "emote-wall": { page: "/overlay/emote-wall", Layer: EmoteWallLayer },
};

function useViewport(): [number, number] {
  const [size, setSize] = useState<[number, number]>([window.innerWidth, window.innerHeight]);
  useEffect(() => {
    const onResize = () => setSize([window.innerWidth, window.innerHeight]);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return size;
}

function musicEnabledIn(value: unknown): boolean | null {
  if (typeof value !== "object" || value === null) return null;
  const enabled = (value as { enabled?: unknown }).enabled;
  return typeof enabled === "boolean" ? enabled : null;
}

interface ObsState {
  layout: ObsLayout | null;
  selected: string | null;
  features: ObsFeatures;
}

/**
 * The stored layout, the dashboard's preview while its lease holds, and the
 * switches the page reads for its layers. The page's one socket carries every
 * feature's events; the page acts only on the layout, the preview, the music
 * settings, the language and the font index, and hands every frame on to the
 * layers through `feed`, which keeps the document a later layer starts from.
 */
function useObsState(onLanguage: OverlayProps["onLanguage"], feed: RealtimeFeed): ObsState {
  const [stored, setStored] = useState<ObsLayout | null>(null);
  const [preview, setPreview] = useState<ObsPreview | null>(null);
  const [musicEnabled, setMusicEnabled] = useState(false);
  const [now, setNow] = useState(Date.now());

  useEffect(() => {
    let live = true;
    // The socket's documents are newer than a slow first read's.
    let fromSocket = false;
    // Every layer's text may name a dropped-in font: the faces are loaded once for the whole page.
    void loadCustomFonts();
    const readDoc = (doc: Record<string, unknown>) => {
      if (isObsLayout(doc.obsLayout)) setStored(doc.obsLayout);
      const music = musicEnabledIn(doc.music);
      if (music !== null) setMusicEnabled(music);
    };
    api
      .overlayState(VIEW)
      .then((doc) => {
        if (!live || fromSocket) return;
        readDoc(doc);
        // The layers start from it until the socket's snapshot comes.
        feed.deliver({ kind: "snapshot", payload: doc, language: null }, Date.now());
      })
      .catch(() => undefined);
    api.overlay
      .readPreview()
      .then((r) => r.json())
      .then((p: unknown) => {
        if (live && isObsPreview(p)) setPreview(p);
      })
      .catch(() => undefined);
    const takeFrame = (message: SocketMessage) => {
      const language = languageOf(message);
      if (language) onLanguage(language);
      if (message.kind === "snapshot") {
        readDoc(message.payload);
        return;
      }
      switch (message.type) {
        case "obs.layout":
          if (isObsLayout(message.payload)) setStored(message.payload);
          break;
        case "obs.preview":
          setPreview(isObsPreview(message.payload) ? message.payload : null);
          break;
        case "music.settings_updated": {
          const music = musicEnabledIn(message.payload);
          if (music !== null) setMusicEnabled(music);
          break;
        }
        case "fonts.updated":
          if (isFontIndex(message.payload)) registerFontIndex(message.payload);
          break;
      }
    };
    const stop = connectRealtime({
      page: VIEW,
      withView: true,
      reloadOnNewBuild: true,
      onStatus: feed.setStatus,
      onMessage: (message, receivedAtMs) => {
        fromSocket = true;
        takeFrame(message);
        feed.deliver(message, receivedAtMs);
      },
    });
    return () => {
      live = false;
      stop();
    };
  }, [onLanguage, feed]);

  // A lease that runs out publishes nothing: the page drops the preview itself.
  useEffect(() => {
    if (!preview) return;
    const left = preview.expiresAt - Date.now();
    if (left <= 0) return;
    const timer = setTimeout(() => setNow(Date.now()), left + 50);
    return () => clearTimeout(timer);
  }, [preview]);

  const previewing = preview !== null && preview.expiresAt > now;
  return {
    layout: previewing ? preview.layout : stored,
    selected: previewing ? preview.selected : null,
    features: { musicEnabled },
  };
}

interface FrameProps {
  layer: ObsLayer;
  scale: number;
  selected: boolean;
  features: ObsFeatures;
  onLanguage: OverlayProps["onLanguage"];
}

function Frame({ layer, scale, selected, features, onLanguage }: FrameProps) {
  const entry = LAYER_PAGES[layer.id];
  const on = entry !== undefined && (entry.switchedOn?.(features) ?? true);
  const frame: CSSProperties = {
    left: layer.x * scale,
    top: layer.y * scale,
    width: layer.width * scale,
    height: layer.height * scale,
  };
  // The source page at its own size (the frame divided by the zoom), drawn at zoom.
  const page: CSSProperties = {
    width: layer.width / layer.zoom,
    height: layer.height / layer.zoom,
    transform: `scale(${layer.zoom * scale})`,
  };
  return (
    <div
      className={`kv-obs__frame${selected ? " kv-obs__frame--selected" : ""}`}
      style={frame}
      data-layer={layer.id}
      data-testid={`obs-layer-${layer.id}`}
      data-switched-on={on}
    >
      {entry && on && (
        <div className="kv-obs__page" style={page}>
          <entry.Layer page={entry.page} onLanguage={onLanguage} />
        </div>
      )}
    </div>
  );
}

// The combined page for one browser source: every enabled source of the
// layout in its frame, the canvas scaled to the browser source's size. It
// draws no widget of its own: each frame holds the widget's own renderer.
export default function ObsOverlay(props: OverlayProps) {
  // One socket and one document for the page; every layer follows them.
  const [feed] = useState(() => createRealtimeFeed(keepOverlayDocument));
  const { layout, selected, features } = useObsState(props.onLanguage, feed);
  const [vw, vh] = useViewport();
  if (!layout) return <main className="kv-obs" aria-label="OBS overlay" />;
  const scale = Math.min(vw / layout.width, vh / layout.height);
  return (
    <main className="kv-obs" aria-label="OBS overlay">
      <SharedSocketContext.Provider value={feed}>
        {layout.layers
          .filter((layer) => layer.enabled)
          .map((layer) => (
            <Frame
              key={layer.id}
              layer={layer}
              scale={scale}
              selected={layer.id === selected}
              features={features}
              onLanguage={props.onLanguage}
            />
          ))}
      </SharedSocketContext.Provider>
    </main>
  );
}
