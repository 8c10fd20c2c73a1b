// The emote wall's page in OBS: it keeps one socket to /ws/emote-wall (see
// connectEmoteWall) and plays what it hears on the wall's stage
// (emoteWallStage.ts). Chat texts only ever reach the page as attributes,
// never as markup. The stage is the View the dashboard's sample plays its own
// effects on.
import { useEffect, useRef } from "react";
import { connectEmoteWall, readView, type Link, type WallView } from "../lib/emoteWall";
import { WallStage } from "./emoteWallStage";
import type { OverlayProps } from "./TimerOverlay";
import { api } from "../lib/endpoints";
import "./overlay.css";

function socketUrl(): string {
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${window.location.host}/ws/emote-wall`;
}

async function loadView(signal: AbortSignal): Promise<WallView> {
  const response = await api.emoteWall.pageView(signal);
  if (!response.ok) throw new Error(`emote wall view ${response.status}`);
  return readView(await response.json());
}

/**
 * The wall's stage: the page, its OBS layer and the editor's sample draw on
 * it. `drive` feeds the stage (the page's socket, the sample's effects) and
 * answers how to let go of it; keep it stable, a new one makes a new stage.
 */
export function EmoteWallView({ drive }: { drive: (stage: WallStage) => () => void }) {
  const stageRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const el = stageRef.current;
    if (!el) return;
    const stage = new WallStage(el);
    const release = drive(stage);
    return () => {
      release();
      stage.dispose();
    };
  }, [drive]);
  return <div className="kv-emote-wall" ref={stageRef} data-state="waiting" data-testid="emote-wall-stage" />;
}

/** The page's feed: its socket's view and effects, played on the stage. */
function driveFromSocket(stage: WallStage): () => void {
  let link: Link | null = null;
  stage.report = (code) => link?.report(code);
  link = connectEmoteWall<WallView>({
    open: () => new WebSocket(socketUrl()),
    load: loadView,
    onView: (view) => {
      // Opening, a reset and a lost socket all start from an empty wall.
      if (!view) stage.clear();
      stage.view = view;
    },
    onEffect: (effect) => stage.play(effect),
    onState: (state) => stage.showState(state),
  });
  const wake = () => link?.wake();
  const onVisible = () => {
    if (document.visibilityState === "visible") wake();
  };
  window.addEventListener("online", wake);
  document.addEventListener("visibilitychange", onVisible);
  return () => {
    window.removeEventListener("online", wake);
    document.removeEventListener("visibilitychange", onVisible);
    link?.stop();
  };
}

export function EmoteWallLayer(_props: OverlayProps) {
  return <EmoteWallView drive={driveFromSocket} />;
}

export default function EmoteWallOverlay(props: OverlayProps) {
  return (
    <main className="kv-overlay" aria-label="Emote wall overlay">
      <EmoteWallLayer {...props} />
    </main>
  );
}
