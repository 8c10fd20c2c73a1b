// The leaderboard over a session holding many named donations, beside the
// plain SELECT of the same rows on the same connection: what the ranking
// (donor keys with ICU, exact decimal sums, the sort) costs on top of
// reading them; and the runtime's running standings, which after a new
// donation read and fold only that one before ranking. Also the goal
// evaluation, which runs after every donation.
//
//   korvanel_overlay_bench [--benchmark_...]   (KORVANEL_BENCH_NAMED, default 20000)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "overlay_runtime/overlay_features.h"
#include "store/overlay_features.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace {

using namespace korvanel;

constexpr const char* kRows =
    "SELECT donor_name,source,amount_vnd,created_at FROM donations WHERE session_id=? AND status='accepted' "
    "AND archived_at IS NULL AND donor_name IS NOT NULL AND amount_vnd IS NOT NULL ORDER BY created_at";

struct Fixture {
    std::filesystem::path folder;
    std::shared_ptr<store::Store> store;
    std::string session;
    int rows = 0;
};

int named_count() {
    const char* text = std::getenv("KORVANEL_BENCH_NAMED");
    return text != nullptr ? std::atoi(text) : 20000;
}

// 20,000 accepted donations from 2,000 donors whose names come in three
// spellings each, as chat names do.
Fixture& fixture() {
    static Fixture f = [] {
        Fixture out;
        out.folder = std::filesystem::temp_directory_path() / ("korvanel-overlay-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(out.folder);
        out.store = *store::Store::open(out.folder / "korvanel.sqlite");
        out.session = *store::ensure_session(*out.store, "bench");
        out.rows = named_count();
        const Status filled = out.store->with_transaction([&](store::Db& db) -> Status {
            KV_TRY(auto raw, db.prepare("INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,"
                                        "normalized,occurred_at,received_at) VALUES(?,?,?,?,'donation','{}','{}',?,?)"));
            KV_TRY(auto don, db.prepare("INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,"
                                        "donor_name,quantity,amount_vnd,status,occurred_at,created_at,updated_at) "
                                        "VALUES(?,?,?,?,?,'donation',?,1,?,'accepted',?,?,?)"));
            for (int i = 0; i < out.rows; ++i) {
                const std::string id = "d" + std::to_string(i);
                const std::string source = i % 3 == 0 ? "youtube" : i % 3 == 1 ? "onecomme" : "gank";
                const int donor = i % 2000;
                const std::string name = i % 3 == 0   ? "Người Xem " + std::to_string(donor)
                                         : i % 3 == 1 ? "@người xem " + std::to_string(donor)
                                                      : "  NGƯỜI  XEM " + std::to_string(donor);
                char at[32];
                std::snprintf(at, sizeof at, "2026-01-01T%02d:%02d:%02d.%03dZ", (i / 360000) % 24, (i / 6000) % 60,
                              (i / 100) % 60, (i % 100) * 10);
                const std::string amount = std::to_string(10000 + (i % 97) * 1000) + (i % 5 == 0 ? ".50" : "");
                KV_TRY_STATUS(raw.bind_text(1, "r" + id).bind_text(2, out.session).bind_text(3, source)
                                  .bind_text(4, id).bind_text(5, at).bind_text(6, at).run());
                KV_TRY_STATUS(raw.reset());
                KV_TRY_STATUS(don.bind_text(1, id).bind_text(2, out.session).bind_text(3, "r" + id).bind_text(4, source)
                                  .bind_text(5, id).bind_text(6, name).bind_text(7, amount).bind_text(8, at)
                                  .bind_text(9, at).bind_text(10, at).run());
                KV_TRY_STATUS(don.reset());
            }
            return db.exec("INSERT INTO session_source_totals(session_id,source,total_vnd) "
                           "SELECT session_id,source,'0' FROM donations GROUP BY session_id,source");
        });
        if (!filled.ok()) std::abort();
        return out;
    }();
    return f;
}

void BM_LoadLeaderboard(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto board = store::features::load_leaderboard(*f.store, f.session);
        if (!board.ok()) state.SkipWithError(board.error().full_text().c_str());
        benchmark::DoNotOptimize(board);
    }
    state.counters["rows"] = f.rows;
}
BENCHMARK(BM_LoadLeaderboard)->Unit(benchmark::kMillisecond);

