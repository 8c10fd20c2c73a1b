// The emote wall page's rules, kept apart from drawing so they can be tested:
// which effects play, how many items an effect asks for and with which
// pictures, where they start, and how the socket backs off.

export interface EmoteWallArea {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface EmoteWallRule {
  id: string;
  content: string;
  imageId: string;
  soundId: string;
  mode: string;
  launchSide: string;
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
  area: EmoteWallArea;
}

export interface EmoteWallEmote {
  id: string;
  label: string;
  url: string;
  member: boolean;
}

export interface EmoteWallEffect {
  type: "effect";
  id: number;
  at: number;
  rule: EmoteWallRule;
  emotes: EmoteWallEmote[];
  preview?: boolean;
}

export const MAX_ITEMS_PER_EFFECT = 40;
export const MAX_ON_SCREEN = 160;
export const MAX_SOUNDS = 2;
export const SOUND_LIMIT_MS = 11_000;
export const MAX_STAGGER_MS = 5_000;
export const LOAD_WAIT_MS = 8_000;

/** 500 ms doubled after each failed attempt (counting at most 5), at most 10 s. */
export function reconnectDelayMs(failures: number): number {
  return Math.min(10_000, 500 * 2 ** Math.min(Math.max(failures, 0), 5));
}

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

/** The first 40 emotes, of which those with an allowed picture. */
export function usableEmotes(emotes: EmoteWallEmote[]): EmoteWallEmote[] {
  return emotes.slice(0, MAX_ITEMS_PER_EFFECT).filter((e) => allowedEmoteUrl(e.url));
}

/** The pictures an effect's items show in turn, and how many items it asks for. */
export function effectPlan(
  effect: EmoteWallEffect,
  mediaUrl: (id: string) => string | null,
): { pictures: string[]; count: number } {
  const rule = effect.rule;
  const count = Math.max(1, Math.min(MAX_ITEMS_PER_EFFECT, Math.round(rule.count)));
  if (rule.content === "image") {
    const url = rule.imageId ? mediaUrl(rule.imageId) : null;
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

export interface ItemPath {
  delayMs: number;
  durationMs: number;
  size: number;
  opacity: number;
  keyframes: { left: string; top: string; transform: string; opacity: number }[];
}

const FALLING = new Set(["rain", "snow", "leaves", "corners_drop", "side_drop", "fountain_drop", "jump_drop"]);
const RISING = new Set(["float", "random_float", "fountain", "jump", "jump_fade", "bounce"]);
const CROSSING = new Set(["side_throw", "parade", "shooting_star", "wave"]);

/** Where one item goes, in percent of the page, from the rule and the effect's random source. */
export function itemPath(rule: EmoteWallRule, index: number, random: () => number): ItemPath {
  const area = rule.area ?? { x: 0, y: 0, w: 100, h: 100 };
  const spread = Math.max(0, Math.min(100, rule.spread)) / 100;
  const across = area.x + area.w * (0.5 + (random() - 0.5) * spread);
  const down = area.y + area.h * (0.5 + (random() - 0.5) * spread);
  const variation = (random() * 2 - 1) * (rule.sizeVariation / 100);
  const size = Math.max(8, rule.size * (1 + variation));
  const turn = (random() * 2 - 1) * rule.rotation;
  const speed = rule.speed > 0 ? rule.speed : 1;
  const durationMs = Math.max(200, (rule.duration * 1000) / speed);
  const delayMs = Math.min(MAX_STAGGER_MS, Math.max(0, rule.stagger * 1000 * index));
  const opacity = Math.max(0, Math.min(100, rule.opacity)) / 100;
  const at = (x: number, y: number, rotate: number, scale: number, o: number) => ({
    left: `${x}%`,
    top: `${y}%`,
    transform: `translate(-50%, -50%) rotate(${rotate}deg) scale(${scale})`,
    opacity: o,
  });
  let keyframes;
  if (FALLING.has(rule.mode)) {
    keyframes = [at(across, area.y, 0, 1, opacity), at(across + (random() - 0.5) * 10, area.y + area.h, turn, 1, opacity)];
  } else if (RISING.has(rule.mode)) {
    const fade = rule.mode === "jump_fade" ? 0 : opacity;
    keyframes = [at(across, area.y + area.h, 0, 1, opacity), at(across + (random() - 0.5) * 10, area.y, turn, 1, fade)];
  } else if (CROSSING.has(rule.mode)) {
    const fromLeft = rule.launchSide === "left" || (rule.launchSide === "both" && random() < 0.5);
    const [from, to] = fromLeft ? [area.x, area.x + area.w] : [area.x + area.w, area.x];
    keyframes = [at(from, down, 0, 1, opacity), at(to, down, turn, 1, opacity)];
  } else {
    // Bursts, spirals and the rest: appear where they are placed, grow and fade.
    keyframes = [at(across, down, 0, 0.4, opacity), at(across, down, turn, 1, opacity), at(across, down, turn * 2, 1.1, 0)];
  }
  return { delayMs, durationMs, size, opacity, keyframes };
}
