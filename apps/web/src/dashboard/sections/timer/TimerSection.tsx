import { EventsPanel } from "./EventsPanel";
import { FirstRunChecklist } from "../../FirstRunChecklist";
import { HistoryPanel } from "./HistoryPanel";
import { LedgerPanel } from "./LedgerPanel";
import { ManualDonationPanel } from "./ManualDonationPanel";
import { MembershipPanel } from "./MembershipPanel";
import { ReductionRulePanel } from "./ReductionRulePanel";
import { ReviewPanel } from "./ReviewPanel";
import type { SectionProps } from "../../sections";
import { Slot } from "../../Slot";
import { TimerPanel } from "./TimerPanel";
import { TimerRulePanel } from "./TimerRulePanel";
import { TotalsPanel } from "./TotalsPanel";

export default function TimerSection({ state, timer, clockOffsetMs, onTimer, onChanged }: SectionProps) {
  return (
    <>
      <FirstRunChecklist state={state} />
      <Slot anchor="timer">
        <TimerPanel timer={timer} clockOffsetMs={clockOffsetMs} onTimer={onTimer} onChanged={onChanged} />
      </Slot>
      {state.totals && (
        <Slot anchor="totals">
          <TotalsPanel totals={state.totals} />
        </Slot>
      )}
      <Slot anchor="manual-donation">
        <ManualDonationPanel onOutcome={(o) => onTimer(o.timer ?? undefined)} />
      </Slot>
      <Slot anchor="review">
        <ReviewPanel events={state.recentEvents ?? []} onChanged={onChanged} onTimer={onTimer} />
      </Slot>
      <Slot anchor="events">
        <EventsPanel events={state.recentEvents ?? []} onChanged={onChanged} />
      </Slot>
      {/* Editors of documents this page could not read stay hidden rather than offer defaults as if stored. */}
      {state.rule && (
        <Slot anchor="rules">
          <TimerRulePanel rule={state.rule} onSaved={onChanged} />
        </Slot>
      )}
      {state.reductionRule && (
        <Slot anchor="reduction">
          <ReductionRulePanel rule={state.reductionRule} onSaved={onChanged} />
        </Slot>
      )}
      {state.membershipValuations && (
        <Slot anchor="membership">
          <MembershipPanel state={state} onChanged={onChanged} onTimer={onTimer} />
        </Slot>
      )}
      {state.ledger && (
        <Slot anchor="ledger">
          <LedgerPanel ledger={state.ledger} onChanged={onChanged} />
        </Slot>
      )}
      <Slot anchor="history">
        <HistoryPanel onChanged={onChanged} />
      </Slot>
    </>
  );
}
