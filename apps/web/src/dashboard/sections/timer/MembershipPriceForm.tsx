// Sets the price of a membership level; the waiting drafts of that level are
// approved with it.
import { type Said } from "../../../lib/routeFailure";
import { useState } from "react";
import { inField } from "../../../lib/api";
import { api, type DraftApprovalResult } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { problemOf, useChecks } from "../../checks";
import { ActionStatus, useAction } from "../../hooks";
import { SaveButton } from "../../SaveButton";
import { LevelNameField, levelNameText, membershipPrice, MembershipPriceField } from "./membershipFields";

export function MembershipPriceForm({ onSaved }: { onSaved: (result: DraftApprovalResult | undefined) => Said }) {
  const { t } = useI18n();
  const action = useAction();
  const [levelName, setLevelName] = useState("");
  const [amountVnd, setAmountVnd] = useState("");
  const checks = useChecks({
    levelName: problemOf(() => levelNameText(levelName, t)),
    amountVnd: problemOf(() => membershipPrice(amountVnd, t)),
  });
  return (
    <form
      className="kv-form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        checks.press(
          () =>
            void action.run(async () => {
              const level = levelNameText(levelName, t);
              const answer = await inField(t("membership.amountVnd"), api.putMembershipPrice(level, membershipPrice(amountVnd, t)));
              setLevelName("");
              setAmountVnd("");
              return onSaved(answer.approved);
            }),
        );
      }}
    >
      <LevelNameField value={levelName} {...checks.box("levelName", setLevelName)} />
      <MembershipPriceField value={amountVnd} {...checks.box("amountVnd", setAmountVnd)} />
      <SaveButton action={action} label={t("membership.savePrice")} blocked={checks.blocked} />
      <ActionStatus action={action} />
    </form>
  );
}
