import { useCallback } from "react";
import { ApiError, errorMessage } from "../../../lib/api";
import { errorText, looksLikeCode, useI18n } from "../../../lib/i18n";

export type Notice = { ok: boolean; text: string } | null;

export function NoticeLine({ notice, testId }: { notice: Notice; testId: string }) {
  return (
    notice && (
      <p className={notice.ok ? "kv-status__ok" : "kv-status__error"} role="status" data-testid={testId}>
        {notice.text}
      </p>
    )
  );
}

/**
 * A refused music call carries the music code as its message
 * ("invalid_request" is only the kind of refusal): the sentence is the code's.
 */
export function useMusicRefusal(): (e: unknown) => string {
  const { t } = useI18n();
  return useCallback(
    (e: unknown) => {
      if (e instanceof ApiError && looksLikeCode(e.message)) return errorText(e.message.trim(), "");
      return errorMessage(e, t("errors.network"));
    },
    [t],
  );
}
