// A start-up repair of YouTube membership drafts that reached the program
// through Streamlabs with a bare tier number as their level: the stored
// payload is mapped again and, where the mapping now names the level, the
// draft takes that name (it stays in review for the next price).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "engine_records/money_event.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::store::streamlabs_membership {

// The Streamlabs event mapping lives in the connectors, above the engine; it
// registers itself here at start-up. Until it does, no draft is changed.
using StreamlabsMapper = std::optional<runtime::MoneyEvent> (*)(const Json& payload);
void set_streamlabs_mapper(StreamlabsMapper mapper);

// The number of drafts changed, in one transaction.
Result<std::int64_t> backfill_membership_levels(Store& store, std::string_view session_id);

}  // namespace korvanel::store::streamlabs_membership
