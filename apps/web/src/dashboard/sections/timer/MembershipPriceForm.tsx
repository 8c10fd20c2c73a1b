// Sets the price of a membership level; the waiting drafts of that level are
// approved with it.
import { useState } from "react";
import { inField } from "../../../lib/api";
import { api, type DraftApprovalResult } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { wholeVnd } from "../../forms";
import { ActionStatus, useAction } from "../../hooks";
import { LevelNameField, levelNameText, MembershipPriceField } from "./membershipFields";

export function MembershipPriceForm({ onSaved }: { onSaved: (result: DraftApprovalResult | undefined) => string }) {
  const { t } = useI18n();
  const action = useAction();
  const [levelName, setLevelName] = useState("");
  const [amountVnd, setAmountVnd] = useState("");
  return (
    <form
      className="kv-form"
      onSubmit={(e) => {
        e.preventDefault();
        void action.run(async () => {
          const level = levelNameText(levelName, t);
          const field = t("membership.amountVnd");
          const answer = await inField(field, api.putMembershipPrice(level, wholeVnd(amountVnd, field, t)));
          setLevelName("");
          setAmountVnd("");
          return onSaved(answer.approved);
        });
      }}
    >
      <LevelNameField value={levelName} onChange={setLevelName} />
      <MembershipPriceField value={amountVnd} onChange={setAmountVnd} />
      <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
        {t("membership.savePrice")}
      </button>
      <ActionStatus action={action} />
    </form>
  );
}
