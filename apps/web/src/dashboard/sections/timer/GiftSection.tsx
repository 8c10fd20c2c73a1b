// The price of a gift on the web chat: the current one, what waits for it,
// and setting, approving with and deleting it.
import { saying, type Said } from "../../../lib/routeFailure";
import { useState } from "react";
import { useConfirm } from "../../../components/ConfirmDialog";
import { inField } from "../../../lib/api";
import { api, type DraftApprovalResult } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { formatVnd } from "../../../lib/money";
import type { StateDocument } from "../../../lib/types";
import { wholeVnd } from "../../forms";
import { problemOf, useChecks } from "../../checks";
import { ActionStatus, useAction } from "../../hooks";
import { SaveButton } from "../../SaveButton";
import { VndField } from "../../VndField";

interface GiftProps {
  state: StateDocument;
  onApproved: (result: DraftApprovalResult | undefined) => Said;
  onChanged: () => void;
}

export function GiftSection({ state, onApproved, onChanged }: GiftProps) {
  const { t, language } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const gift = state.youtubeWebGift;
  const [amountVnd, setAmountVnd] = useState("");
  const price = () => wholeVnd(amountVnd, t("gift.price"), t);
  const checks = useChecks({ price: problemOf(price) });
  const send = (work: () => Promise<Said | void>) => checks.press(() => void action.run(work));
  return (
    <div className="kv-subsection">
      <h3>{t("gift.heading")}</h3>
      <p>
        {t("gift.current")}: <strong>{gift?.amountVnd ? formatVnd(gift.amountVnd, language) : t("common.none")}</strong>
        {" · "}
        {t("gift.pending", { count: gift?.pendingEventCount ?? 0, quantity: gift?.pendingQuantity ?? 0 })}
      </p>
      <form className="kv-form kv-form--inline" noValidate onSubmit={(e) => e.preventDefault()}>
        <VndField label={t("gift.price")} value={amountVnd} {...checks.box("price", setAmountVnd)} />
        <button
          type="button"
          className="kv-btn"
          disabled={action.busy || checks.blocked !== null}
          onClick={() =>
            send(async () => {
              await inField(t("gift.price"), api.putGiftPrice(price()));
              onChanged();
              return saying("common.saved");
            })
          }
        >
          {t("gift.savePrice")}
        </button>
        <SaveButton
          action={action}
          label={t("gift.approve")}
          blocked={checks.blocked}
          onClick={() => send(async () => onApproved(await inField(t("gift.price"), api.approveGiftDrafts(price()))))}
        />
        {gift?.valuationId && (
          <button
            type="button"
            className="kv-btn kv-btn--ghost"
            disabled={action.busy}
            onClick={async () => {
              if (!(await confirm({ message: t("dash.confirm.deleteGiftPrice"), confirmLabel: t("gift.deletePrice") }))) return;
              void action.run(async () => {
                await api.deleteMembershipPrice(gift.valuationId!);
                onChanged();
              });
            }}
          >
            {t("gift.deletePrice")}
          </button>
        )}
      </form>
      <ActionStatus action={action} />
    </div>
  );
}
