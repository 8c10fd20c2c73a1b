// Sets the price of a membership level; the waiting drafts of that level are
// approved with it.
import { REQUEST_LIMITS } from "../../../generated/documentRules";
import { useState } from "react";
import { inField } from "../../../lib/api";
import { api, type DraftApprovalResult } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { boundedText, wholeVnd } from "../../forms";
import { Field } from "../../../components/form/Field";
import { ActionStatus, useAction } from "../../hooks";
import { VndField } from "../../VndField";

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
          const level = boundedText(levelName, t("membership.levelName"), 1, 100, t);
          const field = t("membership.amountVnd");
          const answer = await inField(field, api.putMembershipPrice(level, wholeVnd(amountVnd, field, t)));
          setLevelName("");
          setAmountVnd("");
          return onSaved(answer.approved);
        });
      }}
    >
      <Field
        label={t("membership.levelName")}
        required
        maxLength={REQUEST_LIMITS.levelNameBytes}
        value={levelName}
        onChange={(e) => setLevelName(e.target.value)}
      />
      <VndField
        label={t("membership.amountVnd")}
        required
        maxLength={REQUEST_LIMITS.valueVndBytes}
        value={amountVnd}
        onChange={setAmountVnd}
      />
      <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
        {t("membership.savePrice")}
      </button>
      <ActionStatus action={action} />
    </form>
  );
}
