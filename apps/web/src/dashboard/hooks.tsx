import { useCallback, useEffect, useRef, useState } from "react";
import { errorMessage } from "../lib/api";
import { useI18n, type MessageKey } from "../lib/i18n";
import type { Said } from "../lib/routeFailure";
import { useUnsavedEdit } from "./unsaved";

export interface Action {
  busy: boolean;
  error: string | null;
  notice: string | null;
  /** Runs one request; the words it resolves to (if any) become the notice, worded as shown; its failure the error. */
  run: (work: () => Promise<Said | void>) => Promise<boolean>;
}

export function useAction(): Action {
  const { t, language } = useI18n();
  const [busy, setBusy] = useState(false);
  // The failure itself is kept and worded as it is shown, so a refusal the
  // program answered by its code is said again in the language switched to.
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  // A notice likewise: kept as what it says, worded in the language it is shown in.
  const [notice, setNotice] = useState<{ said: Said } | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // `run` keeps one identity, so an effect may hold it across a language switch.
  const run = useCallback(async (work: () => Promise<Said | void>) => {
    setBusy(true);
    setFailure(null);
    setNotice(null);
    try {
      const said = await work();
      if (mounted.current && said) setNotice({ said });
      return true;
    } catch (e) {
      if (mounted.current) setFailure({ error: e });
      return false;
    } finally {
      if (mounted.current) setBusy(false);
    }
  }, []);
  const error = failure ? errorMessage(failure.error, t("errors.network")) : null;
  return { busy, error, notice: notice ? notice.said(language) : null, run };
}

export function ActionStatus({ action, id }: { action: Action; id?: string }) {
  return (
    <div className="kv-status" id={id}>
      {action.error && (
        <p className="kv-status__error" role="alert">
          {action.error}
        </p>
      )}
      {action.notice && (
        <p className="kv-status__notice" role="status">
          {action.notice}
        </p>
      )}
    </div>
  );
}

/** A JSON value as text with every object's keys in order: the program writes one document in two key orders. */
export function canonicalText(value: unknown): string {
  return JSON.stringify(value, (_key, v: unknown) =>
    v !== null && typeof v === "object" && !Array.isArray(v)
      ? Object.fromEntries(Object.entries(v as Record<string, unknown>).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
      : v,
  );
}

/** The streamer's part of a document as text: the keys the program fills in itself (`live`) left out. */
function settingsText(value: unknown, live: readonly string[]): string {
  if (live.length === 0 || value === null || typeof value !== "object") return canonicalText(value);
  const rest = { ...(value as Record<string, unknown>) };
  for (const key of live) delete rest[key];
  return canonicalText(rest);
}

function withLive<T>(draft: T, source: T, live: readonly string[]): T {
  if (live.length === 0 || draft === null || source === null || typeof draft !== "object" || typeof source !== "object") return draft;
  const next = { ...(draft as Record<string, unknown>) };
  for (const key of live) next[key] = (source as Record<string, unknown>)[key];
  return next as T;
}

/** A draft and the streamer's part of the program's copy it was taken from. */
export interface DraftState<T> {
  draft: T;
  base: string;
}

export function draftOf<T>(source: T, live: readonly string[]): DraftState<T> {
  return { draft: source, base: settingsText(source, live) };
}

/**
 * The draft after the program's copy became `source`: taken whole while the
 * streamer has not changed the draft, else kept with only the `live` keys
 * brought up to date.
 */
export function followSource<T>(state: DraftState<T>, source: T, live: readonly string[]): DraftState<T> {
  const edited = settingsText(state.draft, live) !== state.base;
  return edited ? { draft: withLive(state.draft, source, live), base: state.base } : draftOf(source, live);
}

/** Whether a save of the draft would replace a copy newer than the one its edit started from. */
export function overNewer<T>(state: DraftState<T>, source: T, live: readonly string[]): boolean {
  const current = settingsText(source, live);
  const mine = settingsText(state.draft, live);
  return mine !== state.base && current !== state.base && current !== mine;
}

/**
 * An editable copy of a document from the program. It follows the program's
 * copy while the streamer has not changed it, so a realtime refresh never
 * throws away typing in progress; the keys named `live` (standings, totals),
 * which the program fills in itself, follow always. The fourth value says
 * that the program's copy changed under an edit: a save would replace a
 * newer copy than the one the edit started from.
 */
export function useDraft<T>(
  source: T | undefined,
  fallback: T,
  live: readonly string[] = [],
): [T, (next: T | ((current: T) => T)) => void, () => void, boolean, (next: T) => void] {
  const sourceText = JSON.stringify(source ?? fallback);
  const liveKey = live.join(",");
  const [state, setState] = useState(() => draftOf(JSON.parse(sourceText) as T, live));

  useEffect(() => {
    const keys = liveKey === "" ? [] : liveKey.split(",");
    setState((s) => followSource(s, JSON.parse(sourceText) as T, keys));
  }, [sourceText, liveKey]);

  const setDraft = useCallback(
    (next: T | ((current: T) => T)) =>
      setState((s) => ({ ...s, draft: typeof next === "function" ? (next as (current: T) => T)(s.draft) : next })),
    [],
  );
  const discard = useCallback(
    () => setState(draftOf(JSON.parse(sourceText) as T, liveKey === "" ? [] : liveKey.split(","))),
    [sourceText, liveKey],
  );
  // Drops the edits for a copy the caller is about to make the source (a
  // save's answer): discarding would first show the copy from before the save.
  const restart = useCallback((next: T) => setState(draftOf(next, liveKey === "" ? [] : liveKey.split(","))), [liveKey]);
  useUnsavedEdit(settingsText(state.draft, live) !== state.base);
  return [state.draft, setDraft, discard, overNewer(state, JSON.parse(sourceText) as T, live), restart];
}

/** Column headers of a table; `actions` adds a last column named only for screen readers. */
export function TableHead({ columns, actions }: { columns: MessageKey[]; actions?: boolean }) {
  const { t } = useI18n();
  return (
    <thead>
      <tr>
        {columns.map((key) => (
          <th scope="col" key={key}>
            {t(key)}
          </th>
        ))}
        {actions && (
          <th scope="col">
            <span className="kv-sr">{t("events.actions")}</span>
          </th>
        )}
      </tr>
    </thead>
  );
}
