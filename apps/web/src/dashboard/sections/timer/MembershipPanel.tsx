// The memberships card: the prices of the levels with their form, the
// drafts waiting for a price, gifted memberships entered by hand, and the
// price of a web-chat gift.
import { saying } from "../../../lib/routeFailure";
import { type DraftApprovalResult } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import type { StateDocument, TimerState } from "../../../lib/types";
import { GiftSection } from "./GiftSection";
import { ManualGiftForm } from "./ManualGiftForm";
import { MembershipDraftItem } from "./MembershipDraftItem";
import { MembershipPriceForm } from "./MembershipPriceForm";
import { MembershipPriceList } from "./MembershipPriceList";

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
      ? saying("membership.approvedResult", { count: result.eventCount, seconds: result.totalAddedSeconds })
      : saying("common.saved");
  };

  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-membership-heading">
      <h2 id="kv-membership-heading">{t("membership.heading")}</h2>
      <div className="kv-columns">
        <div>
          <MembershipPriceList prices={prices} onChanged={onChanged} />
          <MembershipPriceForm onSaved={approvedText} />
        </div>
        <div>
          <h3>{t("membership.drafts")}</h3>
          {drafts.length === 0 ? (
            <p className="kv-empty">{t("membership.draftsEmpty")}</p>
          ) : (
            <ul className="kv-list">
              {drafts.map((draft) => (
                <MembershipDraftItem key={draft.levelName} draft={draft} onApproved={approvedText} />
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
