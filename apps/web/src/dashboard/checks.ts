// The checks of a form's boxes, said by the page beside each box in the
// page's words: the forms leave no check to the browser, whose bubble speaks
// the browser's language and stops a press with nothing on the page. A box
// says its problem once it was typed in, or once a press found the form
// not ready; the save is greyed, saying why, while a problem is said.
import { useCallback, useState } from "react";
import { useI18n, type MessageKey } from "../lib/i18n";

/** The sentence a reader of the form's text refuses it with (forms.ts), or null while it reads. */
export function problemOf(read: () => unknown): string | null {
  try {
    read();
    return null;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

export interface Checks<K extends string> {
  /** What each box says beside itself: its problem, or null. */
  said: Record<K, string | null>;
  /** Why the save is greyed, or null while it may be pressed. */
  blocked: string | null;
  /** The box `key` was typed in: from now on it says its problem. */
  touch: (key: K) => void;
  /** Runs `send` when the form is ready; else every box says its problem and nothing is sent. */
  press: (send: () => void) => void;
  /** What the box `key` of a text is given: its sentence, and a change that marks it typed in. */
  box: (key: K, set: (text: string) => void) => { problem: string | null; onChange: (text: string) => void };
}

/**
 * `problems` are the boxes' own; `whole` is the form's as its save would
 * build it (the first box's problem unless given), which may name a part
 * that has no box of its own here; `blocked` says why the button is greyed
 * while a box says its problem.
 */
export function useChecks<K extends string>(
  problems: Record<K, string | null>,
  { whole, blocked: blockedKey = "numberBox.blocked" }: { whole?: string | null; blocked?: MessageKey } = {},
): Checks<K> {
  const { t } = useI18n();
  const [touched, setTouched] = useState<ReadonlySet<K>>(() => new Set());
  const [pressed, setPressed] = useState(false);
  const keys = Object.keys(problems) as K[];
  const said = Object.fromEntries(keys.map((k) => [k, pressed || touched.has(k) ? problems[k] : null])) as Record<K, string | null>;
  const first = keys.map((k) => problems[k]).find((p) => p !== null) ?? null;
  const refused = whole === undefined ? first : (whole ?? first);
  const blocked = keys.some((k) => said[k] !== null) ? t(blockedKey) : pressed ? refused : null;
  const touch = useCallback((key: K) => setTouched((s) => (s.has(key) ? s : new Set([...s, key]))), []);
  const press = (send: () => void) => {
    if (refused !== null) {
      setPressed(true);
      return;
    }
    setPressed(false);
    setTouched(new Set());
    send();
  };
  const box = (key: K, set: (text: string) => void) => ({
    problem: said[key],
    onChange: (text: string) => {
      touch(key);
      set(text);
    },
  });
  return { said, blocked, touch, press, box };
}
