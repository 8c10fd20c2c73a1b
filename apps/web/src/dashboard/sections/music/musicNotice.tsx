import { ApiError } from "../../../lib/api";
import { errorText, looksLikeCode, translator, useI18n } from "../../../lib/i18n";
import { failureText, type Said } from "../../../lib/routeFailure";

/** A notice kept as what it says, worded each time it is shown (a language switch rewords it). */
export type Notice = { ok: boolean; say: Said } | null;

export function NoticeLine({ notice, testId }: { notice: Notice; testId: string }) {
  const { language } = useI18n();
  return (
    notice && (
      <p className={notice.ok ? "kv-status__ok" : "kv-status__error"} role="status" data-testid={testId}>
        {notice.say(language)}
      </p>
    )
  );
}

/**
 * A refused music call carries the music code as its message
 * ("invalid_request" is only the kind of refusal): the sentence is the code's.
 */
export function musicRefusal(e: unknown): Said {
  return (language) => {
    if (e instanceof ApiError && looksLikeCode(e.message)) return errorText(e.message.trim(), "", language);
    return failureText(e, translator(language)("errors.network"), language);
  };
}
