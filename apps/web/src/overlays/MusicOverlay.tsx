// The music overlay page: an OBS browser source, and the same player inside
// the dashboard as its preview player (the dashboard allows no frames, so it
// draws the player itself). It keeps one socket to /ws/music,
// reconnecting 2 s after any close with a new owner id, and plays what the
// program stages on it. Titles, donor names and messages reach the page as
// text only, never as markup.
import { useEffect, useState } from "react";
import { MusicOverlayPlayer, type MusicView } from "./musicOverlayPlayer";
import { reconnectDelayMs } from "../lib/reconnect";
import { MUSIC_BACKOFF, musicSocketUrl, parseMusicMessage } from "./musicOverlayProtocol";
import { useI18n } from "../lib/i18n";
import type { OverlayProps } from "./TimerOverlay";
import "./overlay.css";
import "./musicOverlay.css";

interface MusicPlayerProps {
  preview: boolean;
  onLanguage: OverlayProps["onLanguage"];
  /** The owner id of this player's socket; null while it is disconnected. */
  onOwner?: (owner: string | null) => void;
}

export function MusicPlayerSurface({ preview, onLanguage, onOwner }: MusicPlayerProps) {
  const { t } = useI18n();
  const [view, setView] = useState<MusicView>({ phase: "idle" });
  const [connected, setConnected] = useState(false);

  useEffect(() => {
    let socket: WebSocket | null = null;
    let retry: ReturnType<typeof setTimeout> | null = null;
    let closed = false;
    const player = new MusicOverlayPlayer((reply) => {
      if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify(reply));
    }, setView);

    const connect = () => {
      const ws = new WebSocket(musicSocketUrl(window.location, preview));
      socket = ws;
      ws.onmessage = (frame) => {
        if (typeof frame.data !== "string") return;
        const message = parseMusicMessage(frame.data);
        if (!message) return;
        switch (message.type) {
          case "music.welcome":
            setConnected(true);
            // The dashboard names this player as the owner of its previews.
            onOwner?.(message.owner);
            break;
          case "ui.language":
            onLanguage(message.language);
            break;
          case "music.stage":
            player.stage(message);
            break;
          case "music.skip":
            player.skip(message.token, message.jobId);
            break;
          case "music.stop":
            player.stop(message.jobId);
            break;
        }
      };
      ws.onclose = () => {
        if (socket !== ws) return;
        socket = null;
        setConnected(false);
        player.disconnect();
        onOwner?.(null);
        if (!closed) retry = setTimeout(connect, reconnectDelayMs(MUSIC_BACKOFF, 0));
      };
    };
    connect();
    return () => {
      closed = true;
      if (retry) clearTimeout(retry);
      socket?.close();
      player.stop();
    };
  }, [preview, onLanguage, onOwner]);

  return (
    <main
      className={`kv-music-overlay${preview ? " kv-music-overlay--preview" : ""}`}
      aria-label={t("musicPlayer.overlayLabel")}
      data-testid="music-overlay"
      data-phase={view.phase}
      data-connected={connected ? "true" : "false"}
    >
      {view.phase === "notification" && (
        <section className="kv-music-card kv-music-card--notification" data-testid="music-notification">
          <p className="kv-music-card__donor">{view.donor}</p>
          {view.amount && <p className="kv-music-card__amount">{view.amount}</p>}
          {view.message && <p className="kv-music-card__message">{view.message}</p>}
        </section>
      )}
      {(view.phase === "playing" || view.phase === "closing") && (
        <section
          className={`kv-music-card kv-music-design--${view.design}${view.phase === "closing" ? " kv-music-card--closing" : ""}`}
          data-testid="music-player"
          data-design={view.design}
        >
          <p className="kv-music-card__label">{t("musicPlayer.nowPlaying")}</p>
          <p className="kv-music-card__title" data-testid="music-title">
            {view.title}
          </p>
          <div className="kv-music-card__bar" aria-hidden="true">
            <div className="kv-music-card__fill" style={{ width: `${view.phase === "closing" ? 100 : view.progress}%` }} />
          </div>
        </section>
      )}
      {preview && view.phase === "idle" && (
        <p className="kv-music-overlay__idle">{connected ? t("musicPlayer.previewReady") : t("musicPlayer.previewOffline")}</p>
      )}
    </main>
  );
}

/**
 * The player as a layer of the OBS page: a live player of its own, on its own
 * socket. Two players never share one socket (both would answer the same
 * stage); as separate outputs the program gives each job to one of them.
 */
export function MusicLayer({ onLanguage }: OverlayProps) {
  return <MusicPlayerSurface preview={false} onLanguage={onLanguage} />;
}

export default function MusicOverlay({ onLanguage }: OverlayProps) {
  useEffect(() => {
    document.documentElement.classList.add("kv-overlay-page");
  }, []);
  const preview = new URLSearchParams(window.location.search).get("preview") === "true";
  return <MusicPlayerSurface preview={preview} onLanguage={onLanguage} />;
}
