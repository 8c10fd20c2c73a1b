// Reads the program's document tables (generated into ../generated at build
// time from the C++ tables) the way the program's validator does: a field
// breaks its bounds when it is outside [min, max], not one of its words, or a
// text of the wrong length or shape. An editor checks a document with these
// and names the first field the program would refuse, with its code.

export interface FieldRule {
  readonly kind: "boolean" | "integer" | "number" | "text" | "word" | "record" | "list";
  readonly code?: string;
  readonly min?: number;
  readonly max?: number;
  readonly words?: readonly string[];
  /** How a text's length counts: bytes of UTF-8 unless code points. */
  readonly length?: "code_points";
  /** The length counts the text without the white space at its ends. */
  readonly trimmed?: boolean;
  readonly noControl?: boolean;
  readonly shape?: "not_blank" | "hex_color" | "file_name" | "identifier";
  readonly unique?: boolean;
  /** A word the list does not hold is taken as the first rather than refused. */
  readonly unknownIsFirst?: boolean;
}

export type FieldTable = Readonly<Record<string, FieldRule>>;

/** Why a field breaks its rule, in the words an editor's sentences are keyed by. */
export type FieldFailure = "range" | "notInList" | "length" | "tooLong" | "blank" | "color" | "fileName" | "repeated";

export interface FieldProblem {
  code: string;
  field: string;
  failure: FieldFailure;
  min?: number;
  max?: number;
}

const encoder = new TextEncoder();
/** A text's length as the program counts it for this field. */
export const textLength = (rule: FieldRule, text: string) =>
  rule.length === "code_points" ? Array.from(text).length : encoder.encode(text).length;
/** What one character adds to a text's length as the program counts it for this field. */
const unitsOf = (rule: FieldRule, codePoint: number) =>
  rule.length === "code_points" ? 1 : codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;

/**
 * The longest start of `text`, cut at a whole character, that a box bound by
 * `rule` holds: its length counted as the program counts it (bytes of UTF-8
 * or code points; without the white space in front where the rule trims), so
 * what a box holds is never refused for its length.
 */
export function fitToRule(rule: FieldRule, text: string): string {
  const max = rule.max ?? 0;
  let used = 0;
  let end = 0;
  let leading = rule.trimmed === true;
  for (const ch of text) {
    const blank = ch.trim() === "";
    if (leading && blank) {
      end += ch.length;
      continue;
    }
    leading = false;
    used += unitsOf(rule, ch.codePointAt(0) ?? 0);
    if (used > max) return text.slice(0, end);
    end += ch.length;
  }
  return text;
}

const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;
/** Code points 0 to 31 and 127 to 159, as the program refuses in file names. */
const hasControl = (text: string) => {
  for (const ch of text) {
    const c = ch.codePointAt(0) ?? 0;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
};

/** Why `value` breaks `rule`, or null when it keeps it (records and lists are the caller's). */
export function fieldFailure(rule: FieldRule, value: unknown): FieldFailure | null {
  const min = rule.min ?? 0;
  const max = rule.max ?? 0;
  switch (rule.kind) {
    case "integer":
      return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max ? null : "range";
    case "number":
      return typeof value === "number" && Number.isFinite(value) && value >= min && value <= max ? null : "range";
    case "word":
      if (rule.unknownIsFirst) return null;
      return typeof value === "string" && (rule.words ?? []).includes(value) ? null : "notInList";
    case "text": {
      // An absent optional text keeps every rule.
      if (value === null || value === undefined) return null;
      if (typeof value !== "string") return "length";
      if (rule.shape === "hex_color") return (value === "" && min === 0) || HEX_COLOR.test(value) ? null : "color";
      const length = textLength(rule, rule.trimmed ? value.trim() : value);
      if (length > max) return min > 0 ? "length" : "tooLong";
      if (length < min) return "length";
      if (rule.shape === "not_blank" && value.trim() === "") return "blank";
      if (rule.noControl && hasControl(value)) return "length";
      if (rule.shape === "file_name" && (/[/\\]/.test(value) || hasControl(value))) return "fileName";
      if (rule.shape === "identifier" && !/^[A-Za-z0-9_-]*$/.test(value)) return "length";
      return null;
    }
    default:
      return null;
  }
}

/**
 * The first field of `record` that breaks `table`, taking the codes in
 * `order` and, within a code, the fields in table order, as the program
 * does. A unique field's value is added to `seen` and refused when there.
 */
export function firstProblem(table: FieldTable, order: readonly string[], record: object, seen?: Set<string>): FieldProblem | null {
  const values = record as Record<string, unknown>;
  for (const code of order) {
    for (const [field, rule] of Object.entries(table)) {
      if (rule.code !== code) continue;
      const failure = fieldFailure(rule, values[field]);
      if (failure) {
        const bounds = rule.kind === "word" ? {} : { min: rule.min, max: rule.max };
        return { code, field, failure, ...bounds };
      }
      if (rule.unique && seen) {
        const value = String(values[field]);
        if (seen.has(value)) return { code, field, failure: "repeated" };
        seen.add(value);
      }
    }
  }
  return null;
}

/** The bounds an editor's number box offers for a field. */
export function bounds(rule: FieldRule): { min: number; max: number } {
  return { min: rule.min ?? 0, max: rule.max ?? 0 };
}

const isNumberRule = (rule: FieldRule) => (rule.kind === "integer" || rule.kind === "number") && rule.code !== undefined;

/**
 * The number fields of `record` that break their rules in `table`, an empty
 * box's NaN among them: an editor keeps its save greyed while any is left.
 */
export function numberProblems(table: FieldTable, record: object): string[] {
  const values = record as Record<string, unknown>;
  return Object.entries(table)
    .filter(([key, rule]) => isNumberRule(rule) && fieldFailure(rule, values[key]) !== null)
    .map(([key]) => key);
}

/** `record` with each number that breaks its rule taken from `kept`: what a sample can draw while a box is being typed in. */
export function keptNumbers<T extends object>(table: FieldTable, record: T, kept: T): T {
  const out = { ...record } as Record<string, unknown>;
  for (const key of numberProblems(table, record)) out[key] = (kept as Record<string, unknown>)[key];
  return out as T;
}
