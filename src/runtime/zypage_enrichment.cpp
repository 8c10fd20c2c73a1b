/*
 * Ties a music event to the donation it belongs to, and processes it as a money event of its own
 * when no donation turns up. The store part picks the donation by amount, currency and donor name;
 * the runtime part repeats that search with pauses, then falls back. A linked event is published,
 * one already handled ends quietly, and an error from the link is logged without a retry or
 * fallback. The blocking loop and the coroutine loop follow the same rules, so a change to one
 * belongs in the other.
 */
#include "runtime/zypage_enrichment.h"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/io_runtime.h"
#include "core/decimal.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "runtime/events.h"
#include "runtime/realtime.h"
#include "store/zypage_music.h"

namespace korvanel::store::timer_transactions {

namespace {

// How far back a donation may lie for a music entry to belong to it.
constexpr std::chrono::seconds kEnrichmentWindow{600};

// An absent currency becomes the empty string, so two absent ones match each other, and " usd "
// matches "USD".
std::string currency_form(const std::optional<std::string>& currency) {
    return currency ? text::to_upper_full(text::trim_unicode(*currency)) : std::string();
}
std::string name_form(std::string_view name) { return text::to_lower_full(text::collapse_whitespace(name)); }

}  // namespace

// Accepts only music events from this source that carry an amount; the choice among candidates is
// made by the callback below.
Result<ZypageLinkResult> link_zypage_music(Store& store, std::string_view session_id, const runtime::MoneyEvent& entry) {
    if (entry.source != "zypage" || entry.type != runtime::MoneyEventType::donate_music) {
        return Error("zypage_music_invalid", "invalid ZyPage music event");
    }
    if (!entry.original_money) return Error("zypage_music_amount_missing", "ZyPage music amount missing");
    KV_TRY(auto amount, Decimal::parse_plain_or_scientific(entry.original_money->amount));
    const std::string currency = currency_form(entry.original_money->currency);
    std::optional<std::string> name;
    if (entry.donor.name) name = name_form(*entry.donor.name);

    // The donation of the same amount and currency whose donor has the entry's
    // name, else the only one of that amount and currency.
    auto choose = [&](const std::vector<MusicEntryCandidate>& candidates) -> std::optional<std::size_t> {
        // Holds positions in candidates, not copies, because the callback must answer with an
        // index into that list.
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const auto& c = candidates[i];
            if (!c.original_amount) continue;
            // By value: 50000, 50000.00 and 5E4 are one amount.
            auto value = Decimal::parse_plain_or_scientific(*c.original_amount);
            // A candidate whose amount cannot be parsed is passed over and does not fail the whole
            // link.
            if (!value.ok() || *value != amount || currency_form(c.original_currency) != currency) continue;
            kept.push_back(i);
        }
        // A name match wins even among several: with positions 1 and 4 kept and the name found at
        // 4, the answer is 4. If several share the name, the first is taken.
        if (name) {
            for (std::size_t i : kept) {
                if (candidates[i].donor_name && name_form(*candidates[i].donor_name) == *name) return i;
            }
        }
        // A single kept candidate is accepted even if its name differs or is missing. Two or more
        // without a name match are ambiguous, so none is chosen.
        if (kept.size() == 1) return kept.front();
        return std::nullopt;
    };
    return link_music_entry(store, session_id, entry.external_id, kEnrichmentWindow, choose);
}

}  // namespace korvanel::store::timer_transactions

namespace korvanel::runtime::events {

namespace {

constexpr int kAttempts = 20;
constexpr auto kWait = std::chrono::milliseconds(250);

void enrichment_log_failure(const Error& error) {
    log::error("korvanel::runtime", "ZyPage music reconciliation failed", {log::Field{"error", error.full_text()}});
}

// The test is by value, so "0.00" counts as free. A missing or unreadable amount gives false,
// which sends the event on to the link, where it ends as a logged error.
bool free_request(const MoneyEvent& entry) {
    if (!entry.original_money) return false;
    auto amount = Decimal::parse_plain_or_scientific(entry.original_money->amount);
    return amount.ok() && amount->is_zero();
}

void process_alone(AppRuntime& rt, MoneyEvent entry) {
    auto outcome = process_money_event(rt, std::move(entry));
    if (!outcome.ok()) enrichment_log_failure(outcome.error());
}

}  // namespace

// Sleeps on the calling thread between attempts, so the caller may be held for the whole series.
void run_event_enrichment(AppRuntime& rt, MoneyEvent entry) {
    using Kind = store::timer_transactions::ZypageLinkResult::Kind;
    if (free_request(entry)) return process_alone(rt, std::move(entry));
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto result = store::timer_transactions::link_zypage_music(*rt.store, rt.session_id, entry);
        if (!result.ok()) return enrichment_log_failure(result.error());
        if (result->kind == Kind::linked) {
            publish_event_enriched(rt, Json{{"donationId", result->donation_id}, {"type", "donate_music"}});
            return;
        }
        // Neither published nor processed, as doing either would handle the same entry twice.
        if (result->kind == Kind::already_handled) return;
        if (attempt < kAttempts) std::this_thread::sleep_for(kWait);
    }
    // Reached only when no attempt settled the entry. It is still whole, since the link takes it
    // by const reference, and can be moved now.
    process_alone(rt, std::move(entry));
}

void start_event_enrichment(AppRuntime& rt, MoneyEvent entry) {
    // Without an io runtime there is nothing to run the coroutine on, so the work is done before
    // this call returns.
    if (rt.io == nullptr) return run_event_enrichment(rt, std::move(entry));
    namespace asio = boost::asio;
    using Kind = store::timer_transactions::ZypageLinkResult::Kind;
    // The waits between attempts are timers on the io threads; only each
    // attempt's transaction takes a thread of the blocking pool, so a burst of
    // song requests cannot hold the pool that money processing also needs.
    auto task = [&rt, entry = std::move(entry)]() mutable -> asio::awaitable<void> {
        async::IoRuntime& io = *rt.io;
        if (!free_request(entry)) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int attempt = 1; attempt <= kAttempts; ++attempt) {
                // Borrowing the entry is enough, because the coroutine waits for the blocking call
                // before going on, and the next attempt needs the entry intact.
                auto link = [&rt, &entry] {
                    return store::timer_transactions::link_zypage_music(*rt.store, rt.session_id, entry);
                };
                auto result = co_await io.run_blocking(std::move(link));
                if (!result.ok()) {
                    enrichment_log_failure(result.error());
                    co_return;
                }
                if (result->kind == Kind::linked) {
                    publish_event_enriched(rt, Json{{"donationId", result->donation_id}, {"type", "donate_music"}});
                    co_return;
                }
                if (result->kind == Kind::already_handled) co_return;
                if (attempt < kAttempts) {
                    timer.expires_after(kWait);
                    co_await timer.async_wait(asio::use_awaitable);
                }
            }
        }
        // The last use of the entry, for free requests and for those whose attempts ran out, so it
        // may be moved from here.
        auto alone = [&rt, &entry] { process_alone(rt, std::move(entry)); };
        co_await io.run_blocking(std::move(alone));
    };
    // The spawned coroutine keeps the function object, and with it the captured entry, until it
    // ends. The runtime is captured by reference and must outlive it.
    asio::co_spawn(rt.io->executor(), std::move(task), asio::detached);
}

}  // namespace korvanel::runtime::events
