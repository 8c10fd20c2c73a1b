import { REQUEST_LIMITS } from "../../../generated/documentRules";
import { useId, useState } from "react";
import { api } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import type { EventOutcome } from "../../../lib/types";
import { manualDonation } from "../../forms";
import { ActionStatus, useAction } from "../../hooks";
import { VndField } from "../../VndField";
import { reviewReasonText } from "../../../lib/words";

const CURRENCIES = ["VND", "USD", "EUR", "JPY", "KRW", "GBP", "AUD", "CAD", "SGD", "TWD", "THB"];

export function ManualDonationPanel({ onOutcome }: { onOutcome: (outcome: EventOutcome) => void }) {
  const { t } = useI18n();
  const action = useAction();
  const [amount, setAmount] = useState("");
  const [currency, setCurrency] = useState("VND");
  const ids = { amount: useId(), currency: useId(), list: useId() };

  const submit = () =>
    action.run(async () => {
      const checked = manualDonation(amount, currency, t);
      const outcome = await api.manualMoney(checked.amount, checked.currency);
      onOutcome(outcome);
      setAmount("");
      if (outcome.outcome === "needs_review") return t("manual.review", { reason: reviewReasonText(t, outcome.reason) });
      if (outcome.outcome === "duplicate") return t("manual.duplicate");
      return t("manual.added", { seconds: outcome.addedSeconds });
    });

  return (
    <section className="kv-card" aria-labelledby="kv-manual-heading">
      <h2 id="kv-manual-heading">{t("manual.heading")}</h2>
      <form
        className="kv-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        {currency.trim().toUpperCase() === "VND" ? (
          <VndField
            label={t("manual.amount")}
            data-testid="manual-amount"
            required
            placeholder="50.000"
            value={amount}
            onChange={setAmount}
          />
        ) : (
          <div className="kv-field">
            <label htmlFor={ids.amount}>{t("manual.amount")}</label>
            <input
              id={ids.amount}
              data-testid="manual-amount"
              inputMode="decimal"
              required
              maxLength={REQUEST_LIMITS.amountBytes}
              placeholder="12.5"
              value={amount}
              onChange={(e) => setAmount(e.target.value)}
            />
          </div>
        )}
        <div className="kv-field kv-field--narrow">
          <label htmlFor={ids.currency}>{t("manual.currency")}</label>
          <input
            id={ids.currency}
            data-testid="manual-currency"
            list={ids.list}
            required
            maxLength={3}
            pattern="[A-Za-z]{3}"
            value={currency}
            onChange={(e) => setCurrency(e.target.value.toUpperCase())}
          />
          <datalist id={ids.list}>
            {CURRENCIES.map((code) => (
              <option key={code} value={code} />
            ))}
          </datalist>
        </div>
        <button type="submit" className="kv-btn kv-btn--primary" data-testid="manual-submit" disabled={action.busy}>
          {t("manual.submit")}
        </button>
      </form>
      <ActionStatus action={action} />
    </section>
  );
}
