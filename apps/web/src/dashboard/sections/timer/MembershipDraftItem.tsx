// A level's memberships waiting for a price, approved with the price typed.
import { type Said } from "../../../lib/routeFailure";
import { useState } from "react";
import { inField } from "../../../lib/api";
import { api, type DraftApprovalResult } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { formatTime } from "../../../lib/money";
import type { MembershipDraft } from "../../../lib/types";
import { problemOf, useChecks } from "../../checks";
import { ActionStatus, useAction } from "../../hooks";
import { SaveButton } from "../../SaveButton";
import { membershipPrice, MembershipPriceField } from "./membershipFields";

export function MembershipDraftItem({ draft, onApproved }: { draft: MembershipDraft; onApproved: (result: DraftApprovalResult) => Said }) {
  const { t, language } = useI18n();
  const action = useAction();
  const [amountVnd, setAmountVnd] = useState("");
  const checks = useChecks({ amountVnd: problemOf(() => membershipPrice(amountVnd, t)) });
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
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          checks.press(
            () =>
              void action.run(async () =>
                onApproved(
                  await inField(t("membership.amountVnd"), api.approveMembershipDrafts(draft.levelName, membershipPrice(amountVnd, t))),
                ),
              ),
          );
        }}
      >
        <MembershipPriceField value={amountVnd} {...checks.box("amountVnd", setAmountVnd)} />
        <SaveButton action={action} label={t("membership.approveDrafts")} blocked={checks.blocked} />
      </form>
      <ActionStatus action={action} />
    </li>
  );
}
