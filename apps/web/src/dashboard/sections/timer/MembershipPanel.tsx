import { useState } from "react";
import { useConfirm } from "../../../components/ConfirmDialog";
import { inField } from "../../../lib/api";
import { api, type DraftApprovalResult } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { formatTime, formatVnd } from "../../../lib/money";
import type { MembershipDraft, MembershipValuationRow, StateDocument, TimerState } from "../../../lib/types";
import { boundedText, wholeInRange, wholeVnd } from "../../forms";
import { Field } from "../../../components/form/Field";
import { ActionStatus, TableHead, useAction } from "../../hooks";
import { VndField } from "../../VndField";
import { reviewReasonText } from "../../../lib/words";

interface MembershipProps {
  state: StateDocument;
  onChanged: () => void;
  onTimer: (timer: TimerState) => void;
}

export function MembershipPanel({ state, onChanged, onTimer }: MembershipProps) {
  const { t } = useI18n();
  const prices = state.membershipValuations ?? [];
  const drafts = state.membershipDrafts ?? [];
  const approvedText = (result: DraftApprovalResult | undefined) => {
    if (result?.timer) onTimer(result.timer);
    onChanged();
    return result && result.eventCount > 0
      ? t("membership.approvedResult", { count: result.eventCount, seconds: result.totalAddedSeconds })
      : t("common.saved");
  };

  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-membership-heading">
      <h2 id="kv-membership-heading">{t("membership.heading")}</h2>
      <div className="kv-columns">
        <div>
          <PriceList prices={prices} onChanged={onChanged} />
          <PriceForm onSaved={approvedText} />
        </div>
        <div>
          <h3>{t("membership.drafts")}</h3>
          {drafts.length === 0 ? (
            <p className="kv-empty">{t("membership.draftsEmpty")}</p>
          ) : (
            <ul className="kv-list">
              {drafts.map((draft) => (
                <DraftItem key={draft.levelName} draft={draft} onApproved={approvedText} />
              ))}
            </ul>
          )}
          <ManualGiftForm onDone={onChanged} onTimer={onTimer} />
        </div>
      </div>
      <GiftSection state={state} onApproved={approvedText} onChanged={onChanged} />
    </section>
  );
}

function PriceList({ prices, onChanged }: { prices: MembershipValuationRow[]; onChanged: () => void }) {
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

function PriceForm({ onSaved }: { onSaved: (result: DraftApprovalResult | undefined) => string }) {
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
      <Field label={t("membership.levelName")} required maxLength={100} value={levelName} onChange={(e) => setLevelName(e.target.value)} />
      <VndField label={t("membership.amountVnd")} required maxLength={30} value={amountVnd} onChange={setAmountVnd} />
      <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
        {t("membership.savePrice")}
      </button>
      <ActionStatus action={action} />
    </form>
  );
}

function DraftItem({ draft, onApproved }: { draft: MembershipDraft; onApproved: (result: DraftApprovalResult) => string }) {
  const { t, language } = useI18n();
  const action = useAction();
  const [amountVnd, setAmountVnd] = useState("");
  return (
    <li className="kv-review">
      <div className="kv-review__head">
        <strong>{draft.levelName}</strong>
        <span className="kv-muted">
          {t("membership.draftCount", { count: draft.eventCount, quantity: draft.totalQuantity })} ·{" "}
          {formatTime(draft.lastOccurredAt, language)}
        </span>
      </div>
      <form
        className="kv-form kv-form--inline"
        onSubmit={(e) => {
          e.preventDefault();
          void action.run(async () => {
            const field = t("membership.amountVnd");
            return onApproved(await inField(field, api.approveMembershipDrafts(draft.levelName, wholeVnd(amountVnd, field, t))));
          });
        }}
      >
        <VndField label={t("membership.amountVnd")} required maxLength={30} value={amountVnd} onChange={setAmountVnd} />
        <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
          {t("membership.approveDrafts")}
        </button>
      </form>
      <ActionStatus action={action} />
    </li>
  );
}

function ManualGiftForm({ onDone, onTimer }: { onDone: () => void; onTimer: (timer: TimerState) => void }) {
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
          const level = boundedText(levelName, t("membership.levelName"), 1, 100, t);
          const outcome = await api.manualGift(level, wholeInRange(quantity, t("membership.quantity"), 1, 10000, t));
          if (outcome.timer) onTimer(outcome.timer);
          onDone();
          if (outcome.outcome === "needs_review") return t("manual.review", { reason: reviewReasonText(t, outcome.reason) });
          return t("manual.added", { seconds: outcome.addedSeconds });
        });
      }}
    >
      <h3>{t("membership.gift")}</h3>
      <Field label={t("membership.levelName")} required maxLength={100} value={levelName} onChange={(e) => setLevelName(e.target.value)} />
      <Field
        label={t("membership.quantity")}
        narrow
        type="number"
        min={1}
        max={10000}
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

interface GiftProps {
  state: StateDocument;
  onApproved: (result: DraftApprovalResult | undefined) => string;
  onChanged: () => void;
}

function GiftSection({ state, onApproved, onChanged }: GiftProps) {
  const { t, language } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const gift = state.youtubeWebGift;
  const [amountVnd, setAmountVnd] = useState("");
  const price = () => wholeVnd(amountVnd, t("gift.price"), t);
  return (
    <div className="kv-subsection">
      <h3>{t("gift.heading")}</h3>
      <p>
        {t("gift.current")}: <strong>{gift?.amountVnd ? formatVnd(gift.amountVnd, language) : t("common.none")}</strong>
        {" · "}
        {t("gift.pending", { count: gift?.pendingEventCount ?? 0, quantity: gift?.pendingQuantity ?? 0 })}
      </p>
      <form className="kv-form kv-form--inline" onSubmit={(e) => e.preventDefault()}>
        <VndField label={t("gift.price")} maxLength={30} value={amountVnd} onChange={setAmountVnd} />
        <button
          type="button"
          className="kv-btn"
          disabled={action.busy}
          onClick={() =>
            void action.run(async () => {
              await inField(t("gift.price"), api.putGiftPrice(price()));
              onChanged();
              return t("common.saved");
            })
          }
        >
          {t("gift.savePrice")}
        </button>
        <button
          type="button"
          className="kv-btn kv-btn--primary"
          disabled={action.busy}
          onClick={() => void action.run(async () => onApproved(await inField(t("gift.price"), api.approveGiftDrafts(price()))))}
        >
          {t("gift.approve")}
        </button>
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
