// The emote wall editor's bounds and check, read from the program's own
// tables (generated from the C++ document tables at build time), so the form
// can bound every box and, when something is refused, name the rule and the
// field (the program names only a code).

import { EMOTE_WALL } from "../../../generated/documentRules";
import { bounds, fieldFailure, firstProblem, type FieldFailure } from "../../../lib/documentRules";
import type { EmoteWallArea, EmoteWallRule, EmoteWallSettings } from "../../../lib/emoteWall";

const { settings: SETTINGS, rule: RULE, area: AREA } = EMOTE_WALL;

export const MAX_RULES = SETTINGS.rules.max;
export const MAX_ACTIVE = bounds(SETTINGS.maxActive);

export type NumberKey =
  | "bounce"
  | "count"
  | "duration"
  | "size"
  | "sizeVariation"
  | "speed"
  | "spread"
  | "rotation"
  | "opacity"
  | "stagger"
  | "volume"
  | "cooldown"
  | "userCooldown";

export interface Bound {
  min: number;
  max: number;
  step: number;
  integer?: boolean;
}

/** The step each number box moves by; its range is the program's. */
const STEPS: Record<NumberKey, number> = {
  bounce: 1,
  count: 1,
  duration: 0.1,
  size: 1,
  sizeVariation: 1,
  speed: 0.1,
  spread: 1,
  rotation: 5,
  opacity: 1,
  stagger: 0.01,
  volume: 1,
  cooldown: 0.1,
  userCooldown: 1,
};

/** Every number of a rule with the range the program accepts and the step the form offers. */
export const RULE_BOUNDS = Object.fromEntries(
  (Object.keys(STEPS) as NumberKey[]).map((key) => {
    const rule = RULE[key];
    return [key, { ...bounds(rule), step: STEPS[key], ...(rule.kind === "integer" ? { integer: true } : {}) }];
  }),
) as Record<NumberKey, Bound>;

export const AREA_BOUNDS = {
  x: bounds(AREA.x),
  y: bounds(AREA.y),
  w: bounds(AREA.w),
  h: bounds(AREA.h),
} as const;

export type Failure =
  | "maxActive"
  | "tooManyRules"
  | "idLength"
  | "idRepeated"
  | "tooLong"
  | "notInList"
  | "range"
  | "media"
  | "area"
  | "patternRequired"
  | "imageRequired";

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

/** A field's failure in the words of the editor's sentences (no rule's text is a colour or must be non-blank). */
const FAILURES: Partial<Record<FieldFailure, Failure>> = {
  range: "range",
  notInList: "notInList",
  length: "idLength",
  repeated: "idRepeated",
  tooLong: "tooLong",
  fileName: "media",
};

const blank = (text: string) => /^\p{White_Space}*$/u.test(text);
const patternTriggers: ReadonlySet<string> = new Set(EMOTE_WALL.patternTriggers);

function checkArea(a: EmoteWallArea): boolean {
  const keys = Object.keys(AREA) as (keyof typeof AREA)[];
  return keys.every((k) => fieldFailure(AREA[k], a[k]) === null) && a.x + a.w <= EMOTE_WALL.areaEdge && a.y + a.h <= EMOTE_WALL.areaEdge;
}

function checkRule(rule: EmoteWallRule, index: number, ids: Set<string>): Problem | null {
  const found = firstProblem(RULE, EMOTE_WALL.ruleCheckOrder, rule, ids);
  if (found) {
    // A sentence names the bounds of a number or a length, never of a choice or a file name.
    const named = found.failure === "range" || found.failure === "length";
    const extra = named ? { min: found.min, max: found.max } : found.failure === "tooLong" ? { max: found.max } : {};
    return { code: found.code, failure: FAILURES[found.failure] ?? "notInList", rule: index, field: found.field, ...extra };
  }
  if (!checkArea(rule.area)) return { code: RULE.area.code, failure: "area", rule: index, field: "area" };
  if (rule.enabled) {
    if (patternTriggers.has(rule.trigger) && blank(rule.pattern)) {
      return { code: "emote_wall_pattern_required", failure: "patternRequired", rule: index, field: "pattern" };
    }
    if (rule.content === "image" && rule.imageId === "") {
      return { code: "emote_wall_image_required", failure: "imageRequired", rule: index, field: "imageId" };
    }
  }
  return null;
}

/** The first thing the program would refuse in these settings, or null. */
export function checkSettings(settings: EmoteWallSettings): Problem | null {
  if (settings.rules.length > MAX_RULES) {
    return { code: SETTINGS.rules.code, failure: "tooManyRules", rule: null, field: "rules", max: MAX_RULES };
  }
  if (fieldFailure(SETTINGS.maxActive, settings.maxActive)) {
    return { code: SETTINGS.maxActive.code, failure: "maxActive", rule: null, field: "maxActive", ...MAX_ACTIVE };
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
  const { x, y, w, h } = AREA_BOUNDS;
  if (how === "move") {
    return {
      ...start,
      x: round1(clamp(start.x + dx, x.min, x.max - start.w)),
      y: round1(clamp(start.y + dy, y.min, y.max - start.h)),
    };
  }
  return {
    ...start,
    w: round1(clamp(start.w + dx, w.min, w.max - start.x)),
    h: round1(clamp(start.h + dy, h.min, h.max - start.y)),
  };
}
