// How the emote wall editor adds media to the alert library its rules take
// their pictures and sounds from, and how it words the program's refusals.
import { MEDIA_LIBRARY } from "../../../generated/documentRules";
import { uploadAlertMedia, type AlertMediaAsset } from "../../../lib/alerts";
import { ApiError } from "../../../lib/api";
import { errorText, looksLikeCode } from "../../../lib/i18n";
import { failureText } from "../../../lib/routeFailure";
import type { UiLanguage } from "../../../lib/types";

/** Adds a picture or a sound to the alert media library, named after its file. */
export async function uploadMedia(file: File, kind: "image" | "audio"): Promise<AlertMediaAsset> {
  const name =
    file.name
      .replace(/\.[^.]+$/, "")
      .trim()
      .slice(0, MEDIA_LIBRARY.nameChars.max) || kind;
  return uploadAlertMedia(name, kind, file);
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

export function refusalText(error: unknown, networkText: string, language: UiLanguage): string {
  const code = refusalCode(error);
  return code ? errorText(code, "", language) : failureText(error, networkText, language);
}
