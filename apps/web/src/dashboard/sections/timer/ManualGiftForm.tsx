// Records gifted memberships by hand: a level and how many.
import { REQUEST_LIMITS } from "../../../generated/documentRules";
import { useState } from "react";
import { api } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import type { TimerState } from "../../../lib/types";
import { wholeInRange } from "../../forms";
import { Field } from "../../../components/form/Field";
import { ActionStatus, useAction } from "../../hooks";
import { reviewReasonText } from "../../../lib/words";
import { LevelNameField, levelNameText } from "./membershipFields";

export function ManualGiftForm({ onDone, onTimer }: { onDone: () => void; onTimer: (timer: TimerState) => void }) {
  const { t } = useI18n();
  const action = useAction();
  const [levelName, setLevelName] = useState("");
  const [quantity, setQuantity] = useState("1");
  return (
    <form
      className="kv-form"
      onSubmit={(e) => {
        e.preventDefault();
        void action.run(async () => {
          const level = levelNameText(levelName, t);
          const outcome = await api.manualGift(level, wholeInRange(quantity, t("membership.quantity"), 1, REQUEST_LIMITS.giftCountMax, t));
          if (outcome.timer) onTimer(outcome.timer);
          onDone();
          if (outcome.outcome === "needs_review") return t("manual.review", { reason: reviewReasonText(t, outcome.reason) });
          return t("manual.added", { seconds: outcome.addedSeconds });
        });
      }}
    >
      <h3>{t("membership.gift")}</h3>
      <LevelNameField value={levelName} onChange={setLevelName} />
      <Field
        label={t("membership.quantity")}
        narrow
        type="number"
        min={1}
        max={REQUEST_LIMITS.giftCountMax}
        step={1}
        required
        value={quantity}
        onChange={(e) => setQuantity(e.target.value)}
      />
      <button type="submit" className="kv-btn" disabled={action.busy}>
        {t("membership.giftSubmit")}
      </button>
      <ActionStatus action={action} />
    </form>
  );
}
