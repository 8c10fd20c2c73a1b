import { formatSignedDuration } from "../../../lib/countdown";
import { useConfirm } from "../../../components/ConfirmDialog";
import { api } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { formatTime } from "../../../lib/money";
import type { ManualLedgerRow } from "../../../lib/types";
import { ActionStatus, useAction } from "../../hooks";
import { ledgerReasonText } from "../../../lib/words";

export function LedgerPanel({ ledger, onChanged }: { ledger: ManualLedgerRow[]; onChanged: () => void }) {
  const { t } = useI18n();
  return (
    <section className="kv-card" aria-labelledby="kv-ledger-heading">
      <h2 id="kv-ledger-heading">{t("ledger.heading")}</h2>
      {ledger.length === 0 ? (
        <p className="kv-empty">{t("ledger.empty")}</p>
      ) : (
        <ul className="kv-list kv-list--compact">
          {ledger.map((row) => (
            <LedgerItem key={row.id} row={row} onChanged={onChanged} />
          ))}
        </ul>
      )}
    </section>
  );
}

function LedgerItem({ row, onChanged }: { row: ManualLedgerRow; onChanged: () => void }) {
  const { t, language } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const remove = async () => {
    if (!(await confirm({ message: t("events.removeConfirm"), confirmLabel: t("common.delete") }))) return;
    void action.run(async () => {
      await api.removeHistoryItem("timer", row.id);
      onChanged();
    });
  };
  return (
    <li className="kv-ledger">
      <span className="kv-nowrap">{formatTime(row.createdAt, language)}</span>
      <strong>{t(`ledger.operation.${row.operation}`)}</strong>
      <span className="kv-num">{formatSignedDuration(row.deltaSeconds)}</span>
      <span className="kv-muted">{ledgerReasonText(t, row)}</span>
      <button type="button" className="kv-btn kv-btn--ghost kv-btn--small" disabled={action.busy} onClick={() => void remove()}>
        {t("common.delete")}
      </button>
      <ActionStatus action={action} />
    </li>
  );
}
