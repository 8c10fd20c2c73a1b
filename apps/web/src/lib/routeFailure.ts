// The words a failure of the system, install and source routes reaches the
// screen with. Besides its own code, such a route says which refusal it is
// as its reason, which errorText looks up first; an older form,
// "invalid_request" whose message is an inner code ("update_not_available",
// "ai_engine_lease_invalid"), is read here too. Anything else is
// errorMessage's.
import { ApiError, errorMessage, NETWORK_ERROR_CODE, WordedError } from "./api";
import { currentLanguage, errorText, looksLikeCode, TABLES, translator, type MessageKey, type Translate } from "./i18n";
import type { UiLanguage } from "./types";

function hasErrorSentence(code: string): boolean {
  return `error.${code}` in TABLES.vi;
}

/** The inner code of "invalid_request", with or without its ":detail" tail, when the tables name it. */
function innerCode(message: string): string | null {
  const text = message.trim();
  if (!looksLikeCode(text)) return null;
  if (hasErrorSentence(text)) return text;
  const head = text.split(":")[0];
  return hasErrorSentence(head) ? head : null;
}

/** The sentence a failed request of these panels is shown with; never a code. */
export function failureText(error: unknown, networkText?: string, language: UiLanguage = currentLanguage()): string {
  if (error instanceof WordedError) return error.words(language);
  if (error instanceof ApiError) {
    if (error.code === "invalid_request" && !error.reason) {
      const inner = innerCode(error.message);
      if (inner) return errorText(inner, "", language);
    }
    if (error.code !== NETWORK_ERROR_CODE) {
      return errorText(error.code, error.message, language, error.field, error.reason, error.details);
    }
  }
  return errorMessage(error, networkText);
}

/**
 * A text a panel keeps until it is shown: said in the page's language of the
 * moment, so a language switch retranslates a notice already on screen.
 */
export type Said = (language: UiLanguage) => string;

/** A table text, kept to be said in the language of the moment; a value that is itself `Said` is said in the same language. */
export function saying(key: MessageKey, values?: Record<string, string | number | Said>): Said {
  return (language) =>
    translator(language)(
      key,
      values && Object.fromEntries(Object.entries(values).map(([name, v]) => [name, typeof v === "function" ? v(language) : v])),
    );
}

/** A text worded by `say` in the language of the moment, each time it is shown. */
export function worded(say: (t: Translate) => string): Said {
  return (language) => say(translator(language));
}

/** A failure the page names by a table text: worded each time it is shown. */
export function refusal(key: MessageKey, values?: Record<string, string | number | Said>, cause?: unknown): WordedError {
  return new WordedError(saying(key, values), cause === undefined ? undefined : { cause });
}

/** A failed request's sentence, kept to be said in the language of the moment. */
export function sayingFailure(error: unknown): Said {
  return (language) => failureText(error, translator(language)("errors.network"), language);
}
