// The throwing sticker's chat road under a chat flood: one chat message
// through the provider-chat entry (a refused "!bomb" or a message with three
// emoji images), beside the floor of only copying the message into a queue;
// and the paid decision of a donation spelling "!bomb" while another thread
// floods the chat, the donation road's share of the feature lock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine_records/money_event.h"
#include "store/store.h"
#include "throwing_sticker/chat/chat_commands.h"
#include "throwing_sticker/paid/paid_throws.h"
#include "throwing_sticker/provider_chat_entry.h"
#include "throwing_sticker/startup.h"

namespace {

using namespace korvanel;
using namespace korvanel::throwing_sticker;
using korvanel::chat::EmojiImage;
using korvanel::chat::ProviderChatMessage;

std::shared_ptr<ThrowingStickerState> ready_state() {
    char folder[] = "/tmp/korvanel-chat-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    auto store = store::open(std::filesystem::path(folder) / "db.sqlite");
    if (!store.ok()) std::abort();
    auto state = load_and_start(*store, runtime::connectors::SettingsKey::from_key_text(std::string(43, 'k')));
    if (!state.ok()) std::abort();
    {
        auto d = (*state)->lock();
        d->settings.enabled = true;
        d->settings.donation_enabled = true;
        d->settings.price_per_sticker_vnd = 10'000;
        d->settings.chat.enabled = true;
        d->settings.chat.global_cooldown_seconds = 30;  // a flood is mostly refused
        d->settings.chat.emoji.enabled = true;
        d->settings.chat.emoji.first_only = false;
        d->ready = true;
        d->phase_start = time::now_utc_precise() - std::chrono::hours(1);
        d->overlays.emplace("page", OverlayConnection{});
        d->active_overlay = "page";
    }
    throwing_sticker::chat::set_chat_provider_state(**state, "onecomme", "live", "");
    return *state;
}

const std::vector<EmojiImage> kImages = {
    {"onecomme:a", "https://yt3.ggpht.com/a.png", true},
    {"onecomme:b", "https://yt3.ggpht.com/b.png", true},
    {"https://fonts.gstatic.com/s/e/notoemoji/15.1/1f600/72.png",
     "https://fonts.gstatic.com/s/e/notoemoji/15.1/1f600/72.png", false},
};

ProviderChatMessage flood_message(std::uint64_t n) {
    ProviderChatMessage m;
    m.id = "flood-" + std::to_string(n);
    m.author_id = "viewer-" + std::to_string(n % 500);
    m.command = n % 2 == 0 ? "!bomb" : "";
    m.member = n % 3 == 0;
    m.sent_at = time::now_utc_precise();
    return m;
}

// The handler keeps its recent ids 30 s (at most 4096): a flood faster than
// that is dropped at the door, so the harness forgets them to keep every
// message on the full road.
void forget_recent(ThrowingStickerState& state) {
    auto d = state.lock();
    d->recent_chat_ids.clear();
    d->recent_chat_order.clear();
    d->chat_input.seen.clear();
    d->chat_input.seen_order.clear();
    d->queue.clear();
}

void BM_ChatFloodMessage(benchmark::State& st) {
    auto state = ready_state();
    std::uint64_t n = 0;
    for (auto _ : st) {
        auto m = flood_message(++n);
        const bool with_images = n % 2 == 1;
        provider_chat::handle_provider_chat(*state, m, with_images ? std::optional(kImages) : std::nullopt);
        if (n % 1024 == 0) {
            st.PauseTiming();
            forget_recent(*state);
            st.ResumeTiming();
        }
    }
    st.counters["rejected"] = static_cast<double>(state->lock()->chat_rejected);
}
BENCHMARK(BM_ChatFloodMessage);

// The floor: build the same message and copy it with its images into a queue.
void BM_ChatMessageCopyFloor(benchmark::State& st) {
    std::deque<std::pair<ProviderChatMessage, std::vector<EmojiImage>>> queue;
    std::uint64_t n = 0;
    for (auto _ : st) {
        auto m = flood_message(++n);
        queue.emplace_back(m, n % 2 == 1 ? kImages : std::vector<EmojiImage>{});
        if (queue.size() > 512) queue.pop_front();
        benchmark::DoNotOptimize(queue.back());
    }
}
BENCHMARK(BM_ChatMessageCopyFloor);

// A donation's paid decision while a second thread floods the chat flat
// out; p99 of the decision in microseconds.
void BM_PaidDecisionDuringChatFlood(benchmark::State& st) {
    auto state = ready_state();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> flooded{0};
    const auto flood_start = std::chrono::steady_clock::now();
    std::thread flood([&] {
        std::uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            auto m = flood_message(++n);
            provider_chat::handle_provider_chat(*state, m, n % 2 == 1 ? std::optional(kImages) : std::nullopt);
            if (n % 1024 == 0) forget_recent(*state);
        }
        flooded = n;
    });
    std::vector<double> micros;
    std::uint64_t n = 0;
    for (auto _ : st) {
        runtime::MoneyEvent e;
        e.source = "gank";
        e.type = runtime::MoneyEventType::donation;
        e.external_id = "donation-" + std::to_string(++n);
        e.message = "!bomb";
        e.occurred_at = time::now_utc_precise();
        const auto start = std::chrono::steady_clock::now();
        paid::handle_paid_event(*state, e, std::optional<std::string>("50000"));
        const auto took = std::chrono::steady_clock::now() - start;
        st.SetIterationTime(std::chrono::duration<double>(took).count());
        micros.push_back(std::chrono::duration<double, std::micro>(took).count());
        if (n % 1024 == 0) {
            auto d = state->lock();
            d->paid_seen.clear();
            d->queue.clear();
        }
    }
    stop = true;
    flood.join();
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        st.counters["p50_us"] = micros[micros.size() / 2];
        st.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        st.counters["max_us"] = micros.back();
    }
    const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    st.counters["chat_per_s"] = static_cast<double>(flooded.load()) / flood_seconds;
}
BENCHMARK(BM_PaidDecisionDuringChatFlood)->UseManualTime()->Iterations(20000);

}  // namespace
