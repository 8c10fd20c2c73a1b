/*
 * Takes one live-chat response through deletion collection, a step-by-step treatment of its items,
 * a log summary and the choice of what to do next. dispatch_chat_response gathers the deletions of
 * the whole response first, then gives the chat items in order to Dispatcher::handle, which drops
 * them or sends them on as gifts, alerts, chat or money. Response holds what is fixed for one
 * response and its counters, while DispatchState carries seen ids, deleted ids, the go-live time
 * and the navigation flags to the next one. finish must run last, because the state it changes
 * decides how the next response's items are treated.
 */
#include "connectors/youtube_web/dispatch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connectors/tasks/kit.h"
#include "connectors/youtube_web/chat.h"
#include "connectors/youtube_web/items.h"
#include "connectors/youtube_web/jewels.h"
#include "connectors/youtube_web/raw_copy.h"
#include "connectors/youtube_web/responses.h"
#include "connectors/youtube_web/text.h"
#include "core/log.h"
#include "core/numbers.h"

namespace korvanel::connectors::youtube_web {

// The deletion kinds are looked up one by one, so a single action may add to both sets, and a
// target named twice counts once. A missing or non-array actions member gives two empty sets.
DeletionTargets chat_item_deletion_target(const Json& renderer) {
    DeletionTargets out;
    const Json* actions = member(&renderer, "actions");
    if (actions == nullptr || !actions->is_array()) return out;
    for (const Json& action : *actions) {
        if (!action.is_object()) continue;
        for (const char* kind : {"markChatItemAsDeletedAction", "removeChatItemAction"}) {
            if (auto id = valid_short_text(member(member(&action, kind), "targetItemId"))) out.item_ids.insert(*id);
        }
        if (auto author = valid_short_text(member(member(&action, "markChatItemsByAuthorAsDeletedAction"), "externalChannelId")))
            out.author_ids.insert(*author);
    }
    return out;
}

}  // namespace korvanel::connectors::youtube_web

namespace korvanel::connectors::tasks::youtube_web {

namespace asio = boost::asio;
namespace msg = runtime::connectors::message;
namespace web = connectors::youtube_web;
using runtime::Instant;
using runtime::MoneyEvent;
using runtime::connectors::ConnectorMessage;
using runtime::connectors::ConnectorSender;

namespace {

constexpr std::size_t kItemsPerYield = 32;
constexpr auto kFutureSlack = std::chrono::seconds(5);
constexpr auto kChatMaxAge = std::chrono::seconds(20);

constexpr std::array<std::string_view, 5> kDispatchPaidKinds = {web::kPaidMessageRenderer, web::kPaidStickerRenderer,
                                                                web::kMembershipItemRenderer, web::kGiftPurchaseRenderer,
                                                                web::kGiftRedemptionRenderer};

// Stays at the maximum instead of wrapping to zero, so a counter that has been raised cannot look
// untouched to the checks in summarise.
std::uint64_t bump(std::uint64_t& counter) { return counter = counter == UINT64_MAX ? counter : counter + 1; }

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The paid member of an item that carries other members beside it.
const Json* paid_member_beside_others(const Json& item, std::string& name) {
    // An item with a single member is left to paid_item_renderer and looks_like_paid_item. name is
    // written only when a match is returned.
    if (!item.is_object() || item.size() < 2) return nullptr;
    for (auto it = item.begin(); it != item.end(); ++it) {
        if (it->is_object() && std::find(kDispatchPaidKinds.begin(), kDispatchPaidKinds.end(), it.key()) != kDispatchPaidKinds.end()) {
            name = it.key();
            return &*it;
        }
    }
    return nullptr;
}

// The fixed facts of one response and the running counters.
struct Response {
    // The page was reloaded or its chat must be announced again, so items may be old: chat, gifts
    // and alerts are held back, but money still passes once the run has been live.
    bool backlog = false;
    // No response of this run has gone live yet. Jewel gifts are held back on this alone; other
    // items are held back only when backlog is set too.
    bool first = false;
    // Filled before the first item is handled, so a message is also caught when the action
    // deleting it comes later in the same response.
    web::DeletionTargets deleted;
    DispatchSummary counters;
    std::chrono::steady_clock::time_point received_at;
};

// Lives for one call of dispatch_chat_response and keeps references to the page, the state and the
// sender, which must therefore stay valid across every await.
class Dispatcher {
public:
    Dispatcher(std::string video_id, const ChatPage& page, DispatchState& state, const ConnectorSender& sender)
        : video_id_(std::move(video_id)), page_(page), state_(state), sender_(sender) {}

