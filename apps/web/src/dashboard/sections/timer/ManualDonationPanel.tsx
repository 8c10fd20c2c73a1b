import { saying, worded } from "../../../lib/routeFailure";
import { useId, useState } from "react";
import { api } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import type { EventOutcome } from "../../../lib/types";
import { currencyCode, manualAmount, manualDonation } from "../../forms";
import { problemOf, useChecks } from "../../checks";
import { CheckedField } from "../../CheckedField";
import { SaveButton } from "../../SaveButton";
import { ActionStatus, useAction } from "../../hooks";
import { VndField } from "../../VndField";
import { reviewReasonText } from "../../../lib/words";

const CURRENCIES = ["VND", "USD", "EUR", "JPY", "KRW", "GBP", "AUD", "CAD", "SGD", "TWD", "THB"];

export function ManualDonationPanel({ onOutcome }: { onOutcome: (outcome: EventOutcome) => void }) {
  const { t } = useI18n();
  const action = useAction();
  const [amount, setAmount] = useState("");
  const [currency, setCurrency] = useState("VND");
  const ids = { list: useId() };
  const currencyProblem = problemOf(() => currencyCode(currency, t));
  // While the currency does not read, the amount is checked as any currency's.
  const code = currencyProblem === null ? currencyCode(currency, t) : "";
  const checks = useChecks({ amount: problemOf(() => manualAmount(amount, code, t)), currency: currencyProblem });

  const submit = () =>
    action.run(async () => {
      const checked = manualDonation(amount, currency, t);
      const outcome = await api.manualMoney(checked.amount, checked.currency);
      onOutcome(outcome);
      setAmount("");
      if (outcome.outcome === "needs_review") return worded((t) => t("manual.review", { reason: reviewReasonText(t, outcome.reason) }));
      if (outcome.outcome === "duplicate") return saying("manual.duplicate");
      return saying("manual.added", { seconds: outcome.addedSeconds });
    });

  const typeAmount = (text: string) => {
    checks.touch("amount");
    setAmount(text);
  };
  return (
    <section className="kv-card" aria-labelledby="kv-manual-heading">
      <h2 id="kv-manual-heading">{t("manual.heading")}</h2>
      <form
        className="kv-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          checks.press(() => void submit());
        }}
      >
        {code === "VND" ? (
          <VndField
            label={t("manual.amount")}
            data-testid="manual-amount"
            placeholder="50.000"
            value={amount}
            problem={checks.said.amount}
            onChange={typeAmount}
          />
        ) : (
          <CheckedField
            label={t("manual.amount")}
            data-testid="manual-amount"
            inputMode="decimal"
            placeholder="12.5"
            value={amount}
            problem={checks.said.amount}
            onChange={(e) => typeAmount(e.target.value)}
          />
        )}
        <CheckedField
          narrow
          label={t("manual.currency")}
          data-testid="manual-currency"
          list={ids.list}
          value={currency}
          problem={checks.said.currency}
          onChange={(e) => {
            checks.touch("currency");
            setCurrency(e.target.value.toUpperCase());
          }}
        />
        <datalist id={ids.list}>
          {CURRENCIES.map((c) => (
            <option key={c} value={c} />
          ))}
        </datalist>
        <SaveButton action={action} label={t("manual.submit")} blocked={checks.blocked} testId="manual-submit" />
      </form>
      <ActionStatus action={action} />
    </section>
  );
}
