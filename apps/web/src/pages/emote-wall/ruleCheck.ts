// The emote wall editor's bounds: the same limits, in the same order, with
// which the program refuses a save, so the form can bound every box and, when
// something is refused, name the rule and the field (the program names only
// a code).

import {
  AUDIENCES,
  CONTENTS,
  COUNT_MODES,
  LAUNCH_SIDES,
  MOTION_MODES,
  PATTERN_TRIGGERS,
  SOURCES,
  TRIGGERS,
  type EmoteWallArea,
  type EmoteWallRule,
  type EmoteWallSettings,
} from "../../lib/emoteWall";

export const MAX_RULES = 64;
export const MAX_ACTIVE = { min: 10, max: 160 } as const;

export type NumberKey =
  | "bounce" | "count" | "duration" | "size" | "sizeVariation" | "speed" | "spread" | "rotation" | "opacity"
  | "stagger" | "volume" | "cooldown" | "userCooldown";

export interface Bound {
  min: number;
  max: number;
  step: number;
  integer?: boolean;
}

/** Every number of a rule with the range the program accepts and the step the form offers. */
export const RULE_BOUNDS: Record<NumberKey, Bound> = {
  bounce: { min: 0, max: 100, step: 1 },
  count: { min: 1, max: 40, step: 1, integer: true },
  duration: { min: 0.4, max: 30, step: 0.1 },
  size: { min: 16, max: 400, step: 1 },
  sizeVariation: { min: 0, max: 80, step: 1 },
  speed: { min: 0.2, max: 3, step: 0.1 },
  spread: { min: 0, max: 100, step: 1 },
  rotation: { min: 0, max: 720, step: 5 },
  opacity: { min: 5, max: 100, step: 1 },
  stagger: { min: 0, max: 1, step: 0.01 },
  volume: { min: 0, max: 100, step: 1 },
  cooldown: { min: 0, max: 300, step: 0.1 },
  userCooldown: { min: 0, max: 3600, step: 1 },
};

/** Text lengths, in bytes of UTF-8 as the program counts them. */
export const TEXT_LIMITS = { id: 64, name: 160, pattern: 512, imageId: 256, soundId: 256 } as const;

export const AREA_BOUNDS = {
  x: { min: 0, max: 100 },
  y: { min: 0, max: 100 },
  w: { min: 1, max: 100 },
  h: { min: 1, max: 100 },
} as const;
/** x + w and y + h may reach a hair past 100, so a box drawn to the edge is never refused for rounding. */
export const AREA_EDGE = 100.001;

/** The ranges the program checks, in the order it checks them after `count`. */
const RANGE_ORDER: NumberKey[] = [
  "duration", "size", "sizeVariation", "speed", "spread", "rotation", "opacity", "stagger", "volume", "cooldown",
  "userCooldown",
];

export type Failure =
  | "maxActive" | "tooManyRules" | "idLength" | "idRepeated" | "tooLong" | "notInList" | "range" | "media" | "area"
  | "patternRequired" | "imageRequired";

export interface Problem {
  /** The program's code for it. */
  code: string;
  failure: Failure;
  /** Index of the rule, or null for the settings themselves. */
  rule: number | null;
  /** The rule key (or "maxActive", "rules", "area"). */
  field: string;
  min?: number;
  max?: number;
}

const encoder = new TextEncoder();
const bytes = (text: string) => encoder.encode(text).length;
const finiteIn = (v: number, lo: number, hi: number) => Number.isFinite(v) && v >= lo && v <= hi;
const blank = (text: string) => /^\p{White_Space}*$/u.test(text);
// Code points 0 to 31 and 127 to 159, as the program refuses in media ids.
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const badMediaId = (id: string) => bytes(id) > TEXT_LIMITS.imageId || /[/\\]/.test(id) || CONTROL.test(id);
const listed = (list: readonly string[], value: string) => list.includes(value);

