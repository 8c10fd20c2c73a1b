import { parseSocketMessage, type SocketMessage } from "./envelope";
import { REALTIME_BACKOFF, reconnectDelayMs } from "./reconnect";

export type SocketStatus = "connecting" | "live" | "offline";

export interface RealtimeOptions {
  /** Page path sent as `view` and in the hello; it decides what the program sends. */
  page: string;
  /** Overlay pages name their view so the program filters for them; the dashboard does not. */
  withView: boolean;
  onMessage: (message: SocketMessage, receivedAtMs: number) => void;
  onStatus?: (status: SocketStatus) => void;
  /** After a lost connection, reload the page when the program now serves another build. */
  reloadOnNewBuild?: boolean;
}

/**
 * How long a connected page waits for its snapshot before it reads its
 * document by HTTP: the combined page's snapshot needs every feature's
 * document, and when one of them cannot be read the program sends none.
 */
export const SNAPSHOT_WAIT_MS = 3000;

export function socketUrl(page: string, withView: boolean): string {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const query = withView ? `?view=${encodeURIComponent(page)}` : "";
  return `${scheme}//${location.host}/ws${query}`;
}

function currentEntryScript(doc: Document): string | null {
  const script = doc.querySelector<HTMLScriptElement>('script[type="module"][src]');
  return script ? new URL(script.src, location.href).pathname : null;
}

/** The entry script named by an index.html text, as a path. */
export function entryScriptOf(html: string): string | null {
  const match = /<script[^>]*type="module"[^>]*src="([^"]+)"/.exec(html);
  return match ? new URL(match[1], location.href).pathname : null;
}

/**
 * A page's /ws connection: sends its hello, hands every frame on, and after a
 * drop (the program restarted or closed) retries with growing pauses. Nothing
 * runs between frames except the one pending retry.
 */
export function connectRealtime(options: RealtimeOptions): () => void {
  let socket: WebSocket | null = null;
  let failures = 0;
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  let closed = false;
  let hadConnection = false;

  const setStatus = (status: SocketStatus) => options.onStatus?.(status);

  async function newBuildServed(): Promise<boolean> {
    try {
      const response = await fetch(location.pathname, { cache: "no-store" });
      const type = response.headers.get("content-type") ?? "";
      if (!response.ok || !type.includes("text/html")) return false;
      const served = entryScriptOf(await response.text());
      const running = currentEntryScript(document);
      return served !== null && running !== null && served !== running;
    } catch {
      return false;
    }
  }

  function open() {
    if (closed) return;
    setStatus("connecting");
    const ws = new WebSocket(socketUrl(options.page, options.withView));
    socket = ws;
    ws.onopen = () => {
      failures = 0;
      ws.send(JSON.stringify({ type: "client.hello", page: options.page }));
      setStatus("live");
      if (hadConnection && options.reloadOnNewBuild) {
        void newBuildServed().then((changed) => {
          if (changed && !closed) location.reload();
        });
      }
      hadConnection = true;
    };
    ws.onmessage = (event) => {
      if (typeof event.data !== "string") return;
      const message = parseSocketMessage(event.data);
      if (message) options.onMessage(message, Date.now());
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      if (closed) return;
      setStatus("offline");
      retryTimer = setTimeout(open, reconnectDelayMs(REALTIME_BACKOFF, failures));
      failures += 1;
    };
  }

  open();
  return () => {
    closed = true;
    if (retryTimer) clearTimeout(retryTimer);
    socket?.close();
    socket = null;
  };
}
