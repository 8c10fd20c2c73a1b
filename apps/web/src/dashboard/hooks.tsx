import { useCallback, useEffect, useRef, useState } from "react";
import { errorMessage } from "../lib/api";
import { useI18n } from "../lib/i18n";

export interface Action {
  busy: boolean;
  error: string | null;
  notice: string | null;
  /** Runs one request; its resolved text (if any) becomes the notice, its failure the error. */
  run: (work: () => Promise<string | void>) => Promise<boolean>;
}

export function useAction(): Action {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const mounted = useRef(true);
  // Notices are written in the language of their moment; a switch clears them.
  useEffect(() => setNotice(null), [t]);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const run = useCallback(
    async (work: () => Promise<string | void>) => {
      setBusy(true);
      setError(null);
      setNotice(null);
      try {
        const text = await work();
        if (mounted.current && text) setNotice(text);
        return true;
      } catch (e) {
        if (mounted.current) setError(errorMessage(e, t("errors.network")));
        return false;
      } finally {
        if (mounted.current) setBusy(false);
      }
    },
    [t],
  );
  return { busy, error, notice, run };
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

/**
 * An editable copy of a document from the program. It follows the program's
 * version until the streamer edits it, so a realtime refresh never throws away
 * typing in progress.
 */
export function useDraft<T>(source: T | undefined, fallback: T): [T, (next: T) => void, () => void] {
  const sourceText = JSON.stringify(source ?? fallback);
  const [draft, setDraftState] = useState<T>(() => JSON.parse(sourceText) as T);
  const [dirty, setDirty] = useState(false);

  useEffect(() => {
    if (!dirty) setDraftState(JSON.parse(sourceText) as T);
  }, [sourceText, dirty]);

  const setDraft = useCallback((next: T) => {
    setDirty(true);
    setDraftState(next);
  }, []);
  const discard = useCallback(() => {
    setDirty(false);
    setDraftState(JSON.parse(sourceText) as T);
  }, [sourceText]);
  return [draft, setDraft, discard];
}
