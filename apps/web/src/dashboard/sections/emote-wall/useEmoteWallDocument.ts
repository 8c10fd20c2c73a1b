// The emote wall's settings as the editor holds them: the program's view
// (counters, emotes seen, open overlays, media) read again every few seconds,
// the form's copy, and a newer revision read while the form holds an edit.
import { useCallback, useEffect, useRef, useState } from "react";
import { type EmoteWallSettings } from "../../../lib/emoteWall";
import { api, type EmoteWallEditorState } from "../../../lib/endpoints";
import { canonicalText, useAction } from "../../hooks";

const REFRESH_MS = 5000;

/** `onReload` hears the settings each time the form is replaced by a fresh read. */
export function useEmoteWallDocument(onReload: (settings: EmoteWallSettings) => void) {
  const load = useAction();
  const [view, setView] = useState<EmoteWallEditorState | null>(null);
  const [form, setFormState] = useState<EmoteWallSettings | null>(null);
  // A newer revision read while the form holds an edit: told, never put
  // over the edit (a save from the older revision is refused anyway).
  const [newer, setNewer] = useState<EmoteWallEditorState | null>(null);
  const latest = useRef({ view, form });
  latest.current = { view, form };
  const reloaded = useRef(onReload);
  reloaded.current = onReload;

  const reload = useCallback(async () => {
    const next = await api.emoteWall.view();
    setView(next);
    setFormState(next.settings);
    setNewer(null);
    reloaded.current(next.settings);
  }, []);

  const runLoad = load.run;
  useEffect(() => {
    void runLoad(reload);
    // Counters, emotes seen, open overlays and the media library move on
    // their own; the settings follow a save made elsewhere unless edited here.
    const timer = setInterval(() => {
      api.emoteWall
        .view()
        .then((next) => {
          const { view: old, form: shown } = latest.current;
          if (!old || next.revision === old.revision) {
            setView((v) => (v ? { ...next, settings: v.settings, revision: v.revision } : next));
          } else if (canonicalText(shown) === canonicalText(old.settings)) {
            setView(next);
            setFormState(next.settings);
            setNewer(null);
          } else {
            setView({ ...next, settings: old.settings, revision: old.revision });
            setNewer(next);
          }
        })
        .catch(() => undefined);
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, [runLoad, reload]);

  return { load, view, setView, form, setFormState, newer, setNewer, reload };
}
