// The unsaved edits of the page. Only the open section's panels are mounted,
// so a visit to another section would drop what an editor holds: the page
// asks before it leaves a section with an edit, and the browser asks before
// a reload or a closed tab takes it away.
import { createContext, useContext, useEffect, useId } from "react";

export interface UnsavedEdits {
  /** The editor `id` holds an edit not saved yet. */
  hold: (id: string) => void;
  /** The editor `id` holds none any more (saved, dropped, or gone). */
  release: (id: string) => void;
  /** Whether any editor holds an edit. */
  any: () => boolean;
}

export function createUnsavedEdits(): UnsavedEdits {
  const held = new Set<string>();
  return {
    hold: (id) => void held.add(id),
    release: (id) => void held.delete(id),
    any: () => held.size > 0,
  };
}

export const UnsavedEditsContext = createContext<UnsavedEdits | null>(null);

/** Tells the page while this editor holds an edit; outside the dashboard it tells no one. */
export function useUnsavedEdit(edited: boolean): void {
  const edits = useContext(UnsavedEditsContext);
  const id = useId();
  useEffect(() => {
    if (!edits || !edited) return undefined;
    edits.hold(id);
    return () => edits.release(id);
  }, [edits, edited, id]);
}
