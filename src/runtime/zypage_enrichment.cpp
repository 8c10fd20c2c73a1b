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
#include "store/store.h"

namespace korvanel::store::timer_transactions {

namespace {

constexpr const char* kEnrichmentCandidates =
    "SELECT id,raw_event_id,donor_name,original_amount,original_currency,created_at FROM donations WHERE "
    "session_id=? AND source='zypage' AND event_type='donation' AND status='accepted' AND archived_at IS NULL AND "
    "created_at>=? ORDER BY created_at DESC LIMIT 64";

std::string currency_form(const std::optional<std::string>& currency) {
    return currency ? text::to_upper_full(text::trim_unicode(*currency)) : std::string();
}
std::string name_form(std::string_view name) { return text::to_lower_full(text::collapse_whitespace(name)); }

struct EnrichmentCandidate {
    std::string id, raw_event_id;
    std::optional<std::string> donor_name;
};

}  // namespace

Result<ZypageLinkResult> link_zypage_music(Store& store, std::string_view session_id, const runtime::MoneyEvent& entry) {
    if (entry.source != "zypage" || entry.type != runtime::MoneyEventType::donate_music) {
        return Error("zypage_music_invalid", "invalid ZyPage music event");
    }
    if (!entry.original_money) return Error("zypage_music_amount_missing", "ZyPage music amount missing");
    KV_TRY(auto amount, Decimal::parse_plain_or_scientific(entry.original_money->amount));
    const std::string currency = currency_form(entry.original_money->currency);
    std::optional<std::string> name;
    if (entry.donor.name) name = name_form(*entry.donor.name);

    return store.transaction([&](Db& db) -> Result<ZypageLinkResult> {
        ZypageLinkResult result;
        {
            KV_TRY(auto st, db.prepare("SELECT (SELECT count(*) FROM connector_event_links WHERE source='zypage' AND "
                                       "external_id=?)+(SELECT count(*) FROM raw_events WHERE source='zypage' AND "
                                       "external_id=?)"));
            st.bind_text(1, entry.external_id).bind_text(2, entry.external_id);
            KV_TRY(bool row, st.step());
            if (row && st.column_int64(0) > 0) {
                result.kind = ZypageLinkResult::Kind::already_handled;
                return result;
            }
        }
        const auto cutoff = time::now_utc() - std::chrono::seconds(600);
        std::vector<EnrichmentCandidate> kept;
        {
            KV_TRY(auto st, db.prepare(kEnrichmentCandidates));
            st.bind_text(1, session_id).bind_text(2, time::format_rfc3339_millis(cutoff));
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                const auto stored_amount = st.column_optional_text(3);
                if (!stored_amount) continue;
                // By value: 50000, 50000.00 and 5E4 are one amount.
                auto value = Decimal::parse_plain_or_scientific(*stored_amount);
                if (!value.ok() || *value != amount || currency_form(st.column_optional_text(4)) != currency) continue;
                kept.push_back(EnrichmentCandidate{st.column_text(0), st.column_text(1), st.column_optional_text(2)});
            }
        }
        const EnrichmentCandidate* chosen = nullptr;
        if (name) {
            for (const auto& c : kept) {
                if (c.donor_name && name_form(*c.donor_name) == *name) {
                    chosen = &c;
                    break;
                }
            }
        }
        if (chosen == nullptr && kept.size() == 1) chosen = &kept.front();
        if (chosen == nullptr) return result;

        std::string normalized;
        {
            KV_TRY(auto st, db.prepare("SELECT normalized FROM raw_events WHERE id=?"));
            st.bind_text(1, chosen->raw_event_id);
            KV_TRY(bool row, st.step());
            if (row) normalized = st.column_text(0);
        }
        KV_TRY(auto document, parse_json(normalized, 128));
        if (document.is_object()) document["type"] = "donate_music";
        const std::string row_time = monotonic_timestamp();
        {
            KV_TRY(auto st, db.prepare("UPDATE donations SET event_type='donate_music',updated_at=? WHERE id=?"));
            KV_TRY_STATUS(st.bind_text(1, row_time).bind_text(2, chosen->id).run());
        }
        {
            KV_TRY(auto st, db.prepare("UPDATE raw_events SET event_type='donate_music',normalized=? WHERE id=?"));
            KV_TRY_STATUS(st.bind_text(1, write_sorted(document)).bind_text(2, chosen->raw_event_id).run());
        }
        {
            KV_TRY(auto st, db.prepare("INSERT INTO connector_event_links(session_id,source,external_id,"
                                       "target_raw_event_id,relation,created_at) VALUES(?,'zypage',?,?,"
                                       "'music_metadata',?)"));
            KV_TRY_STATUS(st.bind_text(1, session_id).bind_text(2, entry.external_id)
                              .bind_text(3, chosen->raw_event_id).bind_text(4, row_time).run());
        }
        result.kind = ZypageLinkResult::Kind::linked;
        result.donation_id = chosen->id;
        return result;
    });
}

}  // namespace korvanel::store::timer_transactions

namespace korvanel::runtime::events {

namespace {

constexpr int kAttempts = 20;
constexpr auto kWait = std::chrono::milliseconds(250);

void enrichment_log_failure(const Error& error) {
    log::error("korvanel::runtime", "ZyPage music reconciliation failed", {log::Field{"error", error.full_text()}});
}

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
        if (result->kind == Kind::already_handled) return;
        if (attempt < kAttempts) std::this_thread::sleep_for(kWait);
    }
    process_alone(rt, std::move(entry));
}

void start_event_enrichment(AppRuntime& rt, MoneyEvent entry) {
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
        auto alone = [&rt, &entry] { process_alone(rt, std::move(entry)); };
        co_await io.run_blocking(std::move(alone));
    };
    asio::co_spawn(rt.io->executor(), std::move(task), asio::detached);
}

}  // namespace korvanel::runtime::events
