/*
 * Turns one processed money event into a queued throw, or into a recorded reason for not throwing.
 * The event passes a fixed chain of gates (source and type, settings, readiness, age, repeat,
 * price) and only then is its picture or asset looked up. From the settings gate on, one hold of
 * the state lock covers everything, so settings, trigger epochs and queue are read and changed as
 * one. The closing functions work on the same queue from the other end: they take out what is left
 * of a throw that failed in the runner.
 */
#include "throwing_sticker/paid/paid_throws.h"
#include "throwing_sticker/paid/paid_emoji.h"

#include <algorithm>
#include <chrono>

#include "chat/emoji.h"
#include "chat/image_url.h"
#include "chat/payload_stickers.h"
#include "chat/sticker_table.h"
#include "core/decimal.h"
#include "core/ids.h"
#include "core/text.h"
#include "engine_records/event_seconds.h"
#include "engine_records/money_event.h"
#include "runtime/connectors/settings.h"
#include "runtime/events.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/overlay.h"
#include "throwing_sticker/startup.h"
#include "throwing_sticker/state.h"
#include "throwing_sticker/trace.h"

namespace korvanel::throwing_sticker::paid {

namespace {

using runtime::MoneyEventType;

constexpr std::uint8_t kSuperStickerKind = 0;
// Longer than kMaxAge on purpose of the window: an event stamped 5 seconds ahead can pass the age
// test for about 65 seconds, and an entry is kept until 65 whole seconds have gone by. A shorter
// memory would let a late repeat throw again.
constexpr auto kRememberFor = std::chrono::seconds(64);
constexpr auto kFutureSlack = std::chrono::seconds(5);
constexpr auto kMaxAge = std::chrono::seconds(60);

bool one_of(std::string_view value, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// An unset hook counts as no jewel, so the event goes on as an ordinary super sticker and is
// priced by its value.
std::optional<std::string> jewel_image(const runtime::MoneyEvent& event) {
    const auto reader = runtime::web_chat_reader();
    return reader.jewel_gift_image ? reader.jewel_gift_image(event) : std::nullopt;
}

// Sources are compared by their canonical name, and one that is not "youtube" has no picture here
// and ends as "missing_image". The jewel's picture comes first, then the sticker table, then
// whatever the raw payload carries.
std::optional<std::string> sticker_image(const runtime::MoneyEvent& event, const std::optional<std::string>& jewel) {
    if (runtime::connectors::canonical_source_name(event.source) != std::optional<std::string>("youtube")) {
        return std::nullopt;
    }
    if (jewel) return jewel;
    if (auto url = korvanel::chat::known_sticker_image_url(event.raw)) return url;
    return korvanel::chat::sticker_image_from_payload(event.raw);
}

void admit(ThrowingStickerState& state, StateData& data, ThrowRequest request, const runtime::MoneyEvent& event) {
    // The trace entry is written first because trim_queue takes the request by move.
    preparation::record_paid_preparation(data.trace, request, event, korvanel::chat::youtube_sticker_list_text(),
                                         state.trace_clock());
    trim_queue(data, std::move(request));
}

}  // namespace

// At a price of 20000, "50000.75" is cut to 50000 and gives 2, while "19999" gives 0.
std::uint16_t paid_count(const std::optional<std::string>& value_vnd, std::uint64_t price_per_sticker) {
    if (!value_vnd || price_per_sticker == 0) return 0;
    auto parsed = Decimal::parse_plain_or_scientific(*value_vnd);
    if (!parsed.ok() || parsed->is_negative() || parsed->is_zero()) return 0;
    // Zero and negative values have already left, so the cast to unsigned below cannot wrap. A
    // value of 0.5 passes those tests, is cut to 0 here and gives 0.
    auto whole = parsed->trunc().to_int64();
    // Beyond 64 bits the cap is reached anyway.
    if (!whole.ok()) return kMaxPaidStickers;
    const std::uint64_t count = static_cast<std::uint64_t>(*whole) / price_per_sticker;
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMaxPaidStickers));
}

