// The prices set for membership levels, each with its delete.
import { useConfirm } from "../../../components/ConfirmDialog";
import { api } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { formatTime, formatVnd } from "../../../lib/money";
import type { MembershipValuationRow } from "../../../lib/types";
import { ActionStatus, TableHead, useAction } from "../../hooks";

export function MembershipPriceList({ prices, onChanged }: { prices: MembershipValuationRow[]; onChanged: () => void }) {
  const { t, language } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  if (prices.length === 0) return <p className="kv-empty">{t("membership.empty")}</p>;
  return (
    <>
      <table className="kv-table">
        <TableHead columns={["membership.levelName", "membership.amountVnd", "membership.updatedAt"]} actions />
        <tbody>
          {prices.map((row) => (
            <tr key={row.id}>
              <td>{row.levelName}</td>
              <td className="kv-num">{formatVnd(row.amountVnd, language)}</td>
              <td className="kv-nowrap">{formatTime(row.updatedAt, language)}</td>
              <td>
                <button
                  type="button"
                  className="kv-btn kv-btn--ghost kv-btn--small"
                  disabled={action.busy}
                  onClick={async () => {
                    if (
                      !(await confirm({
                        message: t("dash.confirm.deletePrice", { level: row.levelName }),
                        confirmLabel: t("common.delete"),
                      }))
                    )
                      return;
                    void action.run(async () => {
                      await api.deleteMembershipPrice(row.id);
                      onChanged();
                    });
                  }}
                >
                  {t("common.delete")}
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <ActionStatus action={action} />
    </>
  );
}
