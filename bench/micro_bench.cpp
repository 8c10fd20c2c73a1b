// The pure functions every donation goes through, timed alone.
#include <benchmark/benchmark.h>

#include "core/decimal.h"
#include "core/json.h"
#include "core/time.h"
#include "runtime/event_seconds.h"
#include "runtime/realtime.h"
#include "runtime/timer_rules.h"
#include "runtime/valuation.h"
#include "server/embedded_assets.h"

namespace {

using namespace korvanel;

// A foreign amount converted at a stored rate and rounded to whole VND: the
// arithmetic of a valuation without its store look-up.
void BM_ValuationArithmetic(benchmark::State& state) {
    for (auto _ : state) {
        auto currency = runtime::normalize_currency_code(" usd ");
        auto amount = Decimal::parse("12.34");
        auto rate = Decimal::parse("25432.1875");
        auto vnd = amount->mul(*rate);
        auto whole = vnd->round(0, RoundingMode::half_away_from_zero);
        benchmark::DoNotOptimize(currency);
        benchmark::DoNotOptimize(whole);
    }
}
BENCHMARK(BM_ValuationArithmetic);

void BM_SecondsForAmount(benchmark::State& state) {
    runtime::MoneyEvent event;
    event.source = "manual";
    runtime::EventValuation valuation;
    valuation.amount_vnd = "150000";
    valuation.method = "exact";
    auto rule = runtime::default_timer_rule();
    rule.multipliers["manual"] = "1.5";
    for (auto _ : state) {
        auto seconds = runtime::seconds_for_amount(event, valuation, rule);
        benchmark::DoNotOptimize(seconds);
    }
}
BENCHMARK(BM_SecondsForAmount);

// One "timer.updated" envelope built and written out, as each publish does
// once for all receivers.
void BM_EnvelopeWrite(benchmark::State& state) {
    const Json payload = {{"mode", "running"},
                          {"remainingSeconds", 3600},
                          {"deadline", "2026-12-15T21:00:00.000Z"},
                          {"version", 42},
                          {"computedRemainingSeconds", 3599}};
    for (auto _ : state) {
        auto envelope = runtime::make_envelope("timer.updated", payload, time::now_utc_precise());
        std::string text = envelope->dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_EnvelopeWrite);

// Key search and inflate of each embedded file (none in a build without the
// front end: the benchmark then says so).
void BM_AssetLookupInflate(benchmark::State& state) {
    const auto table = server::embedded_asset_table();
    if (table.entries.empty()) {
        state.SkipWithError("no embedded front end in this build (configure with KORVANEL_BUILD_WEB=ON)");
        return;
    }
    const std::size_t index = static_cast<std::size_t>(state.range(0)) % table.entries.size();
    const std::string key(table.entries[index].key);
    state.SetLabel(key);
    for (auto _ : state) {
        auto bytes = server::lookup_embedded_asset(key);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(table.entries[index].inflated_size));
}
BENCHMARK(BM_AssetLookupInflate)->Arg(0)->Arg(1)->Arg(2);

void BM_AssetLookupMiss(benchmark::State& state) {
    for (auto _ : state) {
        auto bytes = server::lookup_embedded_asset("assets/not-there.js");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_AssetLookupMiss);

}  // namespace

BENCHMARK_MAIN();
