import { useEffect, useState, type ComponentType, type CSSProperties } from "react";
import { api } from "../lib/endpoints";
import { isObsLayout, isObsPreview, type ObsLayer, type ObsLayout, type ObsPreview } from "../lib/overlayLayout";
import { connectRealtime } from "../lib/realtime";
import AlertOverlay from "./AlertOverlay";
import { EmoteWallLayer } from "./EmoteWallOverlay";
import { RecentEventsLayer } from "./RecentEventsOverlay";
import { ThrowingStickerLayer } from "./ThrowingStickerOverlay";
import { TimerLayer, type OverlayProps } from "./TimerOverlay";
import "./overlay.css";

const VIEW = "/overlay/obs";

/** The page each layer draws; a source whose page is not in this build shows nothing. */
const LAYER_PAGES: Record<string, { page: string; Layer: ComponentType<OverlayProps> }> = {
  timer: { page: "/overlay/timer", Layer: TimerLayer },
  "recent-events": { page: "/overlay/recent-events", Layer: RecentEventsLayer },
  "throwing-sticker": { page: "/overlay/throwing-sticker", Layer: ThrowingStickerLayer },
  "emote-wall": { page: "/overlay/emote-wall", Layer: EmoteWallLayer },
  "alerts-youtube": { page: "/overlay/alerts/youtube", Layer: AlertOverlay },
  "alerts-gank": { page: "/overlay/alerts/gank", Layer: AlertOverlay },
  "alerts-zypage": { page: "/overlay/alerts/zypage", Layer: AlertOverlay },
  "alerts-streamlabs": { page: "/overlay/alerts/streamlabs", Layer: AlertOverlay },
  "alerts-wescan": { page: "/overlay/alerts/wescan", Layer: AlertOverlay },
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

/** The stored layout, and the dashboard's preview while its lease holds. */
function useObsLayout(onLanguage: OverlayProps["onLanguage"]): { layout: ObsLayout | null; selected: string | null } {
  const [stored, setStored] = useState<ObsLayout | null>(null);
  const [preview, setPreview] = useState<ObsPreview | null>(null);
  const [now, setNow] = useState(Date.now());

  useEffect(() => {
    let live = true;
    api
      .overlayState(VIEW)
      .then((doc) => {
        if (live && isObsLayout(doc.obsLayout)) setStored(doc.obsLayout);
      })
      .catch(() => undefined);
    fetch("/api/obs/preview", { cache: "no-store" })
      .then((r) => r.json())
      .then((p: unknown) => {
        if (live && isObsPreview(p)) setPreview(p);
      })
      .catch(() => undefined);
    const stop = connectRealtime({
      page: VIEW,
      withView: true,
      reloadOnNewBuild: true,
      onMessage: (message) => {
        if (message.kind === "snapshot") {
          if (isObsLayout(message.payload.obsLayout)) setStored(message.payload.obsLayout);
          return;
        }
        if (message.type === "obs.layout" && isObsLayout(message.payload)) setStored(message.payload);
        else if (message.type === "obs.preview") setPreview(isObsPreview(message.payload) ? message.payload : null);
      },
    });
    return () => {
      live = false;
      stop();
    };
  }, [onLanguage]);

  // A lease that runs out publishes nothing: the page drops the preview itself.
  useEffect(() => {
    if (!preview) return;
    const left = preview.expiresAt - Date.now();
    if (left <= 0) return;
    const timer = setTimeout(() => setNow(Date.now()), left + 50);
    return () => clearTimeout(timer);
  }, [preview]);

  const previewing = preview !== null && preview.expiresAt > now;
  return { layout: previewing ? preview.layout : stored, selected: previewing ? preview.selected : null };
}

function Frame({ layer, scale, selected, props }: { layer: ObsLayer; scale: number; selected: boolean; props: OverlayProps }) {
  const entry = LAYER_PAGES[layer.id];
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
    >
      {entry && (
        <div className="kv-obs__page" style={page}>
          <entry.Layer page={entry.page} onLanguage={props.onLanguage} />
        </div>
      )}
    </div>
  );
}

// The combined page for one browser source: every enabled source of the
// layout in its frame, the canvas scaled to the browser source's size.
export default function ObsOverlay(props: OverlayProps) {
  const { layout, selected } = useObsLayout(props.onLanguage);
  const [vw, vh] = useViewport();
  if (!layout) return <main className="kv-obs" aria-label="OBS overlay" />;
  const scale = Math.min(vw / layout.width, vh / layout.height);
  return (
    <main className="kv-obs" aria-label="OBS overlay">
      {layout.layers
        .filter((layer) => layer.enabled)
        .map((layer) => (
          <Frame key={layer.id} layer={layer} scale={scale} selected={layer.id === selected} props={props} />
        ))}
    </main>
  );
}