// What a republication costs the runtime after one more donation: the new
// row read by its note and folded in, then the ranking of every donor.
void BM_StandingsAfterOneDonation(benchmark::State& state) {
    Fixture& f = fixture();
    runtime::overlay_features::LeaderboardStandings standings;
    if (auto first = standings.load(*f.store, f.session); !first.ok()) {
        state.SkipWithError(first.error().full_text().c_str());
        return;
    }
    static int next = 0;  // the library runs this function more than once
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = "bench-next-" + std::to_string(next++);
        const Status added = f.store->with_connection([&](store::Db& db) -> Status {
            KV_TRY(auto raw, db.prepare("INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,"
                                        "normalized,occurred_at,received_at) VALUES(?,?,'youtube',?,'donation','{}',"
                                        "'{}','2026-01-02T00:00:00.000Z','2026-01-02T00:00:00.000Z')"));
            KV_TRY_STATUS(raw.bind_text(1, "r" + id).bind_text(2, f.session).bind_text(3, id).run());
            KV_TRY(auto don, db.prepare("INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,"
                                        "donor_name,quantity,amount_vnd,status,occurred_at,created_at,updated_at) "
                                        "VALUES(?,?,?,'youtube',?,'donation',?,1,'20000','accepted',"
                                        "'2026-01-02T00:00:00.000Z','2026-01-02T00:00:00.000Z',"
                                        "'2026-01-02T00:00:00.000Z')"));
            return don.bind_text(1, id).bind_text(2, f.session).bind_text(3, "r" + id).bind_text(4, id)
                .bind_text(5, "Người Xem " + std::to_string(next % 2000)).run();
        });
        state.ResumeTiming();
        if (!added.ok()) {
            state.SkipWithError(added.error().full_text().c_str());
            break;
        }
        auto board = standings.load(*f.store, f.session);
        if (!board.ok()) state.SkipWithError(board.error().full_text().c_str());
        benchmark::DoNotOptimize(board);
    }
    state.counters["rebuilds"] = static_cast<double>(standings.rebuilds_for_tests());
}
BENCHMARK(BM_StandingsAfterOneDonation)->Unit(benchmark::kMicrosecond);

// The same rows and columns read and copied out, nothing ranked.
void BM_SelectLeaderboardRows(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto read = f.store->connection([&](store::Db& db) -> Result<std::size_t> {
            KV_TRY(auto st, db.prepare(kRows));
            st.bind_text(1, f.session);
            std::size_t bytes = 0;
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                for (int c = 0; c < 4; ++c) bytes += st.column_text(c).size();
            }
            return bytes;
        });
        benchmark::DoNotOptimize(read);
    }
    state.counters["rows"] = f.rows;
}
BENCHMARK(BM_SelectLeaderboardRows)->Unit(benchmark::kMillisecond);

void BM_LoadGoalState(benchmark::State& state) {
    Fixture& f = fixture();
    goals::GoalSettings goal;
    for (int i = 1; i <= 20; ++i) {
        goal.checkpoints.push_back({"c" + std::to_string(i), std::to_string(i * 40000), "Mốc " + std::to_string(i)});
    }
    if (!store::features::save_goal_settings(*f.store, f.session, goal).ok()) std::abort();
    for (auto _ : state) {
        auto progress = store::features::load_goal_state(*f.store, f.session);
        benchmark::DoNotOptimize(progress);
    }
}
BENCHMARK(BM_LoadGoalState)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(fixture().folder);
    return 0;
}
