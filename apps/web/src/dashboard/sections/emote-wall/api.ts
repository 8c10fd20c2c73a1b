// The emote wall editor's calls to the program: the settings view, the save
// with its revision, the preview of one rule, and uploads into the alert
// media library that the rules' pictures and sounds come from.
import { uploadAlertMedia, type AlertMediaAsset, type AlertMediaLibrary } from "../../../lib/alerts";
import { ApiError, errorMessage, request } from "../../../lib/api";
import type { EmoteWallEmote, EmoteWallRule, EmoteWallSettings } from "../../../lib/emoteWall";
import { errorText, looksLikeCode, type Translate } from "../../../lib/i18n";

export interface EmoteWallView {
  revision: number;
  settings: EmoteWallSettings;
  emotes: EmoteWallEmote[];
  outputs: number;
  received: number;
  matched: number;
  limited: number;
  media: AlertMediaLibrary;
}

export const emoteWallApi = {
  view: () => request<EmoteWallView>("GET", "/api/emote-wall"),
  save: (revision: number, settings: EmoteWallSettings) =>
    request<EmoteWallView>("PUT", "/api/emote-wall", { json: { revision, settings } }),
  preview: (rule: EmoteWallRule) => request<{ ok: boolean }>("POST", "/api/emote-wall/preview", { json: { rule } }),
  media: () => request<AlertMediaLibrary>("GET", "/api/alerts/media"),
};

/** Adds a picture or a sound to the alert media library, named after its file. */
export async function uploadMedia(file: File, kind: "image" | "audio", t: Translate, language: string): Promise<AlertMediaAsset> {
  const name = file.name.replace(/\.[^.]+$/, "").trim().slice(0, 80) || kind;
  return uploadAlertMedia(name, kind, file, t, language);
}

/**
 * The emote wall's routes answer a refused rule as "invalid_request" with
 * the refusal's code as the message: that code's sentence is the one to show.
 */
export function refusalCode(error: unknown): string | null {
  if (!(error instanceof ApiError) || error.code !== "invalid_request") return null;
  const message = error.message.trim();
  return looksLikeCode(message) ? message : null;
}

export function refusalText(error: unknown, networkText: string): string {
  const code = refusalCode(error);
  return code ? errorText(code, "") : errorMessage(error, networkText);
}
