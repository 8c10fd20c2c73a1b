import { useId, useState } from "react";
import { formatSignedDuration } from "../../../lib/countdown";
import { useConfirm } from "../../../components/ConfirmDialog";
import { inField } from "../../../lib/api";
import { api } from "../../../lib/endpoints";
import { useI18n, type Translate } from "../../../lib/i18n";
import { formatMoney, formatTime, formatVnd } from "../../../lib/money";
import type { ManualLedgerRow, RecentEvent, TimerState } from "../../../lib/types";
import { reasonText, wholeVnd } from "../../forms";
import { ActionStatus, TableHead, useAction } from "../../hooks";
import { VndField } from "../../VndField";
import { eventTypeName, ledgerReasonText, reviewReasonText, sourceName } from "../../../lib/words";

function replayText(t: Translate, outcome: { outcome: string; addedSeconds: number; reason?: string | null }): string {
  if (outcome.outcome === "processed") return t("dash.outcome.processed", { seconds: outcome.addedSeconds });
  if (outcome.outcome === "needs_review") return t("dash.outcome.needs_review", { reason: reviewReasonText(t, outcome.reason) });
  return t("dash.outcome.duplicate");
}

function donorOf(event: RecentEvent, anonymous: string): string {
  return event.donorName && event.donorName.trim() !== "" ? event.donorName : anonymous;
}

function amountOf(event: RecentEvent, language: "vi" | "en"): string {
  if (event.originalAmount) {
    const original = formatMoney(event.originalAmount, event.originalCurrency, language);
    if (event.amountVnd && event.originalCurrency && event.originalCurrency !== "VND") {
      return `${original} (${formatVnd(event.amountVnd, language)})`;
    }
    return original;
  }
  if (event.amountVnd) return formatVnd(event.amountVnd, language);
  if (event.membershipLevel) return `${event.membershipLevel} × ${event.quantity}`;
  return "—";
}

