// Applying a Warudo bridge status reply of the largest size the protocol
// allows (128 completed reports, 24 active ones, 32 models of 128
// expressions of 128 characters), beside parsing the same text alone in the
// same run: what the client adds to the parse it cannot avoid, at every
// 150 ms poll of a busy scene.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/ids.h"
#include "core/json.h"
#include "store/store.h"
#include "throwing_sticker/state.h"
#include "throwing_sticker/warudo/bridge_client.h"

namespace {

using namespace korvanel;
using namespace korvanel::throwing_sticker;

// Builds one large reply text and times two loops over it: parsing alone, and parsing followed by
// warudo::apply_status. The shared Fixture is made once, on the first call of fixture(), and keeps
// the ids, the text and a state over a temporary store. Both benchmarks fetch it before their
// loop, so building it is never timed. The apply loop also needs a client that already knows the
// throws in the reply, which Fixture::client() makes from the same ids.
Json report(const std::string& id, bool completed) {
    Json r{{"id", id},
           {"timingVersion", 1},
           {"createdAtMs", 1'700'000'000'000},
           {"hit", true},
           {"flightToContactMs", 312.25},
           {"firstUnityUpdateMs", 4.5},
           {"impactHandlingMs", 0.75},
           {"reactionApplied", true},
           {"bodyReactionApplied", true},
           {"bodyDeltaVelocity", 0.125},
           {"contactRegion", "head"},
           {"contactDeltaVelocity", 1.25},
           {"contactAngularVelocity", 0.5},
           {"hitRegionPeakDegrees", 12.5},
           {"adjacentPeakDegrees", 4.25},
           {"distantPeakDegrees", 1.125},
           {"hitRegionPeakDisplacement", 0.0625},
           {"visibleReactionObserved", true},
           {"visibleTimingVersion", 2},
           {"visibleObservationPhase", "camera_post_render"},
           {"visibleHitRegionPeakDegrees", 11.75},
           {"visibleAdjacentPeakDegrees", 3.5},
           {"visibleDistantPeakDegrees", 1.0},
           {"contactToVisibleReactionMs", 16.5},
           {"visibleSamples", 42}};
    // Only completed reports carry these two fields; the active ones are the same object without
    // them.
    if (completed) {
        r["reason"] = "completed";
        r["lifetimeMs"] = 1912.5;
    }
    return r;
}

// The ids are kept beside the text because client() must acknowledge exactly the throws the text
// reports; ids made anew there would match nothing in the reply.
struct Fixture {
    std::vector<std::string> completed_ids, active_ids;
    std::string text;
    std::shared_ptr<ThrowingStickerState> state;

