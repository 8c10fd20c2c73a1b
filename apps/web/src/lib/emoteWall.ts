// The emote wall page's rules, kept apart from drawing so they can be tested:
// which effects play, how many items an effect asks for and with which
// pictures, where each item starts, and how the page keeps its socket.

import { EMOTE_WALL } from "../generated/documentRules";
import { MOTION_MODES, type ItemStart } from "./emoteWallMotion";
import { alertMediaUrl } from "./endpoints";
import { parseFrame } from "./envelope";
import { FEATURE_SOCKET_BACKOFF, reconnectDelayMs } from "./reconnect";

export interface EmoteWallArea {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** A rule as the program writes it: all 29 keys, in its order. */
export interface EmoteWallRule {
  id: string;
  name: string;
  enabled: boolean;
  trigger: string;
  pattern: string;
  caseSensitive: boolean;
  audience: string;
  source: string;
  content: string;
  imageId: string;
  soundId: string;
  mode: string;
  launchSide: string;
  collisions: boolean;
  bounce: number;
  count: number;
  countMode: string;
  duration: number;
  size: number;
  sizeVariation: number;
  speed: number;
  spread: number;
  rotation: number;
  opacity: number;
  stagger: number;
  volume: number;
  cooldown: number;
  userCooldown: number;
  area: EmoteWallArea;
}

export interface EmoteWallSettings {
  enabled: boolean;
  firstMatch: boolean;
  maxActive: number;
  rules: EmoteWallRule[];
}

export interface EmoteWallEmote {
  id: string;
  label: string;
  url: string;
  member: boolean;
  aliases?: string[];
}

export interface EmoteWallEffect {
  type: "effect";
  id: number;
  at: number;
  rule: EmoteWallRule;
  emotes: EmoteWallEmote[];
  preview?: boolean;
}

// The choices of a rule, in the order the editor offers them: the program's own lists.
export const TRIGGERS = EMOTE_WALL.rule.trigger.words;
export const PATTERN_TRIGGERS: ReadonlySet<string> = new Set(EMOTE_WALL.patternTriggers);
/** The triggers that compare words, where the case may matter. */
export const TEXT_TRIGGERS: ReadonlySet<string> = new Set(["contains", "exact", "starts_with", "word"]);
export const AUDIENCES = EMOTE_WALL.rule.audience.words;
export const SOURCES = EMOTE_WALL.rule.source.words;
export const CONTENTS = EMOTE_WALL.rule.content.words;
export const LAUNCH_SIDES = EMOTE_WALL.rule.launchSide.words;
export const COUNT_MODES = EMOTE_WALL.rule.countMode.words;
export { MOTION_MODES };

/** The rule every key of which is at the program's default; the id is the caller's. */
export function defaultRule(id: string): EmoteWallRule {
  return { ...EMOTE_WALL.ruleDefaults, id, area: { ...EMOTE_WALL.areaDefaults } };
}

/** The most items one effect asks for, and on screen at once: the program's bounds of a rule's count and of maxActive. */
export const MAX_ITEMS_PER_EFFECT = EMOTE_WALL.rule.count.max;
export const MAX_ON_SCREEN = EMOTE_WALL.settings.maxActive.max;
export const MAX_SOUNDS = 2;
export const SOUND_LIMIT_MS = 11_000;
export const MAX_STAGGER_MS = 5_000;
export const LOAD_WAIT_MS = 8_000;

/** Effects more than 3 s behind or 5 s ahead of this page's clock are dropped. */
export function withinDrift(at: number, now: number): boolean {
  return at >= now - 3_000 && at <= now + 5_000;
}

export function shouldPlay(effect: EmoteWallEffect, enabled: boolean, now: number): boolean {
  return (enabled || effect.preview === true) && withinDrift(effect.at, now);
}

const USER_CONTENT = /^lh[1-6]\.googleusercontent\.com$/;
const IMAGE_HOSTS = new Set(["www.gstatic.com", "yt3.ggpht.com", "yt4.ggpht.com", "fonts.gstatic.com"]);

/** The same hosts the program lets through; anything else is never loaded. */
export function allowedEmoteUrl(text: string): boolean {
  try {
    const url = new URL(text);
    return url.protocol === "https:" && (IMAGE_HOSTS.has(url.hostname) || USER_CONTENT.test(url.hostname));
  } catch {
    return false;
  }
}

/** The first emotes, as many as one effect may show, of which those with an allowed picture. */
export function usableEmotes(emotes: EmoteWallEmote[]): EmoteWallEmote[] {
  return emotes.slice(0, MAX_ITEMS_PER_EFFECT).filter((e) => allowedEmoteUrl(e.url));
}

/** The pictures an effect's items show in turn, and how many items it asks for. */
export function effectPlan(effect: EmoteWallEffect, imageUrl: (id: string) => string | null): { pictures: string[]; count: number } {
  const rule = effect.rule;
  const count = Math.max(1, Math.min(MAX_ITEMS_PER_EFFECT, Math.round(rule.count)));
  if (rule.content === "image") {
    const url = rule.imageId ? imageUrl(rule.imageId) : null;
    return { pictures: url ? [url] : [], count };
  }
  const usable = usableEmotes(effect.emotes).map((e) => e.url);
  const wanted = rule.countMode === "per_emoji" ? count * usable.length : count;
  return { pictures: usable, count: wanted };
}

/** A small seeded generator (mulberry32): the same effect id places its items alike on every page. */
export function seededRandom(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** One item of an effect: where its path starts, when it appears, how long it stays and how far it turns. */
export interface PlannedItem {
  start: ItemStart;
  delayMs: number;
  stayMs: number;
  /** Degrees turned over the whole stay. */
  turn: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The items of one effect, drawn from its seeded random source in a fixed order. */
export function planItems(rule: EmoteWallRule, count: number, random: () => number): PlannedItem[] {
  const shared = [random(), random(), random(), random()];
  const spread = clamp(rule.spread, 0, 100) / 100;
  const bounce = clamp(rule.bounce, 0, 100) / 100;
  const variation = clamp(rule.sizeVariation, 0, 80) / 100;
  const stayMs = Math.max(100, rule.duration * 1000);
  const pick = (draw: number): 1 | -1 => (rule.launchSide === "left" ? 1 : rule.launchSide === "right" ? -1 : draw < 0.5 ? 1 : -1);
  const lineSide = pick(shared[3]);
  const items: PlannedItem[] = [];
  for (let index = 0; index < count; index += 1) {
    const r = Array.from({ length: 8 }, random);
    const size = Math.max(8, rule.size * (1 + (random() * 2 - 1) * variation));
    const sideDraw = random();
    const side = pick(sideDraw);
    const turn = (random() * 2 - 1) * clamp(rule.rotation, 0, 720);
    items.push({
      start: { index, count, size, r, shared, side, lineSide, spread, bounce },
      delayMs: Math.min(MAX_STAGGER_MS, Math.max(0, rule.stagger * 1000 * index)),
      stayMs,
      turn,
    });
  }
  return items;
}

/** What the page needs of the settings view: the switch, the cap and where the media are served. */
export interface WallView {
  enabled: boolean;
  maxActive: number;
  images: Map<string, string>;
  sounds: Map<string, string>;
}

export function readView(body: unknown): WallView {
  const doc = (typeof body === "object" && body !== null ? body : {}) as {
    settings?: { enabled?: unknown; maxActive?: unknown };
    media?: { assets?: { id?: unknown; kind?: unknown }[] };
  };
  const images = new Map<string, string>();
  const sounds = new Map<string, string>();
  for (const asset of Array.isArray(doc.media?.assets) ? doc.media.assets : []) {
    if (typeof asset?.id !== "string") continue;
    if (asset.kind === "image") images.set(asset.id, alertMediaUrl(asset.id));
    else if (asset.kind === "audio") sounds.set(asset.id, alertMediaUrl(asset.id));
  }
  const max = typeof doc.settings?.maxActive === "number" ? doc.settings.maxActive : EMOTE_WALL.settingsDefaults.maxActive;
  return { enabled: doc.settings?.enabled === true, maxActive: clamp(Math.trunc(max), 0, MAX_ON_SCREEN), images, sounds };
}

/** The part of a browser WebSocket the page's link uses. */
export interface LinkSocket {
  readonly readyState: number;
  send(text: string): void;
  close(): void;
  // Typed to take anything a browser passes; the link reads only `data`.
  onopen: ((event: never) => void) | null;
  onmessage: ((event: never) => void) | null;
  onclose: ((event: never) => void) | null;
  onerror: ((event: never) => void) | null;
}

export interface LinkHandlers<V> {
  open: () => LinkSocket;
  load: (signal: AbortSignal) => Promise<V>;
  /** The view in force, or null while there is none (closed, or reloading after a reset). */
  onView: (view: V | null) => void;
  onEffect: (message: EmoteWallEffect) => void;
  onState?: (state: "waiting" | "live") => void;
}

export interface Link {
  /** Reconnect at once if the page is waiting to (back online, visible again). */
  wake(): void;
  report(code: string): void;
  stop(): void;
}

const OPEN = 1;

/**
 * The page's socket: on open and after every reset it loads the view, with
 * 8 s for opening and loading together; a close, an error or that deadline
 * drops the socket and tries again after the back-off, which a success
 * clears.
 */
export function connectEmoteWall<V>(handlers: LinkHandlers<V>): Link {
  let socket: LinkSocket | null = null;
  let failures = 0;
  let retry: ReturnType<typeof setTimeout> | null = null;
  let deadline: ReturnType<typeof setTimeout> | null = null;
  let loading: AbortController | null = null;
  let ready = false;
  let stopped = false;

  const settle = () => {
    if (deadline) clearTimeout(deadline);
    deadline = null;
    loading?.abort();
    loading = null;
  };

  const drop = (ws: LinkSocket) => {
    if (socket !== ws) return;
    socket = null;
    ready = false;
    settle();
    ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
    try {
      ws.close();
    } catch {
      // Already closed.
    }
    handlers.onView(null);
    handlers.onState?.("waiting");
    if (stopped) return;
    retry = setTimeout(connect, reconnectDelayMs(FEATURE_SOCKET_BACKOFF, failures));
    failures += 1;
  };

  // On open the deadline set at connecting still runs: opening and loading
  // share their 8 s. A reload after a reset gets 8 s of its own.
  const load = (ws: LinkSocket) => {
    loading?.abort();
    ready = false;
    handlers.onView(null);
    const controller = new AbortController();
    loading = controller;
    deadline ??= setTimeout(() => drop(ws), LOAD_WAIT_MS);
    handlers.load(controller.signal).then(
      (view) => {
        if (socket !== ws || loading !== controller) return;
        settle();
        ready = true;
        failures = 0;
        handlers.onView(view);
        handlers.onState?.("live");
      },
      () => {
        if (loading === controller) drop(ws);
      },
    );
  };

  function connect() {
    retry = null;
    if (stopped || socket) return;
    const ws = handlers.open();
    socket = ws;
    deadline = setTimeout(() => drop(ws), LOAD_WAIT_MS);
    ws.onopen = () => load(ws);
    ws.onclose = () => drop(ws);
    ws.onerror = () => drop(ws);
    ws.onmessage = (event: { data: unknown }) => {
      const message = parseFrame(String(event.data));
      if (message?.type === "reset") load(ws);
      else if (message?.type === "effect" && ready) handlers.onEffect(message as unknown as EmoteWallEffect);
    };
  }

  connect();
  return {
    wake() {
      if (stopped || socket) return;
      if (retry) clearTimeout(retry);
      connect();
    },
    report(code) {
      if (socket && ready && socket.readyState === OPEN) socket.send(JSON.stringify({ type: "report", code }));
    },
    stop() {
      stopped = true;
      if (retry) clearTimeout(retry);
      if (socket) drop(socket);
    },
  };
}
