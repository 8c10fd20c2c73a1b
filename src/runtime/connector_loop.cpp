#include "runtime/connector_loop.h"

#include <algorithm>
#include <chrono>

#include "core/async/io_runtime.h"
#include "core/decimal.h"
#include "core/json.h"
#include "core/log.h"
#include "engine_records/event_seconds.h"
#include "redaction/redaction.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/chat_ingress.h"
#include "runtime/connectors/supervision.h"
#include "runtime/events.h"
#include "runtime/features.h"
#include "runtime/fx.h"
#include "runtime/realtime.h"
#include "store/store.h"

namespace korvanel::runtime {

namespace {

namespace asio = boost::asio;
namespace msg = connectors::message;
using connectors::ConnectorMessage;

constexpr std::string_view kLoopTarget = "korvanel::runtime";

void log_failure(const Error& error) {
    log::error(kLoopTarget, "connector message failed", {{"error", error.full_text()}});
}

// An event the engine could not record is named by its connector and its
// own id, so that it can be found in the platform's history and entered by
// hand; the error text may quote the event, so it goes through redaction.
void log_refused_event(const std::string& source, const std::string& external_id, const Error& error) {
    log::error(
        kLoopTarget, "connector event refused",
        {{"source", source}, {"externalId", external_id}, {"error", redaction::redact_log_text(error.full_text())}});
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The chat provider in force; none without supervision (no provider runs).
std::optional<std::string> chat_provider(AppRuntime& rt) {
    auto sup = connectors::supervision_of(rt);
    if (!sup) return std::nullopt;
    return sup->settings().youtube_provider;
}

void hand_chat(AppRuntime& rt, std::string_view source, connectors::ProviderChatMessage& message,
               const std::optional<std::vector<connectors::EmojiImage>>& images, bool youtube_api) {
    if (message.ingress) message.ingress->delivered_at = std::chrono::steady_clock::now();
    if (auto sup = connectors::supervision_of(rt)) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(images ? images->size() : 0, UINT32_MAX));
        chat_ingress_diagnostics::record_chat_message(sup->chat_ingress, source, sup->chat_generation.load(), message,
                                                      count);
    }
    rt.features->chat_received(rt, source, message, images, youtube_api);
}

bool bridge_recently_delivered(AppRuntime& rt) {
    auto sup = connectors::supervision_of(rt);
    if (!sup) return false;
    const std::int64_t last = sup->bridge_clock_ms.load();
    if (last == 0) return false;
    const std::int64_t now = time::to_unix_millis(time::now_utc());
    return now - last < onecomme_bridge_quiet_ms;
}

asio::awaitable<void> handle_status(AppRuntime& rt, async::IoRuntime& io, const msg::Status& status) {
    const auto provider = chat_provider(rt);
    if (status.source == "youtube" && provider == "youtube") {
        rt.features->chat_provider_state_changed(rt, "youtube", status.status, status.error.value_or(""));
    }
    if (status.source == "onecomme" && status.transport != "onesdk-overlay" && status.status != "stopped" &&
        bridge_recently_delivered(rt)) {
        co_return;
    }
    rt.features->connector_status_reported(rt, status.source, status.status, status.transport, status.error,
                                           status.http_status, status.attempt);
    store::ConnectorStatusUpdate update;
    update.session_id = rt.session_id;
    update.source = status.source;
    update.status = status.status;
    update.transport = status.transport;
    update.event_seen = status.event;
    update.last_error = status.error;
    auto job = [&rt, &update] { return store::upsert_connector_state(*rt.store, update); };
    Status stored = co_await io.run_blocking(std::move(job));
    if (!stored.ok()) log_failure(stored.error());
    // Published whether or not the store took it: the dashboard shows the
    // source's state as the connector reports it.
    publish_connector_updated(rt, Json{{"source", status.source},
                                       {"status", status.status},
                                       {"transport", optional_text(status.transport)},
                                       {"error", optional_text(status.error)},
                                       {"event", status.event}});
}

// VND for one USD without asking any service: the configured rate, the
// cached one whatever its age, the newest stored one, else the offline
// default; none when the store cannot be read. Blocking (store read).
std::optional<std::string> usd_rate_without_request(AppRuntime& rt) {
    const auto& configured = rt.fx->configured_rates();
    if (const auto it = configured.find("USD"); it != configured.end()) return it->second;
    if (auto cached = cached_fx_rate(*rt.fx, "USD"); cached.ok()) return cached->rate;
    auto stored = store::latest_fx_rate(*rt.store, "USD");
    if (!stored.ok()) return std::nullopt;
    if (*stored) return (*stored)->rate;
    return offline_default_rate().rate;
}

// A Bow is priced at 10 jewels, 0.2 USD; every other jewel gift has no amount.
std::optional<std::string> bow_amount_vnd(const std::optional<std::string>& usd_rate) {
    if (!usd_rate) return std::nullopt;
    auto rate = parse_decimal(*usd_rate, "rate");
    if (!rate.ok() || rate->is_zero() || rate->is_negative()) return std::nullopt;
    auto tenfold = rate->mul(Decimal::from_int64(10));
    if (!tenfold.ok()) return std::nullopt;
    auto amount = tenfold->div(Decimal::from_int64(50));
    if (!amount.ok()) return std::nullopt;
    return amount->normalized().to_string();
}

// A jewel gift is shown and may throw, but never moves the timer or enters
// the ledger; one the web reader does not recognise produces nothing at all.
asio::awaitable<void> handle_jewel_gift(AppRuntime& rt, async::IoRuntime& io, const MoneyEvent& event) {
    const WebChatReader reader = web_chat_reader();
    if (reader.jewel_gift_image == nullptr || !reader.jewel_gift_image(event)) co_return;
    std::optional<std::string> amount;
    if (is_youtube_web_bow_gift(event)) {
        auto job = [&rt] { return usd_rate_without_request(rt); };
        const auto rate = co_await io.run_blocking(std::move(job));
        amount = bow_amount_vnd(rate);
    }
    rt.features->paid_event_arrived(rt, event, amount);
    rt.features->untimed_event_arrived(rt, "super_sticker", event);
}

asio::awaitable<void> handle(AppRuntime& rt, async::IoRuntime& io, ConnectorMessage& message, bool relayed);

asio::awaitable<void> handle_relayed(AppRuntime& rt, async::IoRuntime& io, msg::Tagged& tagged) {
    auto sup = connectors::supervision_of(rt);
    if (!sup || !tagged.inner) co_return;
    // Supervision holds the task map while it replaces tasks and raises the
    // generation, so under it a relayed message is either current or stale.
    auto guard = co_await sup->lock_tasks();
    if (tagged.generation != sup->chat_generation.load()) co_return;
    co_await handle(rt, io, *tagged.inner, true);
}

asio::awaitable<void> handle(AppRuntime& rt, async::IoRuntime& io, ConnectorMessage& message, bool relayed) {
    FeatureLinks& features = *rt.features;
    if (auto* tagged = std::get_if<msg::Tagged>(&message.kind)) {
        // The relay never nests; a nested stamp would wait on the lock it holds.
        if (!relayed) co_await handle_relayed(rt, io, *tagged);
    } else if (auto* status = std::get_if<msg::Status>(&message.kind)) {
        co_await handle_status(rt, io, *status);
    } else if (auto* frame = std::get_if<msg::RawFrame>(&message.kind)) {
        auto job = [&rt, frame] {
            return store::insert_connector_raw_log(*rt.store, rt.session_id, frame->source, frame->transport,
                                                   frame->event_type, frame->external_id, frame->payload,
                                                   frame->normalized);
        };
        auto stored = co_await io.run_blocking(std::move(job));
        if (!stored.ok()) log_failure(stored.error());
    } else if (auto* event = std::get_if<msg::Event>(&message.kind)) {
        if (!event->event) co_return;
        const std::string source = event->event->source;
        const std::string external_id = event->event->external_id;
        auto job = [&rt, e = std::move(*event->event)]() mutable {
            return events::process_money_event(rt, std::move(e));
        };
        auto outcome = co_await io.run_blocking(std::move(job));
        if (!outcome.ok()) log_refused_event(source, external_id, outcome.error());
    } else if (auto* cursor = std::get_if<msg::Cursor>(&message.kind)) {
        auto job = [&rt, cursor] {
            return store::save_connector_cursor(*rt.store, rt.session_id, cursor->source, cursor->cursor);
        };
        Status stored = co_await io.run_blocking(std::move(job));
        if (!stored.ok()) log_failure(stored.error());
    } else if (auto* alert = std::get_if<msg::AlertOnlyEvent>(&message.kind)) {
        if (!alert->event) co_return;
        if (alert->kind == "youtube_jewel") {
            auto road = handle_jewel_gift(rt, io, *alert->event);
            co_await std::move(road);
        } else {
            features.untimed_event_arrived(rt, alert->kind, *alert->event);
        }
    } else if (auto* music = std::get_if<msg::EnrichmentEvent>(&message.kind)) {
        if (music->event) features.start_enrichment(rt, *music->event);
    } else if (auto* chat = std::get_if<msg::ChatMessage>(&message.kind)) {
        if (chat_provider(rt) == chat->source) hand_chat(rt, chat->source, chat->message, chat->images, false);
    } else if (auto* youtube = std::get_if<msg::YouTubeChatMessage>(&message.kind)) {
        if (chat_provider(rt) == "youtube") hand_chat(rt, "youtube", youtube->message, std::nullopt, true);
    } else if (auto* state = std::get_if<msg::ChatProviderState>(&message.kind)) {
        if (chat_provider(rt) == state->source) {
            features.chat_provider_state_changed(rt, state->source, state->state, state->detail);
        }
    } else if (auto* emoji = std::get_if<msg::ChatEmojiContext>(&message.kind)) {
        // The YouTube API task names its source "youtube"; the check is the same.
        if (chat_provider(rt) == emoji->source) {
            features.chat_emoji_context_changed(rt, emoji->channel_id, emoji->video_id);
        }
    }
}

}  // namespace

asio::awaitable<void> run_connector_message_loop(std::weak_ptr<AppRuntime> weak,
                                                 connectors::ConnectorReceiver receiver, async::IoRuntime& io) {
    for (;;) {
        auto next = co_await receiver.receive();
        if (!next) co_return;
        auto rt = weak.lock();
        if (!rt) co_return;
        try {
            co_await handle(*rt, io, *next, false);
        } catch (const boost::system::system_error&) {
            throw;  // cancellation ends the loop
        } catch (const std::exception& e) {
            log::error(kLoopTarget, "connector message failed", {{"error", e.what()}});
        }
    }
}

async::TaskHandle spawn_connector_message_loop(const std::shared_ptr<AppRuntime>& runtime,
                                               connectors::ConnectorReceiver receiver, async::IoRuntime& io) {
    return async::spawn(io.executor(), run_connector_message_loop(runtime, std::move(receiver), io));
}

}  // namespace korvanel::runtime