    Instant now() const {
        if (state_.clock) return state_.clock();
        return Instant(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    }

    // Within the live window: at most 5 s ahead of now and at most 20 s old.
    bool in_live_window(Instant at, Instant now) const {
        const auto age = now - at;
        // Both ends are included. With now at 12:00:30, a stamp of 12:00:10 or 12:00:35 passes,
        // while 12:00:09 and 12:00:36 do not.
        return age >= -std::chrono::nanoseconds(kFutureSlack) && age <= std::chrono::nanoseconds(kChatMaxAge);
    }

    // The time checks of milestones and redemptions: the live window, not
    // before the chat came live, after the last (re)load of the page.
    bool live_and_after_navigation(Instant at, Instant now) const {
        if (!in_live_window(at, now)) return false;
        if (state_.first_live_at && at < *state_.first_live_at) return false;
        // A stamp equal to the navigation time fails, whereas one equal to the first live time
        // passes the line above.
        if (state_.last_navigation_at && !(at > *state_.last_navigation_at)) return false;
        return true;
    }

    // False once the channel has closed: the rest of the response is dropped.
    asio::awaitable<bool> handle(const Json& item, Response& r);

    // The send result is dropped on purpose of flow: a closed channel is noticed by the loop in
    // dispatch_chat_response before the next item.
    asio::awaitable<void> send_event(MoneyEvent event) {
        ConnectorMessage m(msg::Event{std::make_unique<MoneyEvent>(std::move(event))});
        (void)co_await sender_.send(std::move(m));
    }

    asio::awaitable<void> send_gift_item(std::string kind, MoneyEvent event) {
        ConnectorMessage m(msg::AlertOnlyEvent{std::move(kind), std::make_unique<MoneyEvent>(std::move(event))});
        co_await send_message(sender_, std::move(m));
    }

    asio::awaitable<void> raw_frame(std::string event_type, std::string id, Json payload, bool normalized) {
        std::optional<std::string> type(std::move(event_type));
        std::optional<std::string> external(std::move(id));
        co_await log_raw_frame(sender_, kSource, state_.transport, std::move(type), std::move(external),
                               std::move(payload), normalized);
    }

    void summarise(const Response& r);
    asio::awaitable<NextStep> finish(const Json& response);

private:
    std::string video_id_;
    const ChatPage& page_;
    DispatchState& state_;
    const ConnectorSender& sender_;
};

// The order of the steps carries meaning. Pending, unreadable and unidentified items leave before
// their id enters seen_ids, so a later usable copy with the same id can still be handled. Dropped
// items return true as well, since only a closed channel ends the loop.
asio::awaitable<bool> Dispatcher::handle(const Json& item, Response& r) {
    DispatchSummary& c = r.counters;
    const Instant now = this->now();
    // Holds when the page was loaded and the run has never been live. Such items are still
    // remembered as seen, so their repeats in the next response are not sent as new, and their
    // faults are not counted.
    const bool quiet = r.backlog && r.first;

    // 1. Jewel gifts.
    if (item.is_object() && item.contains(web::kJewelGiftViewModel)) {
        auto gift = web::jewels::parse_gift(item, now);
        if (!gift) {
            bump(c.invalid_jewels);
            co_return true;
        }
        const std::string id = gift->external_id;
        // The id is remembered before the backlog and deletion checks, so a gift skipped there is
        // not shown when the page repeats it.
        if (!state_.seen_ids.remember(id)) co_return true;
        if (r.backlog || r.first || state_.deleted_ids.contains(id) || r.deleted.item_ids.count(id) != 0) {
            bump(c.skipped);
            co_return true;
        }
        // The frame gets its own copy of the raw data here, because the send below moves the whole
        // gift away.
        auto logged = raw_frame(std::string(web::kJewelGiftViewModel), id, gift->raw, true);
        co_await std::move(logged);
        auto sent = send_gift_item("youtube_jewel", std::move(*gift));
        co_await std::move(sent);
        bump(c.forwarded_jewels);
        co_return true;
    }

    // 2. The renderer: a text message, or a paid item.
    std::string name;
    const Json* renderer = nullptr;
    // A text message must be the item's only member. Any other shape has to be accepted by
    // paid_item_renderer or ends in the block for items without a renderer.
    if (item.is_object() && item.size() == 1 && item.begin().key() == web::kTextMessageRenderer &&
        item.begin()->is_object()) {
        name = item.begin().key();
        renderer = &*item.begin();
    } else if (auto paid = web::paid_item_renderer(item)) {
        name = paid->name;
        renderer = paid->renderer;
    }
    if (renderer == nullptr) {
        std::string paid_name;
        if (looks_like_paid_item(item)) {
            if (!quiet) {
                bump(c.unrecognised_paid);
                bump(c.unknown_paid_renderer);
            }
        } else if (const Json* paid = paid_member_beside_others(item, paid_name); paid != nullptr) {
            // The page repeats items: a lost one is counted and logged once,
            // like every other item, so the repeat check comes first.
            const std::string id = web::valid_short_text(web::member(paid, "id")).value_or("");
            // An item without a usable id cannot be checked for repeats, so it is counted and
            // logged again each time it appears.
            if (!id.empty() && !state_.seen_ids.remember(id)) co_return true;
            if (quiet) co_return true;
            bump(c.unrecognised_paid);
            bump(c.paid_with_extra_members);
            // The reduced copy of the paid member keeps the lost item in the
            // raw log, where it can be looked at and replayed.
            const Json single = {{paid_name, *paid}};
            auto logged = raw_frame("youtube_web_event_unrecognized", id, web::raw_value(single), false);
            co_await std::move(logged);
        }
        co_return true;
    }

    // 3.-5. Pending items, identity, the paid item's time.
    if (is_pending_renderer(*renderer)) co_return true;
    const bool paid = web::paid_renderer_kind(name, *renderer);
    const auto id = web::valid_short_text(web::member(renderer, "id"));
    if (!id) {
        if (paid && !quiet) {
            bump(c.unrecognised_paid);
            bump(c.invalid_identity);
        }
        co_return true;
    }
    std::optional<Instant> paid_at;
    if (paid) {
        // The time is read before the repeat check, so a paid item with an unusable stamp is not
        // remembered and counts again when repeated.
        paid_at = parse_timestamp_usec(web::member(renderer, "timestampUsec"));
        if (!paid_at) {
            if (!quiet) {
                bump(c.unrecognised_paid);
                bump(c.invalid_timestamp);
            }
            co_return true;
        }
    }

    // 6. Milestones.
    std::optional<MoneyEvent> milestone;
    // Only a membership item with a month count is a milestone; other membership items skip this
    // step and may reach the money step.
    const bool is_milestone = name == web::kMembershipItemRenderer && web::milestone_months(*renderer).has_value();
    if (is_milestone) {
        milestone = web::milestone_event(item);
        if (!milestone) co_return true;
    }

    // 7. Chat messages, unless deleted now or before.
    const auto author = web::valid_short_text(web::member(renderer, "authorExternalChannelId"));
    // Author deletions are known only for the response that names them; they are not kept in the
    // state.
    const bool author_deleted = author && r.deleted.author_ids.count(*author) != 0;
    std::optional<youtube_web_chat::WebChatMessage> chat;
    if (name == web::kTextMessageRenderer || is_milestone) {
        if (web::is_true(web::member(renderer, "isDeleted")) || state_.deleted_ids.contains(*id) ||
            r.deleted.item_ids.count(*id) != 0 || author_deleted) {
            // Keeping the id makes the deletion last: when the message was dropped because of its
            // author, a later response repeating it no longer names that author, but finds the id
            // here.
            state_.deleted_ids.remember(*id);
            co_return true;
        }
        chat = youtube_web_chat::chat_message(item, page_.channel_id);
        // A milestone without readable chat goes on, since its alert does not need a message. For
        // a text message nothing would be left to send.
        if (!chat && name == web::kTextMessageRenderer) co_return true;
    }

    // 8. Gift redemptions.
    std::optional<MoneyEvent> redemption;
    if (name == web::kGiftRedemptionRenderer) {
        if (web::is_true(web::member(renderer, "isDeleted"))) {
            state_.deleted_ids.remember(*id);
            co_return true;
        }
        redemption = web::gift_redemption(item);
        if (!redemption) co_return true;
    }

    // 9. Repeats, and the first response after a (re)load.
    if (!state_.seen_ids.remember(*id)) co_return true;
    if (quiet) {
        bump(c.skipped);
        co_return true;
    }

    // 10. Milestone alert.
    if (milestone && !r.backlog && live_and_after_navigation(milestone->occurred_at, now)) {
        auto sent = send_gift_item("membership_milestone", std::move(*milestone));
        co_await std::move(sent);
    }

    // 11. Gift redemption alert.
    if (redemption && !r.backlog && !state_.deleted_ids.contains(*id) && r.deleted.item_ids.count(*id) == 0 &&
        !author_deleted && live_and_after_navigation(redemption->occurred_at, now)) {
        auto sent = send_gift_item("gift_received", std::move(*redemption));
        co_await std::move(sent);
    }

    // 12. Chat, offered without waiting.
    if (chat) {
        const Instant at = chat->occurred_at;
        // Tested before the time window, so backlog chat counts as skipped however old it is.
        if (r.backlog) {
            bump(c.skipped);
        } else if (!in_live_window(at, now) || (state_.first_live_at && at < *state_.first_live_at) ||
                   (state_.last_navigation_at && !(at > *state_.last_navigation_at))) {
            bump(c.out_of_window);
        } else {
            runtime::connectors::ProviderChatMessage message = std::move(chat->message);
            // Records when the response arrived and when this message is offered, both on the
            // steady clock, so their difference is unaffected by changes to the system time.
            message.ingress = runtime::connectors::ChatIngressTiming{state_.transport, r.received_at,
                                                                     std::chrono::steady_clock::now(), std::nullopt};
            ConnectorMessage m(msg::ChatMessage{std::string(kSource), std::move(message), std::move(chat->images)});
            // A refused message means a full or a closed channel. Full costs only this message;
            // closed returns false, which stops the loop.
            if (sender_.try_send(std::move(m))) {
                bump(c.forwarded_chat);
            } else if (sender_.is_closed()) {
                co_return false;
            } else {
                bump(c.dropped_chat);
            }
        }
        co_return true;
    }

    // 13. Money.
    if (!paid || redemption) co_return true;
    // Money has no 20-second limit: an item ten minutes old still passes if the chat was already
    // live then. Only stamps more than 5 s ahead or before the first live time are refused.
    if (*paid_at > now + kFutureSlack || (state_.first_live_at && *paid_at < *state_.first_live_at)) {
        bump(c.out_of_window);
        co_return true;
    }
    if (auto event = web::build_money_event(item)) {
        Json& marks = event->raw["youtubeWeb"];
        marks["channelId"] = page_.channel_id;
        // The marks are set before raw is copied into the frame, so the logged copy and the sent
        // event both carry them. An event stamped at or before the last reload is marked as
        // recovered.
        if (state_.last_navigation_at && !(event->occurred_at > *state_.last_navigation_at)) marks["recovered"] = true;
        auto logged = raw_frame(name, *id, event->raw, true);
        co_await std::move(logged);
        auto sent = send_event(std::move(*event));
        co_await std::move(sent);
        bump(c.forwarded_paid);
    } else if (web::unconvertible_reason(item)) {
        bump(c.unrecognised_paid);
        auto logged = raw_frame("youtube_web_event_unrecognized", *id, web::raw_value(item), false);
        co_await std::move(logged);
    }
    co_return true;
}

void Dispatcher::summarise(const Response& r) {
    const DispatchSummary& c = r.counters;
    // Counts and codes only: names and texts of viewers never reach a log line.
    if (c.unrecognised_paid > 0) {
        // The running total stops at its maximum, and it is raised before the log call so the line
        // includes this response.
        state_.total_unrecognised_paid = add_saturating(state_.total_unrecognised_paid, c.unrecognised_paid);
        log::warn(kLogTarget, "YouTube Web paid events could not be valued",
                  {{"error_code", "youtube_web_event_unrecognized"},
                   log::num("unrecognized_paid", static_cast<long long>(c.unrecognised_paid)),
                   log::num("total_unrecognized_paid", static_cast<long long>(state_.total_unrecognised_paid)),
                   log::num("invalid_identity", static_cast<long long>(c.invalid_identity)),
                   log::num("invalid_timestamp", static_cast<long long>(c.invalid_timestamp)),
                   log::num("unknown_paid_renderer", static_cast<long long>(c.unknown_paid_renderer)),
                   log::num("paid_with_extra_members", static_cast<long long>(c.paid_with_extra_members))});
    }
    if (c.forwarded_jewels > 0 || c.invalid_jewels > 0) {
        log::info(kLogTarget, "YouTube Web gifts processed (visual only, no monetary valuation)",
                  {{"event_code", "youtube_web_jewel_batch"},
                   log::num("forwarded", static_cast<long long>(c.forwarded_jewels)),
                   log::num("invalid", static_cast<long long>(c.invalid_jewels))});
    }
    if (c.dropped_chat > 0) {
        state_.total_dropped_chat = add_saturating(state_.total_dropped_chat, c.dropped_chat);
        log::warn(kLogTarget, "YouTube Web chat dispatch overloaded",
                  {{"error_code", "youtube_web_chat_overflow"},
                   log::num("dropped_chat", static_cast<long long>(c.dropped_chat)),
                   log::num("total_dropped_chat", static_cast<long long>(state_.total_dropped_chat)),
                   log::num("forwarded_chat", static_cast<long long>(c.forwarded_chat))});
    }
    // Replaced after every response, even an empty one, so it never mixes the counts of two
    // responses.
    state_.last_summary = c;
}

asio::awaitable<NextStep> Dispatcher::finish(const Json& response) {
    // 6. The page's initial data after a (re)load: read once more before
    // going live, and announce the chat again then.
    if (state_.navigated) {
        const Json* initial = web::member(web::member(&response, "contents"), "liveChatRenderer");
        if (initial != nullptr) {
            state_.navigated = false;
            state_.announce_again = true;
            co_return NextStep::read_again;
        }
    }
    // 7. The live announcement.
    if (!(state_.first_live_at && !state_.announce_again && page_.channel_id == state_.last_announced_channel)) {
        ConnectorMessage m(msg::ChatEmojiContext{std::string(kSource), video_id_, page_.channel_id});
        co_await send_message(sender_, std::move(m));
        state_.last_announced_channel = page_.channel_id;
    }
    // Set once per run. A later reload does not move it, so money sent while the page was
    // reloading is still inside the window.
    if (!state_.first_live_at) state_.first_live_at = now();
    // 8.
    state_.navigated = false;
    state_.announce_again = false;
    co_return NextStep::go_live;
}

}  // namespace

bool is_pending_renderer(const Json& renderer) {
    return web::is_true(web::member(&renderer, "isPending")) || web::is_true(web::member(&renderer, "isOptimistic"));
}

std::optional<Instant> parse_timestamp_usec(const Json* value) { return web::parse_timestamp_usec(value); }

bool looks_like_paid_item(const Json& item) {
    if (!item.is_object() || item.size() != 1) return false;
    const std::string& name = item.begin().key();
    // The length limits come first, then the fixed start and end: "liveChatPaidFooRenderer"
    // passes, "liveChatPaidFooRendererV2" does not.
    if (name.size() <= 11 || name.size() > 96 || !std::all_of(name.begin(), name.end(), is_ascii_alnum)) return false;
    if (name.rfind("liveChatPaid", 0) != 0 || name.size() < 8 || name.compare(name.size() - 8, 8, "Renderer") != 0)
        return false;
    return !is_pending_renderer(*item.begin());
}

// The state is read and written across awaits without a lock, so calls sharing one state must run
// one after another.
asio::awaitable<NextStep> dispatch_chat_response(const Json& response, std::string video_id, const ChatPage& page,
                                                 DispatchState& state, ConnectorSender sender) {
    Dispatcher d(std::move(video_id), page, state, sender);
    Response r;
    // Both facts are taken once, before any await, so all items of the response are judged alike
    // even if the shared flags change meanwhile.
    r.backlog = state.navigated || state.announce_again;
    r.first = !state.first_live_at;
    r.received_at = std::chrono::steady_clock::now();

    const Json* renderer = web::find_live_chat_renderer(response);
    if (renderer != nullptr) {
        r.deleted = web::chat_item_deletion_target(*renderer);
        // Also stored for items not in this response, so a copy that turns up later is recognised
        // as deleted.
        for (const auto& id : r.deleted.item_ids) state.deleted_ids.remember(id);
        const Json* actions = web::member(renderer, "actions");
        std::size_t handled = 0;
        if (actions != nullptr && actions->is_array()) {
            for (const Json& action : *actions) {
                const Json* item = read_chat_actions(action);
                if (item == nullptr) continue;
                // Only actions that hold an item count: the pauses come before the 33rd item, the
                // 65th and so on.
                if (handled > 0 && handled % kItemsPerYield == 0) {
                    // A large response must not hold the worker thread.
                    auto executor = co_await asio::this_coro::executor;
                    co_await asio::post(executor, asio::use_awaitable);
                    ++state.yields;
                }
                // Checked after the pause, during which the channel may have closed.
                if (sender.is_closed()) break;
                ++handled;
                auto handling = d.handle(*item, r);
                const bool open = co_await std::move(handling);
                if (!open) break;
            }
        }
    }
    // Reached after an early break too, so the counts gathered so far are still logged and the
    // next step is still decided.
    d.summarise(r);
    auto finished = d.finish(response);
    co_return co_await std::move(finished);
}

}  // namespace korvanel::connectors::tasks::youtube_web
