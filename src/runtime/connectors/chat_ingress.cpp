#include "runtime/connectors/chat_ingress.h"
#include "core/numbers.h"

#include <cmath>
#include <limits>

namespace korvanel::runtime::chat_ingress_diagnostics {

namespace {

using Steady = std::chrono::steady_clock;


std::string_view canonical_provider(std::string_view provider) {
    constexpr std::string_view kKnown[] = {"youtube", "youtube_web", "onecomme", "streamlabs"};
    for (auto k : kKnown) {
        if (k == provider) return k;
    }
    return "unknown";
}

std::string_view canonical_transport(const std::optional<connectors::ChatIngressTiming>& timing) {
    constexpr std::string_view kKnown[] = {"youtube_direct", "youtube_web_restricted_api", "youtube-web-chat",
                                           "youtube-web-browser", "onecomme_push", "onecomme_log",
                                           "streamlabs_poll"};
    if (!timing) return "unknown";
    for (auto k : kKnown) {
        if (k == timing->transport) return k;
    }
    return "unknown";
}

// Wall-clock time of a monotonic instant, read against one pair of clock readings.
std::optional<time::PreciseTime> wall_of(Steady::time_point instant, Steady::time_point mono_now,
                                         time::PreciseTime wall_now) {
    const auto elapsed = instant > mono_now ? Steady::duration::zero() : mono_now - instant;
    const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    if (elapsed_ns > wall_now.time_since_epoch()) return std::nullopt;
    return wall_now - std::chrono::duration_cast<time::PreciseTime::duration>(elapsed_ns);
}

// Later minus earlier, 0 when negative, rounded to whole microseconds, in milliseconds.
Json span_ms(Steady::time_point earlier, Steady::time_point later) {
    const auto d = later > earlier ? later - earlier : Steady::duration::zero();
    const auto us = std::chrono::round<std::chrono::microseconds>(d).count();
    return static_cast<double>(us) / 1000.0;
}

}  // namespace

void record_chat_message(ChatIngressDiagnostics& diag, std::string_view provider, std::uint64_t generation,
                         const connectors::ProviderChatMessage& message, std::uint32_t image_count) {
    const auto wall_now = time::now_utc_precise();
    const auto mono_now = Steady::now();
    std::optional<time::PreciseTime> received_wall, delivered_wall;
    if (message.ingress) {
        received_wall = wall_of(message.ingress->received_at, mono_now, wall_now);
        if (message.ingress->delivered_at) delivered_wall = wall_of(*message.ingress->delivered_at, mono_now, wall_now);
    }
    const time::PreciseTime provider_at = message.sent_at;

    std::lock_guard lock(diag.mutex_);
    diag.total_delivered_ = add_saturating(diag.total_delivered_, 1);
    if (image_count != 0) diag.messages_with_images_ = add_saturating(diag.messages_with_images_, 1);
    diag.structured_images_ = add_saturating(diag.structured_images_, image_count);

    OrderedJson r = OrderedJson::object();
    r["sequence"] = diag.total_delivered_;
    r["generation"] = generation;
    r["source"] = canonical_provider(provider);
    r["transport"] = canonical_transport(message.ingress);
    r["providerAt"] = time::format_rfc3339_shortest(provider_at);
    r["receivedAt"] = received_wall ? OrderedJson(time::format_rfc3339_shortest(*received_wall)) : OrderedJson(nullptr);
    r["deliveredAt"] = time::format_rfc3339_shortest(delivered_wall ? *delivered_wall : wall_now);
    if (received_wall) {
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(*received_wall - provider_at);
        r["providerAgeAtReceiveMs"] = age.count();
    } else {
        r["providerAgeAtReceiveMs"] = nullptr;
    }
    const auto& t = message.ingress;
    r["normalizeMs"] = t ? OrderedJson(span_ms(t->received_at, t->normalized_at)) : OrderedJson(nullptr);
    const bool delivered = t && t->delivered_at;
    r["collectorWaitMs"] = delivered ? OrderedJson(span_ms(t->normalized_at, *t->delivered_at)) : OrderedJson(nullptr);
    r["receiveToDeliveredMs"] = delivered ? OrderedJson(span_ms(t->received_at, *t->delivered_at)) : OrderedJson(nullptr);
    r["imageCount"] = image_count;
    if (diag.recent_.size() >= kRecentLimit) diag.recent_.pop_front();
    diag.recent_.push_back(std::move(r));
}

Json ChatIngressDiagnostics::to_json(std::uint64_t current_generation) const {
    std::lock_guard lock(mutex_);
    Json j = Json::object();
    j["scope"] = "thisAppProcess";
    j["startedAt"] = time::format_rfc3339_millis(started_at_);
    j["currentGeneration"] = current_generation;
    j["totalDelivered"] = total_delivered_;
    j["messagesWithImages"] = messages_with_images_;
    j["structuredImages"] = structured_images_;
    j["recentLimit"] = kRecentLimit;
    Json recent = Json::array();
    for (const auto& r : recent_) recent.push_back(Json::parse(write_ordered(r)));
    j["recent"] = std::move(recent);
    return j;
}

}  // namespace korvanel::runtime::chat_ingress_diagnostics
