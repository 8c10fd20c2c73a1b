// What the engine keeps of an event's texts: the display texts and the id a
// platform sends may be longer than a donation's record holds (the history
// file's bounds, history_texts_table.h), and a paid event is never refused
// or lost for a long text. The platform's frame itself is stored whole.
#pragma once

#include "engine_records/money_event.h"

namespace korvanel::runtime {

// Holds the event's texts to the record's bounds, in place; an event within
// them (every real one) is only measured.
// - The donor's name, the message and the membership level keep what fits,
//   cut between two characters, and end in "…" so the cut shows.
// - The external id cannot be cut: two ids sharing their start would become
//   one event and the second a duplicate. It keeps what fits of its start,
//   for a person to recognise, and the SHA-256 of the whole id, so the same
//   id always gives the same text (a resent frame is still a duplicate) and
//   two ids two texts.
void bound_recorded_texts(MoneyEvent& event);

}  // namespace korvanel::runtime