void handle_paid_event(ThrowingStickerState& state, const runtime::MoneyEvent& event,
                       const std::optional<std::string>& value_vnd) {
    if (runtime::is_recovered_youtube_web_event(event)) return;
    bool sticker_path = false;
    // A type or source that is not accepted leaves without a decision or a skip, so it shows up
    // nowhere.
    switch (event.type) {
        case MoneyEventType::donation:
        case MoneyEventType::donate_music:
        case MoneyEventType::super_chat:
            if (!one_of(event.source, {"gank", "zypage", "wescan", "youtube", "onecomme", "streamlabs",
                                       "streamelements"})) {
                return;
            }
            break;
        case MoneyEventType::super_sticker:
            if (!one_of(event.source, {"youtube", "onecomme", "streamlabs", "streamelements"})) return;
            sticker_path = true;
            break;
        default:
            return;
    }
    const auto jewel = sticker_path ? jewel_image(event) : std::nullopt;
    const PaidEventFacts facts{jewel.has_value(), jewel.has_value() && runtime::is_youtube_web_bow_gift(event)};

    bool wake = false;
    {
        auto data = state.lock();
        const auto& settings = data->settings;
        const auto clock = state.trace_clock();
        // Only writes the decision down; each refusing branch must still return by itself.
        auto decide = [&](std::uint64_t requested, std::string_view reason) {
            preparation::record_paid_decision(data->trace, event, facts, value_vnd, requested, reason, clock);
        };
        // Switched-off input gets a decision but no skip, unlike the refusals further down.
        if (!settings.enabled || (sticker_path && !settings.super_sticker_enabled) ||
            (!sticker_path && !settings.donation_enabled)) {
            decide(0, "input_disabled");
            return;
        }

        const Command* command = nullptr;
        if (!sticker_path) {
            // The whole trimmed message must equal the command: " Bomb " is looked up as "bomb",
            // but a command followed by more words finds nothing. Only the message is lowered, so
            // a stored command matches only if it is in lower case itself.
            const std::string wanted = korvanel::text::ascii_lower(text::trim_unicode(event.message.value_or("")));
            if (korvanel::chat::is_valid_command_name(wanted)) {
                for (const auto& c : settings.chat.commands) {
                    if (c.enabled && c.command == wanted) {
                        command = &c;
                        break;
                    }
                }
            }
            if (command == nullptr && !settings.paid_emoji.enabled) return;
        }

        if (!data->ready || calibration_open(*data, clock.steady)) {
            decide(0, "not_ready");
            record_skip(state, *data, "not_ready");
            return;
        }
        // The age is negative for an event stamped in the future. Exactly 5 seconds ahead or 60
        // seconds old still passes. An event from before phase_start is refused however young it
        // is.
        const auto age = clock.utc - event.occurred_at;
        if (event.occurred_at < data->phase_start || age < -kFutureSlack || age > kMaxAge) {
            decide(0, "old_event");
            record_skip(state, *data, "old_event");
            return;
        }

        // Events refused above are not remembered, so a repeat that arrives once the output is
        // ready can still throw.
        auto& seen = data->paid_seen;
        std::erase_if(seen, [&](const auto& entry) {
            return std::chrono::duration_cast<std::chrono::seconds>(clock.steady - entry.second) > kRememberFor;
        });
        // Without an id a repeat could not be recognised, so the event is not thrown. The length
        // limit bounds what one remembered key can hold.
        if (event.external_id.empty() || event.external_id.size() > 512) return;
        auto key = std::make_pair(event.source, event.external_id);
        // A full memory refuses new events until old entries age out, rather than forgetting one
        // early and letting it throw twice.
        if (seen.size() >= kRememberedLimit || seen.contains(key)) return;
        // Remembered before pricing, so an event below the price is used up too.
        seen.emplace(std::move(key), clock.steady);

        std::uint16_t count = 0;
        // Such a jewel throws one sticker whatever value came with it.
        if (facts.jewel && !facts.sent_bow) {
            decide(1, "jewel_points_unknown_visual_only");
            count = 1;
        } else {
            count = paid_count(value_vnd, settings.price_per_sticker_vnd);
            // paid_count gives 0 for a missing value as well; this test comes first so that the
            // reason names the missing value and not the price.
            if (facts.jewel && !value_vnd) {
                decide(0, "jewel_value_unavailable");
                record_skip(state, *data, "jewel_value_unavailable");
                return;
            }
            if (count == 0) {
                decide(0, "below_throw_price");
                record_skip(state, *data, "below_throw_price");
                return;
            }
            decide(count, "priced");
        }

        ThrowRequest request;
        request.id = new_uuid_v4();
        request.count = count;
        request.created = clock.steady;
        if (sticker_path) {
            const auto url = sticker_image(event, jewel);
            if (!url) {
                record_skip(state, *data, "missing_image");
                return;
            }
            auto safe = korvanel::chat::validate_image_url(*url);
            if (!safe) {
                record_skip(state, *data, "unsafe_image");
                return;
            }
            request.image_url = std::move(*safe);
            request.size = settings.size;
            request.impact_effect = ImpactEffect{};
            // The trigger's epoch is stamped on the request. The runner drops the request as stale
            // once the state's epoch for this kind differs.
            request.paid_origin = PaidOrigin{kSuperStickerKind, data->trigger_epochs[kSuperStickerKind]};
        } else if (command != nullptr) {
            auto kind = assets::resolve_asset_kind(state, command->asset);
            if (!kind.ok()) {
                record_skip(state, *data, "missing_image");
                return;
            }
            // Outside Warudo a mesh is drawn by the overlay page, so with no page connected there
            // is nothing to throw it on.
            if (*kind == "mesh" && settings.software != AvatarSoftware::warudo && data->overlays.empty()) {
                record_skip(state, *data, "obs_waiting");
                return;
            }
            request.asset = command->asset;
            request.color = command->color;
            request.size = command->size;
            request.impact_effect = command->impact_effect;
            request.paid_origin = PaidOrigin{kDonationCommandKind, data->trigger_epochs[kDonationCommandKind]};
        } else {
            // The request built so far is dropped; the emoji path makes its own from the event.
            paid_emoji::extract_paid_emojis(state, *data, event);
            return;
        }
        admit(state, *data, std::move(request), event);
        wake = true;
    }
    // Notified after the lock's scope has ended, so the runner does not wake only to wait for the
    // lock.
    if (wake) state.ready_wakeup().notify();
}

void record_paid_outcome(ThrowingStickerState& state, const ThrowRequest& request, std::string_view reason) {
    auto data = state.lock();
    close_failed_paid_throw(state, *data, request, reason);
}

void close_failed_paid_throw(ThrowingStickerState& state, StateData& data, const ThrowRequest& request,
                             std::string_view reason) {
    preparation::record_stage(data.trace, request, "failed", reason, {}, false, state.trace_clock());
    // The parts of a split throw share one id, so the walk covers the whole queue instead of
    // stopping at the first match.
    for (auto it = data.queue.begin(); it != data.queue.end();) {
        if (it->id != request.id) {
            ++it;
            continue;
        }
        if (request.image_list && it->image_list && request.image_url) {
            // A new list is built because copies of a request share the old one through its
            // pointer; editing that in place would change it under them.
            auto kept = std::make_shared<std::vector<std::string>>();
            for (const auto& url : *it->image_list) {
                if (url != *request.image_url) kept->push_back(url);
            }
            it->count = static_cast<std::uint16_t>(kept->size());
            it->image_list = std::move(kept);
            ++it;
        } else {
            it = data.queue.erase(it);
        }
    }
    record_skip(state, data, reason);
}

}  // namespace korvanel::throwing_sticker::paid