    Fixture() {
        Json completed = Json::array(), active = Json::array(), media = Json::array(), models = Json::array();
        for (int i = 0; i < 128; ++i) completed_ids.push_back(new_uuid_v4());
        for (int i = 0; i < 24; ++i) active_ids.push_back(new_uuid_v4());
        for (const auto& id : completed_ids) completed.push_back(report(id, true));
        for (const auto& id : active_ids) active.push_back(report(id, false));
        // The letter runs from a to f and then starts again, so entry 6 has the same text as entry
        // 0.
        for (int i = 0; i < 32; ++i) media.push_back(std::string(64, 'a' + i % 6));
        Json expressions = Json::array();
        // 124 letters and a four-digit number make 128 characters. Counting from 1000 keeps the
        // number at four digits, 1000 to 1127, so the names are distinct and equally long.
        for (int i = 0; i < 128; ++i) expressions.push_back(std::string(124, 'e') + std::to_string(1000 + i));
        for (int i = 0; i < 32; ++i) {
            // Every model carries the whole expression list: 32 x 128 x 128 is 524,288 characters,
            // the bulk of the reply.
            models.push_back(Json{{"id", new_uuid_v4()}, {"name", "Model " + std::to_string(i)}, {"supported", true},
                                  {"generation", 7}, {"viewIssue", ""}, {"expressions", expressions}});
        }
        const Json reply{{"id", new_uuid_v4()}, {"ok", true}, {"protocol", 1}, {"bridgeVersion", "1.0.8"},
                         {"active", 24}, {"cachedMedia", media},
                         {"camera", Json{{"available", true}, {"propsVisible", true}}},
                         {"launched", 4096}, {"hits", 4000}, {"finished", 4000}, {"trimmed", 12}, {"frameMs", 16.67},
                         {"contactMode", "render_bones"}, {"surfacePreparing", false}, {"surfaceBuildMs", 120},
                         {"surfaceTriangles", 20000}, {"surfaceParts", 12}, {"surfaceBuilds", 1}, {"focused", true},
                         {"targetFps", 60}, {"effectBudget", 24}, {"activeFrameMaxMs", 18.25}, {"ownsPhysics", true},
                         {"ownedExpression", ""},
                         {"lastImpact", Json{{"recoil", 0.9}, {"explosionForce", 0}, {"spring", 1000}, {"damper", 10},
                                             {"pin", 0.5}, {"targetKinematic", false}}},
                         {"reactionPeakDegrees", 12}, {"reactionPresentation", "camera_render"},
                         {"bodyReaction", Json{{"active", true}, {"hits", 3}, {"peakDisplacement", 0.2}, {"peakSpeed", 2}}},
                         {"reactingMuscles", 12}, {"objects", Json(active_ids)}, {"activeTimings", active},
                         {"completed", completed}, {"models", models}};
        // Only the text outlives the constructor; the tree it was written from is dropped, so each
        // loop has to parse again.
        text = write_sorted(reply);
        const auto folder = std::filesystem::temp_directory_path() / ("korvanel-warudo-bench-" + new_uuid_v4());
        std::filesystem::create_directories(folder);
        auto opened = store::open(folder / "db.sqlite");
        // A constructor has no result to return, and the apply loop cannot run without a store, so
        // the run ends here.
        if (!opened.ok()) std::abort();
        state = std::make_shared<ThrowingStickerState>(*opened,
                                                       runtime::connectors::SettingsKey::from_key_text(std::string(43, 'k')));
    }

    // The client as a busy scene leaves it: every reported throw is one of ours.
    warudo::WarudoClient client() const {
        warudo::WarudoClient c;
        c.capabilities.media_references = true;
        const auto now = std::chrono::steady_clock::now();
        // Both lists go in, 128 + 24 = 152 throws with one common time and an empty request.
        for (const auto* ids : {&completed_ids, &active_ids}) {
            for (const auto& id : *ids) c.acknowledged.push_back(warudo::PendingThrow{ThrowRequest{}, id, now});
        }
        return c;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_WarudoStatusParse(benchmark::State& s) {
    const auto& f = fixture();
    for (auto _ : s) {
        auto parsed = parse_json(f.text, 128);
        benchmark::DoNotOptimize(parsed);
    }
    s.counters["replyBytes"] = static_cast<double>(f.text.size());
}

void BM_WarudoStatusApply(benchmark::State& s) {
    auto& f = fixture();
    for (auto _ : s) {
        // Making the client is kept off the clock. A new one each turn lets every apply start from
        // the same 152 acknowledged throws, while the state behind it is shared by all turns.
        s.PauseTiming();
        auto client = f.client();
        s.ResumeTiming();
        // The parse is timed here as well, with the same arguments as in the parse benchmark, so
        // the difference between the two results is the cost of applying.
        auto parsed = parse_json(f.text, 128);
        warudo::apply_status(client, *f.state, *parsed);
        benchmark::DoNotOptimize(client);
    }
    s.counters["replyBytes"] = static_cast<double>(f.text.size());
}

// Each benchmark runs three times and prints only the aggregates, such as mean and deviation, not
// the single runs.
BENCHMARK(BM_WarudoStatusParse)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_WarudoStatusApply)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