export function EventsPanel({ events, onChanged }: { events: RecentEvent[]; onChanged: () => void }) {
  const { t } = useI18n();
  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-events-heading">
      <h2 id="kv-events-heading">{t("events.heading")}</h2>
      {events.length === 0 ? (
        <p className="kv-empty">{t("events.empty")}</p>
      ) : (
        <div className="kv-scroll">
          <table className="kv-table" data-testid="recent-events">
            <TableHead
              columns={["events.time", "events.source", "events.donor", "events.amount", "events.seconds", "events.status"]}
              actions
            />
            <tbody>
              {events.map((event) => (
                <EventRow key={event.id} event={event} onChanged={onChanged} />
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

function EventRow({ event, onChanged }: { event: RecentEvent; onChanged: () => void }) {
  const { t, language } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const remove = async () => {
    if (!(await confirm({ message: t("events.removeConfirm"), confirmLabel: t("events.remove") }))) return;
    void action.run(async () => {
      await api.removeHistoryItem("donation", event.id);
      onChanged();
    });
  };
  return (
    <tr data-status={event.status} data-source={event.source}>
      <td className="kv-nowrap">{formatTime(event.occurredAt, language)}</td>
      <td>
        {sourceName(t, event.source)}
        <span className="kv-muted"> · {eventTypeName(t, event.eventType)}</span>
      </td>
      <td>
        {donorOf(event, t("events.anonymous"))}
        {event.message && <div className="kv-message">{event.message}</div>}
      </td>
      <td className="kv-num">{amountOf(event, language)}</td>
      <td className="kv-num">{event.status === "accepted" ? formatSignedDuration(event.addedSeconds) : "—"}</td>
      <td>
        <span className={`kv-pill kv-pill--${event.status}`}>{t(`events.status.${event.status}`)}</span>
      </td>
      <td>
        <button type="button" className="kv-btn kv-btn--ghost kv-btn--small" disabled={action.busy} onClick={() => void remove()}>
          {t("events.remove")}
        </button>
        <ActionStatus action={action} />
      </td>
    </tr>
  );
}

interface ReviewProps {
  events: RecentEvent[];
  onChanged: () => void;
  onTimer: (timer: TimerState) => void;
}

export function ReviewPanel({ events, onChanged, onTimer }: ReviewProps) {
  const { t } = useI18n();
  const waiting = events.filter((e) => e.status === "needs_review" || e.status === "ignored");
  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-review-heading">
      <h2 id="kv-review-heading">{t("review.heading")}</h2>
      {waiting.length === 0 ? (
        <p className="kv-empty">{t("review.empty")}</p>
      ) : (
        <ul className="kv-list">
          {waiting.map((event) => (
            <ReviewItem key={event.id} event={event} onChanged={onChanged} onTimer={onTimer} />
          ))}
        </ul>
      )}
    </section>
  );
}

function ReviewItem({ event, onChanged, onTimer }: { event: RecentEvent; onChanged: () => void; onTimer: (timer: TimerState) => void }) {
  const { t, language } = useI18n();
  const action = useAction();
  const [amountVnd, setAmountVnd] = useState(event.amountVnd ?? "");
  const [reason, setReason] = useState("");
  const ids = { reason: useId() };

  const approve = () =>
    action.run(async () => {
      const field = t("review.amountVnd");
      const result = await inField(field, api.approve(event.id, wholeVnd(amountVnd, field, t)));
      onTimer(result.timer);
      onChanged();
      return t("review.approved", { seconds: result.addedSeconds });
    });
  const ignore = () =>
    action.run(async () => {
      await api.ignore(event.id, reasonText(reason, t("review.ignoreReason"), t, { required: true })!);
      onChanged();
      return t("review.ignored");
    });
  const replay = () =>
    action.run(async () => {
      const outcome = await api.replay(event.id);
      if (outcome.timer) onTimer(outcome.timer);
      onChanged();
      return t("review.replayed", { outcome: replayText(t, outcome) });
    });

  return (
    <li className="kv-review" data-testid="review-item">
      <div className="kv-review__head">
        <strong>{donorOf(event, t("events.anonymous"))}</strong>
        <span className="kv-muted">
          {sourceName(t, event.source)} · {eventTypeName(t, event.eventType)} · {formatTime(event.occurredAt, language)}
        </span>
        <span className={`kv-pill kv-pill--${event.status}`}>{t(`events.status.${event.status}`)}</span>
      </div>
      <div className="kv-review__body">
        <span>{amountOf(event, language)}</span>
        {event.status === "needs_review" && (
          <span className="kv-muted" data-testid="review-reason">
            {t("review.reason")}: <strong className="kv-review__reason">{reviewReasonText(t, event.reviewReason)}</strong>
          </span>
        )}
        {event.status === "ignored" && event.reviewReason && (
          <span className="kv-muted">
            {t("review.ignoreReason")}: {event.reviewReason}
          </span>
        )}
        {event.message && <div className="kv-message">{event.message}</div>}
      </div>
      <div className="kv-review__actions">
        {event.status === "needs_review" && (
          <>
            <form
              className="kv-form kv-form--inline"
              onSubmit={(e) => {
                e.preventDefault();
                void approve();
              }}
            >
              <VndField label={t("review.amountVnd")} required maxLength={30} value={amountVnd} onChange={setAmountVnd} />
              <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
                {t("review.approve")}
              </button>
            </form>
            <form
              className="kv-form kv-form--inline"
              onSubmit={(e) => {
                e.preventDefault();
                void ignore();
              }}
            >
              <label htmlFor={ids.reason}>{t("review.ignoreReason")}</label>
              <input id={ids.reason} required maxLength={500} value={reason} onChange={(e) => setReason(e.target.value)} />
              <button type="submit" className="kv-btn" disabled={action.busy}>
                {t("review.ignore")}
              </button>
            </form>
          </>
        )}
        <button type="button" className="kv-btn kv-btn--ghost" disabled={action.busy} onClick={() => void replay()}>
          {t("review.replay")}
        </button>
      </div>
      <ActionStatus action={action} />
    </li>
  );
}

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
      <span className="kv-muted">{ledgerReasonText(t, row.reason)}</span>
      <button type="button" className="kv-btn kv-btn--ghost kv-btn--small" disabled={action.busy} onClick={() => void remove()}>
        {t("common.delete")}
      </button>
      <ActionStatus action={action} />
    </li>
  );
}
