import { saying, worded } from "../../../lib/routeFailure";
import { useState } from "react";
import { inField } from "../../../lib/api";
import { api } from "../../../lib/endpoints";
import { useI18n, type Translate } from "../../../lib/i18n";
import { formatTime } from "../../../lib/money";
import type { RecentEvent, TimerState } from "../../../lib/types";
import { reasonText, wholeVnd } from "../../forms";
import { problemOf, useChecks } from "../../checks";
import { CheckedField } from "../../CheckedField";
import { ActionStatus, useAction } from "../../hooks";
import { SaveButton } from "../../SaveButton";
import { VndField } from "../../VndField";
import { eventTypeName, reviewReasonText, sourceName } from "../../../lib/words";
import { donorOf, amountOf } from "./EventsPanel";

function replayText(t: Translate, outcome: { outcome: string; addedSeconds: number; reason?: string | null }): string {
  if (outcome.outcome === "processed") return t("dash.outcome.processed", { seconds: outcome.addedSeconds });
  if (outcome.outcome === "needs_review") return t("dash.outcome.needs_review", { reason: reviewReasonText(t, outcome.reason) });
  return t("dash.outcome.duplicate");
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
  const approval = useChecks({ amountVnd: problemOf(() => wholeVnd(amountVnd, t("review.amountVnd"), t)) });
  const ignoring = useChecks({ reason: problemOf(() => reasonText(reason, t("review.ignoreReason"), t, { required: true })) });

  const approve = () =>
    action.run(async () => {
      const field = t("review.amountVnd");
      const result = await inField(field, api.approve(event.id, wholeVnd(amountVnd, field, t)));
      onTimer(result.timer);
      onChanged();
      return saying("review.approved", { seconds: result.addedSeconds });
    });
  const ignore = () =>
    action.run(async () => {
      await api.ignore(event.id, reasonText(reason, t("review.ignoreReason"), t, { required: true })!);
      onChanged();
      return saying("review.ignored");
    });
  const replay = () =>
    action.run(async () => {
      const outcome = await api.replay(event.id);
      if (outcome.timer) onTimer(outcome.timer);
      onChanged();
      return worded((t) => t("review.replayed", { outcome: replayText(t, outcome) }));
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
              noValidate
              onSubmit={(e) => {
                e.preventDefault();
                approval.press(() => void approve());
              }}
            >
              <VndField label={t("review.amountVnd")} value={amountVnd} {...approval.box("amountVnd", setAmountVnd)} />
              <SaveButton action={action} label={t("review.approve")} blocked={approval.blocked} />
            </form>
            <form
              className="kv-form kv-form--inline"
              noValidate
              onSubmit={(e) => {
                e.preventDefault();
                ignoring.press(() => void ignore());
              }}
            >
              <CheckedField
                label={t("review.ignoreReason")}
                value={reason}
                problem={ignoring.said.reason}
                onChange={(e) => {
                  ignoring.touch("reason");
                  setReason(e.target.value);
                }}
              />
              <SaveButton action={action} label={t("review.ignore")} blocked={ignoring.blocked} primary={false} />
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
