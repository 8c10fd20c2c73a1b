// The store's side of the start-up repair of YouTube membership drafts that
// reached the program through Streamlabs with a bare tier number as their
// level: the drafts it may rename, and their new level's writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanel::store {

class Store;

// A membership draft of the session waiting for its level's price whose level
// is a number, whose raw event's documents are at most 64 KiB each, and whose
// external id a normalised Streamlabs raw log carries.
struct NumberedMembershipDraft {
    std::string donation_id;
    std::string raw_event_id;
    std::string external_id;
    std::string level;
    std::int64_t quantity = 0;
    std::string event_type;
    std::string normalized;  // the raw event's stored documents
    std::string payload;
};

// The name a draft takes, with its review reason and its raw event's
// document rewritten for it.
struct RenamedMembershipDraft {
    std::string level;
    std::string review_reason;
    std::string normalized;
};
// None leaves the draft as it is.
using RenameMembershipDraft = std::function<std::optional<RenamedMembershipDraft>(const NumberedMembershipDraft&)>;

// In one transaction, every such draft for `rename`, and the writes of each
// name it gives: the donation's level and review reason, the raw event's
// document, with the reason as its error. The number of drafts renamed.
Result<std::int64_t> rename_numbered_membership_drafts(Store& store, std::string_view session_id,
                                                       const RenameMembershipDraft& rename);

}  // namespace korvanel::store
