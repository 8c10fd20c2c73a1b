#include "throwing_sticker/state.h"

#include <algorithm>

namespace korvanel::throwing_sticker {

ThrowingStickerState::ThrowingStickerState(std::shared_ptr<store::Store> store, runtime::connectors::SettingsKey key,
                                           Clock clock)
    : store_(std::move(store)), key_(std::move(key)), clock_(std::move(clock)) {
    const auto now = clock_.utc();
    data_.revision = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    data_.state_since = now;
    data_.phase_start = now;
    // Ten seconds back, so that the first skip is logged.
    data_.skip_logged_at = clock_.steady() - std::chrono::seconds(10);
}

namespace {

std::size_t image_count(const std::deque<ThrowRequest>& queue) {
    std::size_t total = 0;
    for (const auto& r : queue) {
        if (r.image_list) total += r.count;
    }
    return total;
}

}  // namespace

Error refusal(std::string_view text) {
    const bool code = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    return Error(code ? std::string(text) : std::string("throwing_sticker_refused"), std::string(text));
}

void trim_queue(StateData& data, ThrowRequest request) {
    const std::size_t incoming = request.image_list ? request.count : 0;
    while (!data.queue.empty() &&
           (data.queue.size() >= kQueueCapacity || image_count(data.queue) + incoming > kQueueImageBudget)) {
        // A partly launched request (it waits for its next part) goes first.
        auto victim = std::find_if(data.queue.begin(), data.queue.end(),
                                   [](const ThrowRequest& r) { return r.not_before.has_value(); });
        if (victim == data.queue.end()) victim = data.queue.begin();
        data.trimmed += victim->count;
        data.queue.erase(victim);
    }
    data.last_reason.clear();
    data.queue.push_back(std::move(request));
}

std::optional<std::size_t> queue_contains(const StateData& data, const std::set<std::string, std::less<>>& excluded,
                                          SteadyTime now) {
    for (std::size_t i = 0; i < data.queue.size(); ++i) {
        const auto& r = data.queue[i];
        if (!r.not_before && !excluded.contains(r.id)) return i;
    }
    for (std::size_t i = 0; i < data.queue.size(); ++i) {
        const auto& r = data.queue[i];
        if (r.not_before && *r.not_before <= now && !excluded.contains(r.id)) return i;
    }
    return std::nullopt;
}

void drop_queue_as_skipped(StateData& data) {
    for (const auto& r : data.queue) data.skipped += r.count;
    data.queue.clear();
}

void advance_chat_generation(StateData& data) {
    ++data.chat_generation;
    remove_queued(data, [](const ThrowRequest& r) { return r.chat_mark.has_value(); });
}

void drop_stale_epochs(StateData& data) {
    remove_queued(data, [&](const ThrowRequest& r) {
        return r.paid_origin && r.paid_origin->kind < data.trigger_epochs.size() &&
               data.trigger_epochs[r.paid_origin->kind] != r.paid_origin->generation;
    });
}

void chat::reset_chat_input(StateData& data) {
    auto& m = data.chat_input;
    ++m.catalogue_generation;
    m.pending_paid.clear();
    m.pending_paid_images = 0;
    m.pending_chat.clear();
    m.details.clear();
    m.details_images = 0;
    m.wake_deadline.reset();
    m.seen.clear();
    m.seen_order.clear();
}

void chat::reset_emoji_catalogue(StateData& data) {
    auto& m = data.chat_input;
    ++m.catalogue_generation;
    m.pending_paid.clear();
    m.pending_paid_images = 0;
    m.details.clear();
    m.details_images = 0;
    m.catalogue.clear();
}

}  // namespace korvanel::throwing_sticker
