// The pure functions every donation goes through, timed alone.
#include <benchmark/benchmark.h>

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "connectors/youtube_web/dispatch.h"
#include "connectors/youtube_web/responses.h"
#include "core/async/io_runtime.h"
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "alert_media/media.h"
#include "core/decimal.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/time.h"
#include "engine_records/event_seconds.h"
#include "runtime/realtime.h"
#include "engine_records/timer_rules.h"
#include "runtime/valuation.h"
#include "runtime/app_runtime.h"
#include "engine_records/money_event.h"
#include "server/embedded_assets.h"
#include "server/http.h"
#include "server/system_routes.h"
#include "throwing_sticker/feature.h"
#include "throwing_sticker/startup.h"
#include "throwing_sticker/trace.h"

#include <filesystem>
#include <random>
#include "tts/postfilter/postfilter.h"
#include "tts/windows_speech.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

// POSIX leaves this variable for the program to declare. BM_EspeakDirect passes it to posix_spawn
// so that the child gets this process's environment.
extern char** environ;

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/async/io_runtime.h"
#include "platform/process_job.h"
#include "youtube_browser/youtube_browser.h"

namespace {

using namespace korvanel;

// A foreign amount converted at a stored rate and rounded to whole VND: the
// arithmetic of a valuation without its store look-up.
void BM_ValuationArithmetic(benchmark::State& state) {
    for (auto _ : state) {
        // The code arrives in lower case with spaces around it, so the normaliser has something to
        // change and its work counts in the time.
        auto currency = runtime::normalize_currency_code(" usd ");
        auto amount = Decimal::parse("12.34");
        auto rate = Decimal::parse("25432.1875");
        // 12.34 x 25432.1875 = 313833.19375, which the next line rounds to 313833. The parse
        // results are dereferenced unchecked because both texts are fixed valid decimals.
        auto vnd = amount->mul(*rate);
        auto whole = vnd->round(0, RoundingMode::half_away_from_zero);
        // Without this the compiler could see that the results are unused and drop the work being
        // timed.
        benchmark::DoNotOptimize(currency);
        benchmark::DoNotOptimize(whole);
    }
}
BENCHMARK(BM_ValuationArithmetic);

void BM_SecondsForAmount(benchmark::State& state) {
    // Event, valuation and rule are built before the loop, so the timing covers the calculation
    // alone. Amount and multiplier are given as decimal text, the form the fields take.
    runtime::MoneyEvent event;
    event.source = "manual";
    runtime::EventValuation valuation;
    valuation.amount_vnd = "150000";
    valuation.method = "exact";
    auto rule = runtime::default_timer_rule();
    // The key has to be the same text as event.source above, or the rule would hold no multiplier
    // for this event's source.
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
        // The clock is read inside the loop, so its cost is part of the figure, as is the
        // construction of the envelope from the shared payload.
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
    // The remainder keeps the argument inside a table of fewer than three files: with two entries,
    // argument 2 gives index 0 again. The empty table has returned above, so there is no division
    // by zero.
    const std::size_t index = static_cast<std::size_t>(state.range(0)) % table.entries.size();
    const std::string key(table.entries[index].key);
    state.SetLabel(key);
    for (auto _ : state) {
        auto bytes = server::lookup_embedded_asset(key);
        benchmark::DoNotOptimize(bytes);
    }
    // Throughput is counted in bytes after inflation, so files that compress differently can be
    // compared by what the caller receives.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(table.entries[index].inflated_size));
}
BENCHMARK(BM_AssetLookupInflate)->Arg(0)->Arg(1)->Arg(2);

// The counterpart of the look-up above: a key meant to be absent, so the time is that of a failed
// search with nothing to inflate.
void BM_AssetLookupMiss(benchmark::State& state) {
    for (auto _ : state) {
        auto bytes = server::lookup_embedded_asset("assets/not-there.js");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_AssetLookupMiss);

// A captured get_live_chat body of 1,000 actions close to the 4 MiB limit:
// one super chat in ten, the rest chat messages with long texts.
std::string live_chat_body() {
    // Microseconds since the epoch. The dispatch benchmark fixes its clock at this same value, so
    // the two must be changed together.
    constexpr std::int64_t kNow = 1'700'000'000'000'000;
    Json actions = Json::array();
    for (int i = 0; i < 1000; ++i) {
        const std::string id = "item-" + std::to_string(i);
        // Item 0 is stamped one second before kNow and later items follow one microsecond apart,
        // so the times rise strictly and end at kNow - 999,001.
        const std::string at = std::to_string(kNow - 1'000'000 + i);
        // The 3,700-character text sets the total size: 1,000 of them make 3.7 MB, which leaves
        // about 494 bytes per action for the other fields and the JSON syntax before 4 MiB
        // (4,194,304 bytes) is reached.
        Json renderer = {{"id", id},
                         {"timestampUsec", at},
                         {"authorExternalChannelId", "UCviewer0000000000000001"},
                         {"authorName", {{"simpleText", "Viewer " + std::to_string(i)}}},
                         {"authorPhoto", {{"thumbnails", Json::array({Json{{"url", "https://yt3.ggpht.com/a=s32"}, {"width", 32}},
                                                                      Json{{"url", "https://yt3.ggpht.com/a=s64"}, {"width", 64}}})}}},
                         {"message", {{"runs", Json::array({Json{{"text", std::string(3700, 'x')}}})}}},
                         {"trackingParams", std::string(60, 't')}};
        std::string kind = "liveChatTextMessageRenderer";
        // Items 0, 10, ... 990 become paid, 100 in all. BM_LiveChatNormaliseAndDispatch compares
        // its count with that number.
        if (i % 10 == 0) {
            kind = "liveChatPaidMessageRenderer";
            renderer["purchaseAmountText"] = {{"simpleText", "₫50.000"}};
        }
        // The renderer's key is the kind chosen above. The renderer is moved because it holds the
        // long text and is not used again in this round.
        actions.push_back(Json{{"addChatItemAction", {{"item", {{kind, std::move(renderer)}}}}}});
    }
    return Json{{"continuationContents", {{"liveChatContinuation", {{"actions", std::move(actions)}}}}}}.dump();
}

// The floor: the same body parsed once with the same reader and depth limit.
void BM_LiveChatParse(benchmark::State& state) {
    const std::string body = live_chat_body();
    for (auto _ : state) {
        auto parsed = parse_json(body, connectors::youtube_web_browser::kMaxBodyDepth);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_LiveChatParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// Normalise and dispatch the body into a channel of the given capacity whose
// receiver is drained beside it; every money event must arrive, also when
// the channel holds one message and chat is dropped.
void BM_LiveChatNormaliseAndDispatch(benchmark::State& state) {
    namespace asio = boost::asio;
    namespace task = connectors::tasks::youtube_web;
    using runtime::connectors::ConnectorMessage;
    const std::string body = live_chat_body();
    // The body is the same for the whole run, so one check before the loop is enough. Longer texts
    // or more actions in live_chat_body() would end up here.
    if (body.size() > connectors::youtube_web_browser::kMaxBodyBytes) {
        state.SkipWithError("the body is above the 4 MiB limit");
        return;
    }
    state.counters["body_bytes"] = static_cast<double>(body.size());
    const auto capacity = static_cast<std::size_t>(state.range(0));
    // Made outside the loop so that starting and joining its threads is not timed.
    async::IoRuntime io(async::IoRuntimeOptions{1, 1});
    // The instant is kNow of live_chat_body(), so the age of the messages does not depend on when
    // the benchmark runs.
    const runtime::Instant now(std::chrono::microseconds(1'700'000'000'000'000));
    const task::ChatPage page{"UCabcdefghijklmnopqrstuv"};
    std::size_t money = 0;
    for (auto _ : state) {
        // The parser consumes its argument, so the body is copied for each iteration, and that
        // copy of about 4 MB is inside the measured time.
        Json result = {{"body", body}};
        // The coroutine uses these captures by reference after it suspends. That holds because the
        // closure and result are locals of the loop body, which blocks on the future below until
        // the coroutine has ended.
        auto run = [&]() -> asio::awaitable<std::size_t> {
            auto [tx, rx] = async::make_channel<ConnectorMessage>(capacity);
            // The receiver is a parameter and nothing is captured: parameters are kept in the
            // coroutine's own frame, so the drain can go on even when run returns early and this
            // closure is gone.
            auto drain = [](runtime::connectors::ConnectorReceiver r) -> asio::awaitable<std::size_t> {
                // The loop ends when receive yields an empty result, that is, once the sending
                // side is gone. Messages that are not events are taken out of the channel and not
                // counted.
                std::size_t events = 0;
                while (auto m = co_await r.receive()) events += m->is<runtime::connectors::message::Event>() ? 1 : 0;
                co_return events;
            };
            auto executor = co_await asio::this_coro::executor;
            // The drain has to be running before the dispatch starts: with a capacity of 1 the
            // channel fills at once, and money events can pass only as the receiver makes room.
            auto drained = asio::co_spawn(executor, drain(std::move(rx)), asio::use_future);
            auto response = connectors::youtube_web_browser::parse_chat_response(std::move(result));
            // A refused body returns 0, which shows as an error in the comparison after the loop.
            // The local sender is destroyed on this path too, so the drain can end.
            if (!response.ok()) co_return 0;
            task::DispatchState dispatch;
            dispatch.clock = [now] { return now; };
            // One minute before the fixed clock puts this about 59 seconds earlier than the oldest
            // item, so all the messages count as having come after it.
            dispatch.first_live_at = now - std::chrono::minutes(1);
            auto step = task::dispatch_chat_response(*response, "dQw4w9WgXcQ", page, dispatch, tx);
            co_await std::move(step);
            // Replacing the sender with an empty one closes the sending side. Without it the drain
            // would wait for a next message and the loop below would not end.
            tx = runtime::connectors::ConnectorSender();
            // The future is polled and not waited on, because this coroutine and the drain share
            // an executor: blocking here would hold the thread the drain needs. Each post gives
            // that thread back for a turn.
            while (drained.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                auto pause = asio::post(executor, asio::use_awaitable);
                co_await std::move(pause);
            }
            // The future is ready by now, so this returns without blocking, or rethrows what the
            // drain threw.
            co_return drained.get();
        };
        // Blocks the benchmark's thread until run is done and rethrows its exceptions. The
        // assignment keeps the count of the latest iteration.
        money = asio::co_spawn(io.io(), run(), asio::use_future).get();
    }
    // 100 is the share of super chats that live_chat_body() makes: one in ten of 1,000 actions.
    if (money != 100) state.SkipWithError("a money event did not arrive");
    state.counters["money_events"] = static_cast<double>(money);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// Wall time: the dispatch runs on the io thread, not the benchmark's.
BENCHMARK(BM_LiveChatNormaliseAndDispatch)->Arg(2048)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The portable alert media folders as the folder watch sees them every two
// seconds: 2,000 files (1,500 images, 500 sounds). The fingerprint must stay
// within 1.5 times the bare walk (readdir and lstat of every entry).
struct MediaFolders {
    std::filesystem::path root;
    MediaFolders() {
        // The process id keeps two runs at the same time from writing and deleting each other's
        // files.
        root = std::filesystem::temp_directory_path() / ("korvanel-bench-media-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "stickers");
        std::filesystem::create_directories(root / "sounds");
        for (int i = 0; i < 2000; ++i) {
            const bool image = i < 1500;
            const auto path = root / (image ? "stickers" : "sounds") /
                              ("Media file " + std::to_string(i) + (image ? ".png" : ".wav"));
            // Sizes go from 64 to 70 bytes and the content is filler, not a real image or sound.
            // That is enough for code that looks at names and file attributes, but these folders
            // cannot serve a benchmark that decodes.
            std::ofstream(path, std::ios::binary) << std::string(64 + i % 7, 'x');
        }
    }
    ~MediaFolders() {
        // With an error_code the removal reports a failure there and does not throw, which a
        // destructor must not do.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

MediaFolders& media_folders() {
    // Created on first use, so a run that filters these benchmarks out writes no files. Both media
    // walks share the one instance and therefore measure the same folders, which are deleted when
    // the program exits.
    static MediaFolders folders;
    return folders;
}

void BM_MediaRootsFingerprint(benchmark::State& state) {
    const auto& f = media_folders();
    for (auto _ : state) {
        auto fingerprint = alert_media::media_roots_fingerprint(f.root / "stickers", f.root / "sounds");
        benchmark::DoNotOptimize(fingerprint);
    }
}
BENCHMARK(BM_MediaRootsFingerprint)->Unit(benchmark::kMicrosecond);

void BM_MediaFoldersBareWalk(benchmark::State& state) {
    const auto& f = media_folders();
    for (auto _ : state) {
        // The sum gives the lstat calls a result that is used. "." and ".." are counted like other
        // entries, so a walk makes 2,004 calls for 2,000 files.
        std::uint64_t seen = 0;
        for (const char* folder : {"stickers", "sounds"}) {
            const std::string dir = (f.root / folder).string();
            DIR* d = ::opendir(dir.c_str());
            while (const dirent* e = ::readdir(d)) {
                struct stat st {};
                // readdir gives bare names, so the folder is put in front. lstat looks at a link
                // itself and does not follow it.
                if (::lstat((dir + "/" + e->d_name).c_str(), &st) == 0) seen += static_cast<std::uint64_t>(st.st_size);
            }
            ::closedir(d);
        }
        benchmark::DoNotOptimize(seen);
    }
}
BENCHMARK(BM_MediaFoldersBareWalk)->Unit(benchmark::kMicrosecond);

// A rescan of a sound folder of 2,000 whole WAV files (0.1 s of 8 kHz PCM
// each) after one of them was rewritten: what it decodes is what changed.
void BM_MediaRescanAfterOneChange(benchmark::State& state) {
    const auto root = std::filesystem::temp_directory_path() / ("korvanel-bench-rescan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "stickers");
    std::filesystem::create_directories(root / "sounds");
    // Builds a mono 8-bit PCM file, where one sample is one byte: the sample rate and the byte
    // rate are both 8,000 and the frame size is 1.
    auto wav = [](std::uint32_t samples) {
        // Four bytes, lowest first, as RIFF wants its numbers: 8000 is 0x1F40 and becomes 40 1F 00
        // 00.
        auto le32 = [](std::uint32_t v) {
            std::string s(4, '\0');
            for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
            return s;
        };
        // 8-bit WAV samples are unsigned, so 0x80 is the middle value and the sound is silence.
        const std::string data(samples, '\x80');
        // The explicit length 4 matters: these strings contain NUL bytes, and a construction from
        // the pointer alone would stop at the first one and shift the rest of the header.
        const std::string body = "WAVEfmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(8000) + le32(8000) +
                                 std::string("\x01\x00\x08\x00", 4) + "data" +
                                 le32(static_cast<std::uint32_t>(data.size())) + data;
        // The RIFF size leaves out its own first eight bytes: 36 bytes of header fields plus 800
        // samples give 836.
        return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
    };
    for (int i = 0; i < 2000; ++i) {
        std::ofstream(root / "sounds" / ("Sound " + std::to_string(i) + ".wav"), std::ios::binary) << wav(800);
    }
    // This first scan is not timed. It has to see the whole folder once, so that the timed scans
    // meet 1,999 files they have seen before and one that changed.
    if (!alert_media::scan_media_roots(root / "stickers", root / "sounds").ok())
        state.SkipWithError("first scan failed");
    std::uint32_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The length runs through 801 to 849, then 800, then 801 again, so it differs from the one
        // before in each round and the change shows even where the file time has not moved on. The
        // temporary stream is closed at the end of the statement, before timing resumes.
        std::ofstream(root / "sounds" / "Sound 0.wav", std::ios::binary | std::ios::trunc) << wav(800 + (++round % 50));
        state.ResumeTiming();
        auto index = alert_media::scan_media_roots(root / "stickers", root / "sounds");
        // The count guards the measurement: a scan that lost or skipped files would be faster and
        // mean nothing.
        if (!index.ok() || index->assets.size() != 2000) state.SkipWithError("rescan failed");
        benchmark::DoNotOptimize(index);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_MediaRescanAfterOneChange)->Unit(benchmark::kMillisecond);
// GET /api/state as its handler answers it (the document built and written
// out), with the throwing sticker's trace lists empty and full, in one run:
// the lists are copied into the document under the feature's lock on every
// request. The full trace holds 64 Warudo flights, 32 paid and 64 other
// preparation records and 32 paid decisions, each as a real throw leaves it.
struct StateDocumentBench {
    std::filesystem::path root;
    std::shared_ptr<runtime::AppRuntime> runtime;
    std::shared_ptr<throwing_sticker::ThrowingStickerState> feature;

    StateDocumentBench() {
        std::random_device rd;
        // A random number and not the process id, because one process holds two of these objects
        // at once and each needs its own database.
        root = std::filesystem::temp_directory_path() / ("korvanel-bench-state-" + std::to_string(rd()));
        AppConfig config;
        config.root = config.writable_root = root;
        config.data_root = root / "data";
        config.sqlite_path = root / "data" / "korvanel.sqlite";
        config.token_encryption_key_file = root / "data" / "settings.key";
        // Has to come before build, since the database and the key file both have their paths
        // inside this directory.
        std::filesystem::create_directories(config.data_root);
        runtime = *runtime::build(config);
        // The feature works on the runtime's store, so the runtime is built first.
        feature = *throwing_sticker::load_and_start(runtime->store, runtime::connectors::SettingsKey::from_key_text(
                                                                        std::string(43, 'k')));
        // state_document is given nothing but the runtime, so the feature must be registered there
        // for its trace to reach the document.
        runtime->features->add(throwing_sticker::feature_over(feature));
    }
    ~StateDocumentBench() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    void fill_trace() {
        namespace prep = throwing_sticker::preparation;
        // The guard is held to the end of the function, so the trace is filled in one go and no
        // reader sees it half full.
        auto data = feature->lock();
        auto& trace = data->trace;
        // One reading of the clock serves all the records. The times below are set back from it,
        // on the steady clock for steps inside the program and in UTC for the provider's stamp.
        const auto now = feature->trace_clock();
        for (int i = 0; i < 64; ++i) {
            throwing_sticker::ThrowRequest request;
            request.id = new_uuid_v4();
            request.count = 3;
            request.size = 0.13;
            request.created = now.steady - std::chrono::milliseconds(900);
            request.image_url = "https://yt3.ggpht.example/sticker-" + std::to_string(i) + ".png";
            runtime::MoneyEvent event;
            event.source = "youtube";
            event.external_id = "event-" + std::to_string(i);
            event.type = runtime::MoneyEventType::super_sticker;
            // The first 32 rounds add a paid preparation and a paid decision. The code after this
            // block runs in all 64 rounds and gives the other preparations and the flights.
            if (i < 32) {
                prep::record_paid_preparation(trace, request, event, "", now);
                prep::record_paid_decision(trace, event, {}, std::string("50000"), 3, "priced", now);
            }
            throwing_sticker::ChatIngress message;
            message.message_id = "chat-" + std::to_string(i);
            // Together with request.created the times form one plausible path: sent 1,200 ms ago,
            // received 1,000, normalised 999, handed over 998, and the throw created 900 ms ago. A
            // changed value should keep that order.
            message.provider_at = now.utc - std::chrono::milliseconds(1200);
            message.received = now.steady - std::chrono::milliseconds(1000);
            message.normalized = now.steady - std::chrono::milliseconds(999);
            message.handed_over = now.steady - std::chrono::milliseconds(998);
            message.transport = "onecomme";
            prep::record_ingress(trace, request, message, "onecomme", now);
            prep::record_stage(trace, request, "prepared", "", std::chrono::milliseconds(14), false, now);
            // The pointer is written through without a check, so the calls above must already have
            // recorded a preparation for this request.
            auto* record = prep::find_preparation(trace, request);
            (*record)["preparationMs"] = Json{{"loadMs", 3.2}, {"workerWaitMs", 0.4}, {"transformMs", 6.1}, {"taskWaitMs", 0.2}};
            const std::string flight = new_uuid_v4();
            // The flight has to be begun before the three calls after it, which refer to it by
            // this id. Even rounds pass true and odd rounds false, so both kinds are in the trace.
            prep::begin_flight(trace, request, flight, i % 2 == 0, Json{{"payloadMs", 0.8}, {"dispatchOffsetMs", 1.0}});
            prep::push_flight_event(trace, flight, "awaiting_ack", Json{{"serializeMs", 0.3}});
            prep::apply_bridge_timing(trace, flight, request,
                                      Json{{"timing", {{"version", 1}, {"bridgeParseMs", 0.4}, {"unityWaitMs", 8.2},
                                                       {"resourceMs", 3.3}, {"spawnMs", 1.1}, {"bridgeTotalMs", 13.0},
                                                       {"resourceCacheHit", true}, {"vertices", 2048}}}},
                                      now);
            prep::apply_bridge_outcome(trace, flight,
                                       Json{{"hit", true}, {"reason", "completed"}, {"reactionApplied", true},
                                            {"bodyReactionApplied", true}, {"bodyDeltaVelocity", 1.5},
                                            {"flightToContactMs", 640}, {"firstUnityUpdateMs", 16},
                                            {"impactHandlingMs", 2}, {"lifetimeMs", 2100},
                                            {"contactRegion", "head"}, {"visibleReactionObserved", true},
                                            {"visibleTimingVersion", 2}, {"visibleSamples", 48},
                                            {"hitRegionPeakDegrees", 12.5}},
                                       true);
        }
    }
};

void BM_StateDocument(benchmark::State& state) {
    // Both states are static, so they are built once and exist together before either argument is
    // timed. The two rows then differ in the trace and not in set-up.
    static StateDocumentBench empty;
    static StateDocumentBench full;
    // The library calls this function several times while it settles the number of iterations. A
    // static initialiser runs once, so the trace is filled once; the comma expression is there to
    // give it a value.
    static const bool filled = (full.fill_trace(), true);
    (void)filled;
    StateDocumentBench& bench = state.range(0) == 0 ? empty : full;
    state.SetLabel(state.range(0) == 0 ? "empty trace" : "full trace (64 flights, 32 paid)");
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto document = server::state_document(*bench.runtime);
        auto response = server::json_response(*document);
        bytes = response.body.size();
        benchmark::DoNotOptimize(response);
    }
    // kIsRate divides by the elapsed time, which is wall time here because of UseRealTime.
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateDocument)->Arg(0)->Arg(1)->UseRealTime();
// One alert sentence of twenty words through the speech thread (a new
// espeak-ng run each time), beside the same espeak-ng run started directly
// with the same SSML, and beside an answer from the speech cache.
const std::string kSentence =
    "Cảm ơn bạn Minh đã ủng hộ năm mươi nghìn đồng, chúc bạn buổi tối vui vẻ và thật nhiều may mắn nhé.";

std::shared_ptr<tts::SpeechThread> bench_speech_thread() {
    // One thread for all the speech benchmarks, started at the first call. A failed start is kept
    // as well: later calls return a null pointer and do not try again, so callers have to check
    // for it.
    static auto thread = tts::SpeechThread::start(tts::make_system_speech_platform());
    return thread.ok() ? *thread : nullptr;
}

void BM_SpeechThreadSentence(benchmark::State& state) {
    auto thread = bench_speech_thread();
    // One untimed synthesis first, so that a machine without working speech is reported as skipped
    // and the loop does not time failures.
    if (!thread || !thread->synthesize(kSentence, "", "vi-VN", 0, 0).ok()) {
        state.SkipWithError("espeak-ng is not available");
        return;
    }
    for (auto _ : state) {
        auto wav = thread->synthesize(kSentence, "", "vi-VN", 0, 0);
        benchmark::DoNotOptimize(wav);
    }
}
BENCHMARK(BM_SpeechThreadSentence)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EspeakDirect(benchmark::State& state) {
    // Prepared outside the loop, from the same sentence and settings as the thread's benchmark, so
    // the difference between the two is the cost of the thread around the process.
    const std::string ssml = tts::windows_speech_ssml(kSentence, "vi-VN", 0, 0);
    std::string voice = "aav/vi";
    // posix_spawn wants an array of non-const pointers ended by a null one, hence the casts and
    // the std::string for the voice. It does not search PATH, so the program is given by its full
    // path.
    char* argv[] = {const_cast<char*>("/usr/bin/espeak-ng"), const_cast<char*>("-m"), const_cast<char*>("-v"),
                    voice.data(), const_cast<char*>("--stdout"), const_cast<char*>("--stdin"), nullptr};
    for (auto _ : state) {
        // in carries the SSML to the child's standard input, and out brings the sound back from
        // its standard output. Index 0 is the reading end, index 1 the writing end.
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting the original descriptors. If it held a
        // copy of in[1], it would not see the end of its own input and both sides would wait for
        // ever.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates at 0 and 1 do not carry the close-on-exec flag, so these two stay open in
        // the child.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = 0;
        // posix_spawn returns the error number itself, so the result is compared with 0 and errno
        // is not consulted.
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
        // The child has its own copies by now. The parent must close out[1] in particular: while a
        // writing end is open here, the read loop below cannot reach the end of the output.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            state.SkipWithError("espeak-ng is not available");
            return;
        }
        // The whole text is written before the first read, which suits an input of one sentence.
        // Closing the pipe afterwards is what tells espeak-ng that its input is complete.
        [[maybe_unused]] auto w = ::write(in[1], ssml.data(), ssml.size());
        ::close(in[1]);
        std::string wav;
        char buf[65536];
        // read returns 0 once the last writing end is closed, which happens when the child
        // finishes. The pieces can be of any size up to the buffer's.
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) wav.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        // The child is waited for after its output has been read: the other way round, a sound
        // larger than the pipe's buffer would block both sides. The wait also clears the process
        // entry, which would otherwise pile up with the iterations.
        int status = 0;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(wav);
    }
}
BENCHMARK(BM_EspeakDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpeechCacheHit(benchmark::State& state) {
    auto thread = bench_speech_thread();
    const auto cache = std::filesystem::temp_directory_path() / ("korvanel-bench-tts-" + std::to_string(::getpid()));
    // This call fills the fresh cache folder. The timed calls repeat its arguments exactly, since
    // a different one would ask for other speech and start espeak-ng.
    if (!thread || !tts::windows_speech_synthesize(*thread, cache, kSentence, "", "vi-VN", 0, 0).ok()) {
        state.SkipWithError("espeak-ng is not available");
        return;
    }
    for (auto _ : state) {
        auto path = tts::windows_speech_synthesize(*thread, cache, kSentence, "", "vi-VN", 0, 0);
        benchmark::DoNotOptimize(path);
    }
    std::error_code ec;
    std::filesystem::remove_all(cache, ec);
}
BENCHMARK(BM_SpeechCacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- The AI voice's post-filter ------------------------------------------------------

std::vector<float> bench_tone(std::size_t n) {
    // A 220 Hz sine at half of full scale, sampled at 48 kHz: one period is about 218 samples, and
    // 480,000 samples last ten seconds.
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.5f * float(std::sin(2 * 3.14159265358979 * 220.0 * double(i) / 48000.0));
    return s;
}

std::string bench_wav(const std::string& pcm) {
    // Writes the lowest n bytes of v, low byte first: le(48000, 4) gives 80 BB 00 00, and le(16,
    // 2) gives 10 00.
    auto le = [](std::uint32_t v, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
        return out;
    };
    // A 44-byte header for mono 16-bit sound: 96,000 bytes per second are 48,000 samples of two
    // bytes. The 36 is the part of the header after the RIFF size, so 960,000 bytes of samples
    // give 960,036.
    return "RIFF" + le(std::uint32_t(36 + pcm.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(48000, 4) +
           le(96000, 4) + le(2, 2) + le(16, 2) + "data" + le(std::uint32_t(pcm.size()), 4) + pcm;
}

// Ten seconds of 48 kHz audio rewritten in place; the counter is the real-time
// factor (seconds of audio per second of work).
void BM_PostFilterWaveFile(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / ("korvanel-bench-postfilter-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto path = folder / "speech.wav";
    const std::string wav = bench_wav(tts::postfilter::to_pcm16(bench_tone(480'000)));
    for (auto _ : state) {
        state.PauseTiming();
        // The filter overwrites its input, so the untouched sound is put back, untimed, before
        // each call. Otherwise later iterations would filter sound that was already filtered.
        std::ofstream(path, std::ios::binary) << wav;
        state.ResumeTiming();
        auto done = tts::postfilter::filter_wave_file(path, "an");
        benchmark::DoNotOptimize(done);
    }
    // An iteration handles ten seconds of sound, so 20 iterations in 4 seconds of wall time would
    // show as a factor of 50.
    state.counters["realtime_factor"] = benchmark::Counter(10.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_PostFilterWaveFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// One streamed chunk of 16,000 samples: Base64 decode and encode beside a
// plain copy of the same bytes (the floor).
void BM_ChunkBase64Decode(benchmark::State& state) {
    // 16,000 samples of two bytes are 32,000 bytes, or 42,668 characters of Base64 with the
    // padding.
    const std::string text = base64_encode(tts::postfilter::to_pcm16(bench_tone(16'000)));
    for (auto _ : state) benchmark::DoNotOptimize(base64_decode(text));
}
BENCHMARK(BM_ChunkBase64Decode)->Unit(benchmark::kMicrosecond);

void BM_ChunkBase64Encode(benchmark::State& state) {
    const std::string pcm = tts::postfilter::to_pcm16(bench_tone(16'000));
    for (auto _ : state) benchmark::DoNotOptimize(base64_encode(pcm));
}
BENCHMARK(BM_ChunkBase64Encode)->Unit(benchmark::kMicrosecond);

void BM_ChunkPlainCopy(benchmark::State& state) {
    const std::string pcm = tts::postfilter::to_pcm16(bench_tone(16'000));
    for (auto _ : state) {
        // A new string each time, so the floor includes the allocation as well as the copying of
        // the bytes.
        std::string copy = pcm;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ChunkPlainCopy)->Unit(benchmark::kMicrosecond);

// ---- The owned browser's pipes ------------------------------------------------------

// A live-chat page's answer of about 5.6 MB: chat actions with text runs,
// authors and timestamps, as get_live_chat sends them (the page reader asks
// for these bodies with Network.getResponseBody).
std::string live_chat_body(std::size_t at_least) {
    std::string body = R"({"responseContext":{"serviceTrackingParams":[]},"continuationContents":{"liveChatContinuation":{"actions":[)";
    // The size is tested before an action is added, so the result is at least the size asked for
    // and passes it by less than one action, plus the closing brackets.
    for (int i = 0; body.size() < at_least; ++i) {
        if (i > 0) body += ',';
        // In a raw string the backslashes stay in the text, so the quotes around hype are valid
        // escapes inside the JSON string.
        body += R"({"addChatItemAction":{"item":{"liveChatTextMessageRenderer":{"message":{"runs":[{"text":"Chào cả nhà, stream hôm nay vui quá \"hype\" )" +
                std::to_string(i) +
                R"("}]},"authorName":{"simpleText":"Người xem )" + std::to_string(i) +
                R"("},"authorPhoto":{"thumbnails":[{"url":"https://yt4.ggpht.com/a/photo=s64","width":64,"height":64}]},"id":"ChwKGkNJ)" +
                std::to_string(i * 7919) + R"(","timestampUsec":"17000000000)" + std::to_string(100000 + i) +
                R"(","authorExternalChannelId":"UCabcdefghijklmnopqrstuv"}},"clientId":"c)" + std::to_string(i) + R"("}})";
    }
    body += "]}}}";
    return body;
}

struct PipePeer {
    std::filesystem::path folder;
    std::string frame;  // the reply frame as the peer writes it, without its NUL
    std::unique_ptr<platform::ProcessJob> job;
    std::shared_ptr<youtube_browser::DevToolsConnection> connection;
    std::unique_ptr<async::IoRuntime> io;

    static PipePeer& get() {
        // Made at the first call and deliberately held by a plain pointer: both pipe benchmarks
        // use the one peer, and its connection stays open until the process ends.
        static PipePeer* peer = [] {
            auto* p = new PipePeer();
            // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable
            // array and not a literal.
            char pattern[] = "/tmp/korvanel-bench-pipe-XXXXXX";
            p->folder = ::mkdtemp(pattern);
            const std::string body = live_chat_body(5'600'000);
            std::ofstream(p->folder / "body.json") << body;
            // The body becomes a JSON string inside the frame, where its quotes and backslashes
            // are escaped once more. The frame is therefore longer than the body, and the
            // throughput figures count the frame.
            p->frame = write_sorted(Json{{"id", 1}, {"result", {{"base64Encoded", false}, {"body", body}}}});
            // The rule ties the method to body.json, so the peer takes the large body from a file
            // and the script stays small.
            const Json script = {{"rules", Json::array({{{"method", "Network.getResponseBody"},
                                                         {"reply", "none"},
                                                         {"then", Json::array({{{"bodyFile", (p->folder / "body.json").string()}}})}}})}};
            std::ofstream(p->folder / "script.json") << write_sorted(script);
            p->job = std::move(*platform::ProcessJob::create());
            platform::ChildSpawn spawn;
            spawn.program = KORVANEL_BENCH_DEVTOOLS_PEER;
            spawn.args = {"--script=" + (p->folder / "script.json").string(), "--report=" + (p->folder / "report.json").string()};
            spawn.stdout_mode = platform::ChildStream::null;
            spawn.stderr_mode = platform::ChildStream::null;
            // 3 and 4 are the descriptors of Chromium's debugging pipe: the browser reads commands
            // from 3 and writes its answers to 4.
            spawn.extra_pipes = {platform::ExtraPipe{3, false}, platform::ExtraPipe{4, true}};
            auto child = p->job->spawn(spawn);
            // The order matters: the end belonging to 4, where the answers arrive, goes first, and
            // the end belonging to 3, for the commands, second.
            p->connection = std::move(*youtube_browser::DevToolsConnection::start(std::move(child->extra.at(4)),
                                                                                   std::move(child->extra.at(3))));
            p->io = std::make_unique<async::IoRuntime>();
            return p;
        }();
        return *peer;
    }
};

// One getResponseBody reply of 5.6 MB from the peer, through the reader
// thread (chunks, NUL framing, JSON parse, reply slot) to the caller.
void BM_ResponseBodyThroughPipe(benchmark::State& state) {
    // The first call starts the peer and writes its files. That happens before the loop and is not
    // timed.
    auto& peer = PipePeer::get();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = peer.io->block_on(peer.connection->send("Network.getResponseBody", Json{{"requestId", "R.1"}}));
        if (!reply.ok()) {
            // SkipWithError marks the run but does not leave the loop, so the break is needed to
            // keep the failed reply from being read.
            state.SkipWithError(reply.error().full_text().c_str());
            break;
        }
        // Taking a reference measures the body without copying its 5.6 MB inside the timed loop.
        // It throws if the reply's body is not a string.
        bytes = (*reply)["body"].get_ref<const std::string&>().size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * peer.frame.size()));
}
BENCHMARK(BM_ResponseBodyThroughPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same frame's text parsed by the same JSON reader, nothing else.
void BM_ResponseBodyPlainParse(benchmark::State& state) {
    auto& peer = PipePeer::get();
    for (auto _ : state) {
        auto parsed = parse_json(peer.frame, youtube_browser::kMaxFrameDepth);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * peer.frame.size()));
}
BENCHMARK(BM_ResponseBodyPlainParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// Chromium from its start to its single blank page, on a fresh profile each
// time (a cold start), headless; the limit the start sequence allows is 10 s.
void BM_ChromiumColdStartToBlankPage(benchmark::State& state) {
    if (youtube_browser::process::find_installed().empty()) {
        state.SkipWithError("no supported browser is installed");
        return;
    }
    async::IoRuntime io;
    char pattern[] = "/tmp/korvanel-bench-chromium-XXXXXX";
    // The browser's data directory is pointed into this folder too, so what it writes there goes
    // away with the profiles at the end.
    const std::filesystem::path folder = ::mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", (folder / "xdg").c_str(), 1);
    int round = 0;
    for (auto _ : state) {
        // data-0, data-1 and so on: the counter gives each start an empty profile. With a folder
        // used before, the start would no longer be a cold one.
        const auto data = folder / ("data-" + std::to_string(round++));
        std::filesystem::create_directories(data);
        auto started = io.block_on(youtube_browser::start_owned_browser(io, data, false));
        if (!started.ok()) {
            state.SkipWithError(started.error().full_text().c_str());
            break;
        }
        // The close is not timed, but it has to finish before the next start, or the browsers of
        // earlier rounds would compete with the one being measured.
        state.PauseTiming();
        (void)io.block_on(youtube_browser::close_browser(io, *started));
        state.ResumeTiming();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
// The count is fixed because a start is slow and the library would otherwise choose the number of
// repeats itself.
BENCHMARK(BM_ChromiumColdStartToBlankPage)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Expands to main, which must have external linkage, so it stands outside the unnamed namespace.
// The BENCHMARK lines above have registered their functions during static initialisation, before
// main runs.
BENCHMARK_MAIN();
