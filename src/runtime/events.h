// The engine's one road for a money event: valuation in VND, seconds by the
// session's rules, the ledger transaction that moves the timer, publication,
// and the hand-offs to the features that react to money. The connector
// message loop, the manual-event route, replay and the webhooks all come here.
#pragma once

#include <string_view>

#include "core/error.h"
#include "engine_records/money_event.h"
#include "engine_records/timer_state.h"

namespace korvanel::runtime {

class AppRuntime;

namespace events {

// What becomes of an event whose amount no timer can take
// (is_amount_refusal: more digits than an amount holds, seconds or a source
// total past their range). A road that answers whoever sent the amount
// refuses it with that error and writes nothing; a road whose peer was
// already told the event arrived keeps it for review under the refusal's
// code, and logs it, so that it is never lost.
enum class AmountRefusal { answer, keep_for_review };

// Blocking (store transactions, and up to a few seconds of exchange-rate
// requests for a foreign currency): run it on the blocking pool. Events are
// recorded in one transaction each; a repeated source and external id gives
// the outcome "duplicate". Errors: the rule readers', the seconds
// calculation's, the ledger transaction's (nothing written), an amount
// refusal (above), or a follow-up's after the commit (the event stays
// recorded and published).
Result<EventOutcome> process_money_event(AppRuntime& runtime, MoneyEvent event,
                                         AmountRefusal refusal = AmountRefusal::keep_for_review);

// "membership_milestone" for a YouTube membership milestone, else the name of
// the event's type.
std::string_view event_kind_name(const MoneyEvent& event);

}  // namespace events

// A YouTube web chat item the reader delivered again after recovering its
// session (its payload says youtubeWeb.recovered, and the web reader still
// reads it as its own): recorded like any other, but it throws nothing, draws
// no spin and shows no alert. False until the web reader has registered.
bool is_recovered_youtube_web_event(const MoneyEvent& event);

}  // namespace korvanel::runtime
