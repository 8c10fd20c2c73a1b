// Records gifted memberships by hand: a level and how many.
import { saying, worded } from "../../../lib/routeFailure";
import { REQUEST_LIMITS } from "../../../generated/documentRules";
import { useState } from "react";
import { api } from "../../../lib/endpoints";
import { fieldFailure, type FieldRule } from "../../../lib/documentRules";
import { useI18n } from "../../../lib/i18n";
import type { TimerState } from "../../../lib/types";
import { RuleNumber } from "../../../components/form/NumberBox";
import { problemOf, useChecks } from "../../checks";
import { ActionStatus, useAction } from "../../hooks";
import { SaveButton } from "../../SaveButton";
import { reviewReasonText } from "../../../lib/words";
import { LevelNameField, levelNameText } from "./membershipFields";

/** How many memberships one manual gift may record, as the route refuses them. */
const GIFT_COUNT: FieldRule = { kind: "integer", min: REQUEST_LIMITS.giftCountMin, max: REQUEST_LIMITS.giftCountMax };

export function ManualGiftForm({ onDone, onTimer }: { onDone: () => void; onTimer: (timer: TimerState) => void }) {
  const { t } = useI18n();
  const action = useAction();
  const [levelName, setLevelName] = useState("");
  const [quantity, setQuantity] = useState(1);
  const checks = useChecks({ levelName: problemOf(() => levelNameText(levelName, t)) });
  const blocked = fieldFailure(GIFT_COUNT, quantity) === null ? checks.blocked : t("numberBox.blocked");
  return (
    <form
      className="kv-form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        if (fieldFailure(GIFT_COUNT, quantity) !== null) return;
        checks.press(
          () =>
            void action.run(async () => {
              const level = levelNameText(levelName, t);
              const outcome = await api.manualGift(level, quantity);
              if (outcome.timer) onTimer(outcome.timer);
              onDone();
              if (outcome.outcome === "needs_review")
                return worded((t) => t("manual.review", { reason: reviewReasonText(t, outcome.reason) }));
              return saying("manual.added", { seconds: outcome.addedSeconds });
            }),
        );
      }}
    >
      <h3>{t("membership.gift")}</h3>
      <LevelNameField value={levelName} {...checks.box("levelName", setLevelName)} />
      <RuleNumber label={t("membership.quantity")} rule={GIFT_COUNT} value={quantity} onChange={setQuantity} />
      <SaveButton action={action} label={t("membership.giftSubmit")} blocked={blocked} primary={false} />
      <ActionStatus action={action} />
    </form>
  );
}