function checkRule(rule: EmoteWallRule, index: number, ids: Set<string>): Problem | null {
  const at = (code: string, failure: Failure, field: string, extra: Partial<Problem> = {}): Problem => ({
    code, failure, rule: index, field, ...extra,
  });
  const idBytes = bytes(rule.id);
  if (idBytes < 1 || idBytes > TEXT_LIMITS.id) return at("emote_wall_rule", "idLength", "id");
  if (ids.has(rule.id)) return at("emote_wall_rule", "idRepeated", "id");
  ids.add(rule.id);
  if (bytes(rule.name) > TEXT_LIMITS.name) return at("emote_wall_rule", "tooLong", "name", { max: TEXT_LIMITS.name });
  if (bytes(rule.pattern) > TEXT_LIMITS.pattern) {
    return at("emote_wall_rule", "tooLong", "pattern", { max: TEXT_LIMITS.pattern });
  }
  if (!listed(TRIGGERS, rule.trigger)) return at("emote_wall_trigger", "notInList", "trigger");
  if (!listed(AUDIENCES, rule.audience)) return at("emote_wall_source", "notInList", "audience");
  if (!listed(SOURCES, rule.source)) return at("emote_wall_source", "notInList", "source");
  if (!listed(CONTENTS, rule.content)) return at("emote_wall_mode", "notInList", "content");
  if (!listed(MOTION_MODES, rule.mode)) return at("emote_wall_mode", "notInList", "mode");
  if (!listed(LAUNCH_SIDES, rule.launchSide)) return at("emote_wall_motion", "notInList", "launchSide");
  const range = (key: NumberKey, code = "emote_wall_range") => {
    const b = RULE_BOUNDS[key];
    return finiteIn(rule[key], b.min, b.max) ? null : at(code, "range", key, { min: b.min, max: b.max });
  };
  const bounce = range("bounce", "emote_wall_motion");
  if (bounce) return bounce;
  if (badMediaId(rule.imageId)) return at("emote_wall_media", "media", "imageId");
  if (badMediaId(rule.soundId)) return at("emote_wall_media", "media", "soundId");
  if (!Number.isInteger(rule.count) || rule.count < 1 || rule.count > 40) return range("count");
  if (!listed(COUNT_MODES, rule.countMode)) return at("emote_wall_range", "notInList", "countMode");
  for (const key of RANGE_ORDER) {
    const problem = range(key);
    if (problem) return problem;
  }
  const a = rule.area;
  const inArea = (k: keyof typeof AREA_BOUNDS) => finiteIn(a[k], AREA_BOUNDS[k].min, AREA_BOUNDS[k].max);
  if (!inArea("x") || !inArea("y") || !inArea("w") || !inArea("h") || a.x + a.w > AREA_EDGE || a.y + a.h > AREA_EDGE) {
    return at("emote_wall_area", "area", "area");
  }
  if (rule.enabled) {
    if (PATTERN_TRIGGERS.has(rule.trigger) && blank(rule.pattern)) {
      return at("emote_wall_pattern_required", "patternRequired", "pattern");
    }
    if (rule.content === "image" && rule.imageId === "") return at("emote_wall_image_required", "imageRequired", "imageId");
  }
  return null;
}

/** The first thing the program would refuse in these settings, or null. */
export function checkSettings(settings: EmoteWallSettings): Problem | null {
  if (settings.rules.length > MAX_RULES) return { code: "emote_wall_limits", failure: "tooManyRules", rule: null, field: "rules", max: MAX_RULES };
  if (!Number.isInteger(settings.maxActive) || !finiteIn(settings.maxActive, MAX_ACTIVE.min, MAX_ACTIVE.max)) {
    return { code: "emote_wall_limits", failure: "maxActive", rule: null, field: "maxActive", ...MAX_ACTIVE };
  }
  const ids = new Set<string>();
  for (let i = 0; i < settings.rules.length; i += 1) {
    const problem = checkRule(settings.rules[i], i, ids);
    if (problem) return problem;
  }
  return null;
}

const round1 = (v: number) => Math.round(v * 10) / 10;
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The area moved or resized by a drag of (dx, dy) percent, kept inside the overlay. */
export function dragArea(start: EmoteWallArea, how: "move" | "resize", dx: number, dy: number): EmoteWallArea {
  if (how === "move") {
    return { ...start, x: round1(clamp(start.x + dx, 0, 100 - start.w)), y: round1(clamp(start.y + dy, 0, 100 - start.h)) };
  }
  return { ...start, w: round1(clamp(start.w + dx, 1, 100 - start.x)), h: round1(clamp(start.h + dy, 1, 100 - start.y)) };
}
