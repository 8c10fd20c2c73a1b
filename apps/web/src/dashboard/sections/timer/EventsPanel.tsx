import { formatSignedDuration } from "../../../lib/countdown";
import { useConfirm } from "../../../components/ConfirmDialog";
import { api } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { formatMoney, formatTime, formatVnd } from "../../../lib/money";
import type { RecentEvent } from "../../../lib/types";
import { ActionStatus, TableHead, useAction } from "../../hooks";
import { eventTypeName, sourceName } from "../../../lib/words";

export function donorOf(event: RecentEvent, anonymous: string): string {
  return event.donorName && event.donorName.trim() !== "" ? event.donorName : anonymous;
}

export function amountOf(event: RecentEvent, language: "vi" | "en"): string {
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
