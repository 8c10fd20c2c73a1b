// A level's memberships waiting for a price, approved with the price typed.
import { useState } from "react";
import { inField } from "../../../lib/api";
import { api, type DraftApprovalResult } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { formatTime } from "../../../lib/money";
import type { MembershipDraft } from "../../../lib/types";
import { wholeVnd } from "../../forms";
import { ActionStatus, useAction } from "../../hooks";
import { MembershipPriceField } from "./membershipFields";

export function MembershipDraftItem({
  draft,
  onApproved,
}: {
  draft: MembershipDraft;
  onApproved: (result: DraftApprovalResult) => string;
}) {
  const { t, language } = useI18n();
  const action = useAction();
  const [amountVnd, setAmountVnd] = useState("");
  return (
    <li className="kv-review">
      <div className="kv-review__head">
        <strong>{draft.levelName}</strong>
        <span className="kv-muted">
          {t("membership.draftCount", { count: draft.eventCount, quantity: draft.totalQuantity })} ·{" "}
          {formatTime(draft.lastOccurredAt, language)}
        </span>
      </div>
      <form
        className="kv-form kv-form--inline"
        onSubmit={(e) => {
          e.preventDefault();
          void action.run(async () => {
            const field = t("membership.amountVnd");
            return onApproved(await inField(field, api.approveMembershipDrafts(draft.levelName, wholeVnd(amountVnd, field, t))));
          });
        }}
      >
        <MembershipPriceField value={amountVnd} onChange={setAmountVnd} />
        <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
          {t("membership.approveDrafts")}
        </button>
      </form>
      <ActionStatus action={action} />
    </li>
  );
}
