import { useCallback, useEffect, useId, useRef, useState, type InputHTMLAttributes } from "react";
import { errorMessage } from "../lib/api";
import { useI18n, type MessageKey } from "../lib/i18n";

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

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, "id">;

/** A labelled input: the label names the control for screen readers and clicks. */
export function Field({ label, narrow, ...input }: InputProps & { label: string; narrow?: boolean }) {
  const id = useId();
  return (
    <div className={narrow ? "kv-field kv-field--narrow" : "kv-field"}>
      <label htmlFor={id}>{label}</label>
      <input id={id} {...input} />
    </div>
  );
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
