// A settings document that other windows, restores and the program itself
// may change while a panel edits it. The panel follows the document's update
// envelope while the streamer has not touched the form; under an edit it
// keeps the edit, says a newer copy exists, and asks before a save replaces
// that copy.
import { useCallback, useRef, useState } from "react";
import { useConfirm } from "../components/ConfirmDialog";
import { errorMessage } from "../lib/api";
import { useI18n } from "../lib/i18n";
import { useFollowedDocument } from "../lib/followedDocument";
import { canonicalText, useDraft } from "./hooks";
import "./editing.css";

/** Asks before a save replaces a newer copy; answers true when the save may go ahead. */
export function useOverwriteCheck(newer: boolean): () => Promise<boolean> {
  const { t } = useI18n();
  const confirm = useConfirm();
  return useCallback(
    async () => !newer || confirm({ message: t("newerCopy.confirm"), confirmLabel: t("newerCopy.overwrite") }),
    [newer, confirm, t],
  );
}

/**
 * The notice of a newer copy, with the way to take it instead of the edit.
 * It says what a save will do: go over the newer copy (after asking), or,
 * for a document saved against the revision it was read at (`refused`), be
 * refused while the card loads the newer copy in place of the edit.
 */
export function NewerCopyNotice({ newer, onTake, refused = false }: { newer: boolean; onTake: () => void; refused?: boolean }) {
  const { t } = useI18n();
  if (!newer) return null;
  return (
    <div className="kv-newer" role="status" data-testid="newer-copy">
      <p>{t(refused ? "newerCopy.noticeRefused" : "newerCopy.notice")}</p>
      <button type="button" className="kv-btn kv-btn--small" onClick={onTake}>
        {t("newerCopy.take")}
      </button>
    </div>
  );
}

/**
 * The program's copy once a save is answered. An envelope heard during the
 * save is either the save's own (the answer's content) or another window's
 * later save, which must not be hidden behind this one's older answer.
 */
export function copyAfterSave<T>(answer: T, heard: T | null): T {
  return heard !== null && canonicalText(heard) !== canonicalText(answer) ? heard : answer;
}

export interface ProgramDocument<T> {
  /** The form's copy, null until the first read. */
  draft: T | null;
  setDraft: (next: T | ((current: T) => T)) => void;
  /** The program's copy as last read or heard. */
  current: T | null;
  /** Takes an answer of the program as its copy (the form follows it unless edited). */
  adopt: (doc: T) => void;
  /** Reads the program's copy again and puts it in place of the edit (after a save refused as made on an older copy). */
  reload: () => Promise<void>;
  loadError: string | null;
  /** A newer copy arrived under an edit. */
  newer: boolean;
  /** Drops the edit for the program's current copy. */
  takeNewer: () => void;
  /** Runs a save (asking first over a newer copy); its answer becomes the form's copy. False when the streamer declined. */
  save: (work: () => Promise<T>) => Promise<boolean>;
}

/**
 * A document read with `read`, followed through the envelope `type`, whose
 * payload is the same document (`accepts` tells a usable one); a document
 * the program announces by no envelope (`type` null) is read again every
 * `everyMs`. `live` names the keys the program fills in itself (standings,
 * totals, a live status): they follow even under an edit and never count as
 * one. Whether a copy may replace the form is decided when it arrives, from
 * the form as it is then. A document saved against the revision it was read
 * at (`refusesOlder`) is saved without a question: the program refuses a
 * save over a newer copy itself.
 */
export function useProgramDocument<T>(
  read: () => Promise<T>,
  type: string | null,
  {
    live = [],
    accepts = (v: unknown): v is T => typeof v === "object" && v !== null,
    everyMs = null,
    refusesOlder = false,
  }: { live?: readonly string[]; accepts?: (v: unknown) => v is T; everyMs?: number | null; refusesOlder?: boolean } = {},
): ProgramDocument<T> {
  const { t } = useI18n();
  const [source, setSource] = useState<T | null>(null);
  const [draft, setDraftState, discard, newer, restart] = useDraft<T | null>(source ?? undefined, null, live);
  const checkOverwrite = useOverwriteCheck(newer && !refusesOlder);
  // An envelope that arrives while this window saves is held until the
  // answer: it may be this very save, which must not read as a newer copy.
  // The answer replaces only its own copy; a failed save lets it through.
  const saving = useRef(0);
  const held = useRef<T | null>(null);
  // What the program says its copy is, read or heard; during a save it
  // waits for the save's answer.
  const take = useCallback((doc: T) => {
    if (saving.current > 0) held.current = doc;
    else setSource(doc);
  }, []);
  // A failed read is kept as it failed and worded when shown: a language
  // switch rewords it without reading the document again (which could drop an edit).
  const { failure, reread, heard } = useFollowedDocument(read, type, accepts, take, true, everyMs);
  // An answer of the program (a save's, an action's) is newer than any read
  // still in flight: that read's copy must not come back over it.
  const adopt = useCallback(
    (doc: T) => {
      heard();
      take(doc);
    },
    [heard, take],
  );
  const reload = useCallback(async () => {
    const doc = await reread();
    if (doc !== null) restart(doc);
  }, [reread, restart]);

  const setDraft = useCallback(
    (next: T | ((current: T) => T)) =>
      setDraftState((d) => (d === null ? d : typeof next === "function" ? (next as (current: T) => T)(d) : next)),
    [setDraftState],
  );

  const save = useCallback(
    async (work: () => Promise<T>) => {
      if (!(await checkOverwrite())) return false;
      saving.current += 1;
      try {
        const answer = await work();
        heard();
        const waiting = held.current;
        held.current = null;
        const next = copyAfterSave(answer, waiting);
        setSource(next);
        restart(next);
        return true;
      } finally {
        saving.current -= 1;
        const waiting = held.current;
        if (saving.current === 0 && waiting) {
          held.current = null;
          setSource(waiting);
        }
      }
    },
    [checkOverwrite, restart, heard],
  );

  const loadError = failure === null ? null : errorMessage(failure, t("errors.network"));
  return { draft, setDraft, current: source, adopt, reload, loadError, newer, takeNewer: discard, save };
}
