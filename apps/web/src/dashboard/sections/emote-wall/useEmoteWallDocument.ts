// The emote wall's settings as the editor holds them: the program's view
// (counters, emotes seen, open overlays, media), which moves on its own and
// is read again every few seconds, and the settings with the revision they
// were read at, which an edit keeps until it is saved or dropped.
import { useProgramDocument } from "../../documents";
import { api, type EmoteWallEditorState } from "../../../lib/endpoints";

const REFRESH_MS = 5000;

/** What the program fills in itself: it follows even under an edit. */
const LIVE = ["emotes", "outputs", "received", "matched", "limited", "media"] as const satisfies readonly (keyof EmoteWallEditorState)[];

export function useEmoteWallDocument() {
  // A save from an older revision is refused by the program, which the
  // editor tells instead of asking before the save.
  return useProgramDocument<EmoteWallEditorState>(api.emoteWall.view, null, { live: LIVE, everyMs: REFRESH_MS, refusesOlder: true });
}
