// The watch page's reading for music credits on a page of the largest
// accepted size, beside the UTF-8 check of the same bytes (the floor: the
// parse has to make that check anyway).
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"
#include "core/text.h"
#include "donation_music/resolver/watch_page.h"

namespace {

using korvanel::Json;
namespace credits = korvanel::donation_music::resolver::music_credits;

constexpr const char* kId = "dQw4w9WgXcQ";

// A page in the video site's shape: many ordinary scripts and markup, the
// player response and the initial data with a "Music" row, grown to 4 MiB.
const std::string& page() {
    static const std::string text = [] {
        const Json player = {{"videoDetails", {{"videoId", kId}}}, {"playabilityStatus", {{"status", "OK"}}}};
        Json rows = Json::array({Json{{"metadataRowRenderer",
                                       {{"title", {{"simpleText", "Song"}}},
                                        {"contents", Json::array({Json{{"simpleText", "Hello"}}})}}}}});
        Json filler = Json::array();
        for (int i = 0; i < 4000; ++i) {
            filler.push_back(Json{{"compactVideoRenderer", {{"videoId", "x"}, {"title", {{"simpleText", std::string(300, 'a')}}}}}});
        }
        const Json data = {
            {"currentVideoEndpoint", {{"watchEndpoint", {{"videoId", kId}}}}},
            {"contents", {{"twoColumnWatchNextResults", {{"results", {{"results", {{"contents",
                Json::array({Json{{"videoSecondaryInfoRenderer", {{"metadataRowContainer", {{"metadataRowContainerRenderer", {{"rows", rows}}}}}}}}})}}}}},
                                                          {"secondaryResults", filler}}}}}};
        std::string out = "<!doctype html><html><head><title>video</title>";
        for (int i = 0; i < 100; ++i) out += "<script>var a" + std::to_string(i) + " = function(){return 1;};</script>";
        out += "<script>var ytInitialPlayerResponse = " + korvanel::write_sorted(player) + ";</script>";
        out += "<script>var ytInitialData = " + korvanel::write_sorted(data) + ";</script><body>";
        while (out.size() < credits::kMaxPageBytes - 32) out += "<div class=\"x\">caf\xC3\xA9</div>";
        out += "</body></html>";
        out.resize(credits::kMaxPageBytes, ' ');
        return out;
    }();
    return text;
}

void BM_WatchPageParse(benchmark::State& state) {
    const std::string& body = page();
    if (credits::parse_watch_page(kId, body) != credits::WatchPageCredits::shown) {
        state.SkipWithError("the page does not read as a page with music credits");
        return;
    }
    for (auto _ : state) {
        auto presence = credits::parse_watch_page(kId, body);
        benchmark::DoNotOptimize(presence);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WatchPageParse)->Unit(benchmark::kMillisecond);

void BM_WatchPageUtf8Floor(benchmark::State& state) {
    const std::string& body = page();
    for (auto _ : state) {
        bool valid = korvanel::text::is_valid_utf8(body);
        benchmark::DoNotOptimize(valid);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WatchPageUtf8Floor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
