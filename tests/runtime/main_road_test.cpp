// The streamer's timer orders, the typed manual amounts, and the connector
// message loop fed in-process like a connector task would.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/async/io_runtime.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/supervision.h"
#include "runtime/realtime_channel.h"
#include "server/event_routes.h"
#include "store/store.h"
#include "store/timer_transactions.h"
#include "store/sqlite.h"
#include "engine_fixture.h"

namespace korvanel::runtime {
namespace {

namespace tt = store::timer_transactions;
namespace asio = boost::asio;
using testing::EngineStoreTest;

// Checks timer orders, the normalising of typed amounts, request-body reading and the connector
// message loop. The timer tests call the store's transaction functions directly and compare state,
// version and ledger rows before and after an order. The loop tests build a real runtime on a
// temporary directory, push messages through the supervision's sender as a connector task would,
// then look at the results twice: as envelopes on the realtime channel and as rows in SQLite.
// Because sending only queues a message, those tests call settle() before they read envelopes or
// rows. The helper here answers -1 both for a failed query and for a query without a row, so an
// expected count of 0 cannot pass by accident.
std::int64_t count(store::Store& db, const char* sql) {
    auto n = db.connection([&](store::Db& c) -> Result<std::int64_t> {
        KV_TRY(auto st, c.prepare(sql));
        KV_TRY(bool row, st.step());
        return row ? st.column_int64(0) : std::int64_t{-1};
    });
    return n.ok() ? *n : -1;
}

// ---- Timer orders -----------------------------------------------------------

struct TimerCase {
    const char* name;
    const char* action;
    // Unset stands for a request without seconds: reset takes that as 0, while adjust refuses it.
    std::optional<std::int64_t> seconds;
    // Unset makes the ledger use a default text such as "timer reset"; an empty string is a given
    // reason and stays empty.
    std::optional<std::string> reason;
    // Expected: an error text, or the state and the trace.
    const char* error;
    // The expectations from here on are read only when error is null; refused rows fill them with
    // placeholders.
    const char* mode;
    std::int64_t remaining;
    // True when the order must add one row to timer_ledger and one to timer_manual_events. The
    // start, resume and pause rows expect neither.
    bool trace;
    // What the ledger must record, which can differ from the change the timer shows: adjusting 90
    // by -120 leaves 0 seconds, yet the delta is -120.
    std::int64_t ledger_delta;
    const char* ledger_reason;
    std::int64_t after;
};

// All rows start from a paused timer of 90 seconds. A reset's delta is the new value minus the 90
// shown, so reset to 30 gives 30 - 90 = -60 and a bare reset gives -90. An adjust's delta is the
// seconds asked for: +10 leaves 100 and records 10. INT64_MAX added to 90 would overflow, so that
// row expects a refusal, not a clamp as at the lower end.
const TimerCase kTimerCases[] = {
    {"AdjustBelowZeroClampsButLedgerKeepsTheAsk", "adjust", -120, "too long", nullptr, "paused", 0, true, -120,
     "too long", 0},
    {"ResetWithoutBodyIsZeroAndLedgerTakesOffWhatWasShown", "reset", std::nullopt, std::nullopt, nullptr, "paused", 0,
     true, -90, "timer reset", 0},
    {"ResetToSecondsWithEmptyReasonKeepsItEmpty", "reset", 30, "", nullptr, "paused", 30, true, -60, "", 30},
    {"AdjustAddsSeconds", "adjust", 10, std::nullopt, nullptr, "paused", 100, true, 10, "timer adjust", 100},
    {"StartRunsFromTheRemainingSeconds", "start", std::nullopt, std::nullopt, nullptr, "running", 90, false, 0, "", 0},
    {"ResumeIsStart", "resume", std::nullopt, std::nullopt, nullptr, "running", 90, false, 0, "", 0},
    {"PauseOfPausedStillWrites", "pause", std::nullopt, std::nullopt, nullptr, "paused", 90, false, 0, "", 0},
    {"NegativeResetRefused", "reset", -1, std::nullopt, "seconds invalid", nullptr, 0, false, 0, "", 0},
    {"AdjustNeedsSeconds", "adjust", std::nullopt, std::nullopt, "seconds required", nullptr, 0, false, 0, "", 0},
    {"ActionsAreCaseSensitive", "Start", std::nullopt, std::nullopt, "invalid timer action", nullptr, 0, false, 0, "",
     0},
    {"AdjustBeyondRangeRefused", "adjust", INT64_MAX, std::nullopt, "timer seconds out of range", nullptr, 0, false, 0,
     "", 0},
};

class TimerOrderTest : public EngineStoreTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(TimerOrderTest, FromAPausedTimerOfNinetySeconds) {
    const TimerCase& c = GetParam();
    // This reset is itself a timer order that may leave ledger rows, so the counts below are taken
    // after it and the comparisons see just the order under test.
    auto setup = tt::apply_timer_action(*store_, session_, "reset", 90, std::nullopt);
    ASSERT_TRUE(setup.ok()) << setup.error().full_text();
    const auto ledger_before = count(*store_, "SELECT COUNT(*) FROM timer_ledger");
    const auto manual_before = count(*store_, "SELECT COUNT(*) FROM timer_manual_events");

    auto result = tt::apply_timer_action(*store_, session_, c.action, c.seconds, c.reason);
    if (c.error != nullptr) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.error);
        // The message alone is not enough: the error must also be recognisable as a refusal of the
        // order, as distinct from a failure of the store.
        EXPECT_TRUE(tt::is_timer_action_refusal(result.error()));
        // The state is loaded again from the store, since a refused order returns no state to
        // compare.
        auto now = store_->connection([&](store::Db& db) { return tt::load_timer_state(db, session_); });
        ASSERT_TRUE(now.ok());
        EXPECT_EQ(now->version, setup->version) << "a refused order writes nothing";
        EXPECT_EQ(count(*store_, "SELECT COUNT(*) FROM timer_ledger"), ledger_before);
        return;
    }
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    EXPECT_EQ(result->mode, c.mode);
    EXPECT_EQ(result->computed_remaining_seconds, c.remaining);
    // The version rises by exactly one for an accepted order, even when a paused timer is paused
    // again and nothing visible changes.
    EXPECT_EQ(result->version, setup->version + 1);
    EXPECT_EQ(count(*store_, "SELECT COUNT(*) FROM timer_ledger"), ledger_before + (c.trace ? 1 : 0));
    EXPECT_EQ(count(*store_, "SELECT COUNT(*) FROM timer_manual_events"), manual_before + (c.trace ? 1 : 0));
    if (!c.trace) return;
    // Reads the newest ledger row with the manual event that points at it through ledger_id. The
    // inner join finds nothing if the two rows were not linked, so this checks the link as well as
    // the values.
    auto row = store_->connection([&](store::Db& db) -> Result<std::vector<std::string>> {
        KV_TRY(auto st, db.prepare("SELECT l.delta_seconds,l.reason,l.actor,m.operation,m.requested_seconds,"
                                   "m.before_seconds,m.after_seconds,m.imported FROM timer_ledger l JOIN "
                                   "timer_manual_events m ON m.ledger_id=l.id ORDER BY l.created_at DESC LIMIT 1"));
        KV_TRY(bool found, st.step());
        // A missing row becomes an error, so the ASSERT below stops the test before the columns
        // are indexed.
        if (!found) return Error("none", "none");
        std::vector<std::string> out;
        // Columns are fetched as text whatever their type, which is why the numbers below are
        // compared as strings.
        for (int i = 0; i < 8; ++i) out.push_back(st.column_text(i));
        return out;
    });
    ASSERT_TRUE(row.ok()) << row.error().full_text();
    // A bare reset is recorded as a request for 0 seconds, although its ledger delta is -90.
    const std::int64_t requested = c.seconds.value_or(0);
    EXPECT_EQ((*row)[0], std::to_string(c.ledger_delta));
    EXPECT_EQ((*row)[1], c.ledger_reason);
    EXPECT_EQ((*row)[2], "admin");
    EXPECT_EQ((*row)[3], c.action);
    EXPECT_EQ((*row)[4], std::to_string(requested));
    EXPECT_EQ((*row)[5], "90");
    EXPECT_EQ((*row)[6], std::to_string(c.after));
    EXPECT_EQ((*row)[7], "0");
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerOrderTest, ::testing::ValuesIn(kTimerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A running timer keeps its time in the deadline, so pausing has to turn the deadline back into
// whole seconds.
TEST_F(EngineStoreTest, PauseOfARunningTimerRoundsUpTheSecondsLeft) {
    auto set = store_->with_connection([&](store::Db& db) -> Status {
        // With 12.3 seconds to go, the result is 13 as long as less than 0.3 seconds pass before
        // the pause: anything above 12 rounds up to 13. remaining_seconds is set to 0 so that 13
        // can come from nowhere but the deadline.
        const auto deadline = time::now_utc() + std::chrono::milliseconds(12300);
        KV_TRY(auto st, db.prepare("UPDATE timer_state SET mode='running',deadline=?,remaining_seconds=0 "
                                   "WHERE session_id=?"));
        return st.bind_text(1, time::format_rfc3339_millis(deadline)).bind_text(2, session_).run();
    });
    ASSERT_TRUE(set.ok());
    auto paused = tt::apply_timer_action(*store_, session_, "pause", std::nullopt, std::nullopt);
    ASSERT_TRUE(paused.ok()) << paused.error().full_text();
    EXPECT_EQ(paused->remaining_seconds, 13);
    // A paused timer has no deadline; its time is held in remaining_seconds alone.
    EXPECT_FALSE(paused->deadline);
}

// ---- Typed manual amounts -----------------------------------------------------

struct AmountCase {
    const char* typed;
    const char* currency;
    // Unset means the text must be refused, which differs from an amount of zero: "0,00" gives
    // "0".
    std::optional<std::string> normalized;
};

// When both separators occur, the last one is the decimal mark: "1.234,56" gives 1234.56. A lone
// separator followed by three digits groups thousands, so "12.345" is 12345 even in USD, while one
// or two digits after it are decimals. Leading zeros and trailing decimal zeros go, and the
// currency may be in lower case. The row with escapes holds a no-break space and a narrow no-break
// space; its literal is split because the zeros that follow would otherwise be read as part of the
// hex escape.
const AmountCase kAmounts[] = {
    {"1.234,56", "USD", "1234.56"}, {"1,234.5", "USD", "1234.5"},   {"1,000", "USD", "1000"},
    {"12,5", "USD", "12.5"},        {"0,99", "USD", "0.99"},        {"10.50", "USD", "10.5"},
    {"1 000", "USD", "1000"},       {"12.", "USD", "12"},           {"50.000", "VND", "50000"},
    {"50,000", "vnd", "50000"},     {"0050", "VND", "50"},          {"1,00", "USD", "1"},
    {"1.000.000", "EUR", "1000000"}, {"1.000.000", "VND", "1000000"}, {"12.345", "USD", "12345"},
    {"12.34", "USD", "12.34"},      {"0,00", "USD", "0"},           {"\xC2\xA0 1\xE2\x80\xAF" "000 ", "USD", "1000"},
    {"-5", "USD", std::nullopt},    {"   ", "USD", std::nullopt},   {"1e3", "USD", std::nullopt},
    {".,", "VND", std::nullopt},
};

class ManualAmountTest : public ::testing::TestWithParam<AmountCase> {};

TEST_P(ManualAmountTest, NormalisesAsTyped) {
    const auto& c = GetParam();
    EXPECT_EQ(server::event_routes::normalize_manual_amount(c.typed, c.currency), c.normalized) << c.typed;
}

INSTANTIATE_TEST_SUITE_P(Table, ManualAmountTest, ::testing::ValuesIn(kAmounts));

TEST(RequestBodies, TimerBodyRefusesWrongShapesAndRepeatedKeys) {
    const char* refused[] = {R"({"seconds":1.5})", R"({"seconds":"10"})", R"({"reason":1})",
                             R"({"seconds":1,"seconds":2})"};
    for (const char* text : refused) {
        auto doc = parse_json_document(text);
        // Parsing succeeds for all four texts, the repeated key included, so the refusal has to
        // come from read_timer_body.
        ASSERT_TRUE(doc.ok());
        EXPECT_FALSE(server::event_routes::read_timer_body(*doc).ok()) << text;
    }
    // A null counts as an absent value, and an unknown key is ignored instead of refused.
    auto doc = parse_json_document(R"({"seconds":null,"reason":"x","extra":true})");
    ASSERT_TRUE(doc.ok());
    auto body = server::event_routes::read_timer_body(*doc);
    ASSERT_TRUE(body.ok());
    EXPECT_FALSE(body->seconds);
    EXPECT_EQ(body->reason, "x");
    auto missing = parse_json_document(R"({"amount":"5"})");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(server::event_routes::read_manual_money(*missing).ok());
}

// ---- Connector message loop -----------------------------------------------------

struct Recorded : Feature {
    // chat_received runs on the loop's side while the test reads from its own thread, so both take
    // this lock around chats.
    std::mutex mutex;
    std::vector<std::string> chats;
    void chat_received(AppRuntime&, std::string_view source, const connectors::ProviderChatMessage&,
                       const std::optional<std::vector<connectors::EmojiImage>>&, bool) override {
        std::lock_guard lock(mutex);
        chats.emplace_back(source);
    }
};

class ConnectorLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The random suffix keeps runs on the same machine from sharing a database.
        root_ = std::filesystem::temp_directory_path() / ("korvanel-loop-" + std::to_string(rd()));
        config_.root = config_.writable_root = root_;
        config_.data_root = root_ / "data";
        config_.sqlite_path = root_ / "data" / "korvanel.sqlite";
        config_.token_encryption_key_file = root_ / "data" / "settings.key";
        std::filesystem::create_directories(config_.data_root);
        auto built = build(config_, io_);
        ASSERT_TRUE(built.ok()) << built.error().full_text();
        rt_ = *built;
        // Added before a test sends its first message, so no chat can pass unrecorded.
        rt_->features->add(recorded_);
        sup_ = connectors::supervision_of(*rt_);
        ASSERT_TRUE(sup_);
        // The channel does not replay, so the subscription must exist before the first send;
        // envelopes published while the runtime was being built are not seen.
        rx_.emplace(subscribe(rt_->realtime));
    }
    // Lets go of the handles before the directory is removed, since the runtime works on the
    // database inside it. A test that has already reset them loses nothing, as resetting an empty
    // handle does nothing.
    void TearDown() override {
        sup_.reset();
        rx_.reset();
        rt_.reset();
        // With an error code, remove_all reports a failure instead of throwing, so leftover files
        // do not fail a test.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void send(connectors::ConnectorMessage message) {
        // Waits until the channel has accepted the message, not until the loop has handled it;
        // settle() does the latter. A failed ASSERT here leaves this helper but not the calling
        // test.
        ASSERT_TRUE(io_.block_on(sup_->sender().send(std::move(message))));
    }
    // The event flag says that a provider event came with the status; a status without it leaves
    // the stored last_event_at as it was.
    connectors::ConnectorMessage status(std::string source, std::string state, bool event = false) {
        return connectors::message::Status{std::move(source), std::move(state), "test", std::nullopt,
                                           std::nullopt, 0, event};
    }
    // Sends a marker status and collects the envelope types published up to it:
    // the loop handles one message at a time, so everything sent before it is done.
    std::vector<std::string> settle() {
        send(status("zypage", "marker"));
        std::vector<std::string> types;
        // The limit turns a loop that has stopped into a test failure instead of a hang.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            auto item = rx_->try_recv();
            if (!item) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            auto* envelope = std::get_if<RealtimeEnvelope>(&*item);
            // The receiver can also yield a notice that it lagged behind, which carries no
            // envelope and is skipped.
            if (envelope == nullptr) continue;
            const auto& e = **envelope;
            // The marker itself is left out of the result, so callers list just what their own
            // messages caused.
            if (e["type"] == "connector.updated" && e["payload"]["status"] == "marker") return types;
            // Connector updates get their source appended, as in "connector.updated:wescan", to
            // tell apart the connectors in one list.
            types.push_back(e["type"].get<std::string>() +
                            (e["type"] == "connector.updated" ? ":" + e["payload"]["source"].get<std::string>() : ""));
        }
        ADD_FAILURE() << "the loop did not reach the marker";
        return types;
    }
    std::int64_t rows(const char* sql) { return count(*rt_->store, sql); }

    std::filesystem::path root_;
    AppConfig config_;
    // Declared ahead of the runtime, supervision and receiver: members are destroyed in reverse
    // order, so the io threads outlast these handles even if TearDown is not reached.
    async::IoRuntime io_{async::IoRuntimeOptions{2, 2}};
    std::shared_ptr<AppRuntime> rt_;
    std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
    std::shared_ptr<connectors::ConnectorSupervision> sup_;
    std::optional<RealtimeReceiver> rx_;
};

MoneyEvent vnd_donation(std::string id, std::string amount) {
    MoneyEvent e;
    e.source = "wescan";
    e.external_id = std::move(id);
    e.type = MoneyEventType::donation;
    e.original_money = OriginalMoney{std::move(amount), "VND"};
    e.occurred_at = time::now_utc_precise();
    // Reads e.external_id because id was moved from above and no longer holds a dependable value.
    e.raw = Json{{"id", e.external_id}};
    return e;
}

TEST_F(ConnectorLoopTest, AConnectorsFramesEventsAndStatusesReachTheStoreAndTheChannel) {
    connectors::message::RawFrame frame{"wescan", "pusher", "donation", "w-1", Json{{"id", "w-1"}}, true};
    send(frame);
    send(connectors::message::Event{std::make_unique<MoneyEvent>(vnd_donation("w-1", "20000"))});
    send(status("wescan", "live", true));
    // The same external id again. It is still answered with event.processed, but without a
    // timer.updated, because a duplicate adds no time.
    send(connectors::message::Event{std::make_unique<MoneyEvent>(vnd_donation("w-1", "20000"))});
    send(connectors::message::Cursor{"wescan", "cursor-7"});
    send(status("wescan", "reconnecting", false));
    const auto types = settle();
    // The raw frame and the cursor publish nothing, so six messages give five envelopes: two for
    // the first donation, one for its repeat and one for each status.
    EXPECT_EQ(types, (std::vector<std::string>{"event.processed", "timer.updated", "connector.updated:wescan",
                                               "event.processed", "connector.updated:wescan"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM connector_raw_logs WHERE source='wescan'"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM donations"), 1) << "the second delivery is a duplicate";
    // 20000 VND is worth 120 seconds here; counting the repeat as well would give 240.
    EXPECT_EQ(rows("SELECT remaining_seconds FROM timer_state"), 120);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM connector_state WHERE source='wescan' AND status='reconnecting' AND "
                   "cursor='cursor-7' AND last_event_at IS NOT NULL"),
              1)
        << "a later status without an event keeps the last event time and the cursor";
}

// The runtime owns its supervision and nothing of the process holds either:
// after the way down, with their last handles gone, both are gone while the
// io runtime whose strands and timers they hold still runs.
TEST_F(ConnectorLoopTest, TheRuntimeAndItsSupervisionGoWithTheirLastHandles) {
    // Weak handles observe the lifetimes without prolonging them.
    const std::weak_ptr<AppRuntime> runtime = rt_;
    const std::weak_ptr<connectors::ConnectorSupervision> supervision = sup_;
    send(status("wescan", "live"));
    shutdown(*rt_);
    // All of the fixture's handles must go, the receiver too, before the expiry below says
    // anything about who else holds the runtime.
    sup_.reset();
    rx_.reset();
    rt_.reset();
    // The message loop lets go of the runtime on an io thread, once its
    // channel is closed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!runtime.expired() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(runtime.expired());
    EXPECT_TRUE(supervision.expired());
}

TEST_F(ConnectorLoopTest, DropRulesForChatRelayedTrafficAndTheOneCommeBridge) {
    // The current generation, against which the loop compares the stamp of a tagged message.
    const std::uint64_t generation = sup_->chat_generation.load();
    auto chat = [](std::string source) {
        return connectors::message::ChatMessage{std::move(source), connectors::ProviderChatMessage{}, std::nullopt};
    };
    send(chat("onecomme"));     // not the chat provider ("youtube_web" by default)
    send(chat("youtube_web"));  // the provider
    auto stamped = [&](std::uint64_t gen, std::string source) {
        return connectors::message::Tagged{std::make_shared<connectors::ConnectorMessage>(status(source, "live")), gen};
    };
    send(stamped(generation + 1, "streamlabs_chat"));  // from a task supervision replaced (or not yet started)
    send(stamped(generation, "youtube_web"));
    // Pretends the bridge delivered a packet five seconds ago, recent enough for the reader's
    // "reconnecting" to be dropped. "stopped" gets through all the same, so a reader that has
    // ended is still shown as such.
    sup_->bridge_clock_ms.store(time::to_unix_millis(time::now_utc()) - 5000);
    send(status("onecomme", "reconnecting"));
    send(status("onecomme", "stopped"));
    const auto types = settle();
    // Chat messages cause no envelope of these types, and the status with the foreign stamp is
    // missing, which leaves one update for each source that got through.
    EXPECT_EQ(types, (std::vector<std::string>{"connector.updated:youtube_web", "connector.updated:onecomme"}));
    {
        std::lock_guard lock(recorded_->mutex);
        EXPECT_EQ(recorded_->chats, std::vector<std::string>{"youtube_web"});
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM connector_state WHERE source='onecomme' AND status='stopped'"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM connector_state WHERE source='streamlabs_chat' AND status='live'"), 0);
}

// Covers the conditions for holding back a reader's status: a recent bridge packet, the
// comment-log transport and a state other than "stopped". The first row meets all three and is
// dropped; the others each break one, such as a packet 13 seconds old.
TEST_F(ConnectorLoopTest, TheReaderIsHeldBackOnlyWhileTheBridgePosts) {
    struct Case {
        std::int64_t bridge_age_ms;  // 0: no valid packet yet
        const char* status;
        const char* transport;
        bool stored;
    };
    const Case cases[] = {{5'000, "reconnecting", "comment-log", false}, {5'000, "stopped", "comment-log", true},
                          {5'000, "live", "onesdk-overlay", true},       {13'000, "live", "comment-log", true},
                          {0, "connecting", "comment-log", true}};
    for (const auto& c : cases) {
        // Zero is passed on as it is, because subtracting it from the present would claim a packet
        // had arrived just now.
        sup_->bridge_clock_ms.store(c.bridge_age_ms == 0 ? 0 : time::to_unix_millis(time::now_utc()) - c.bridge_age_ms);
        send(connectors::message::Status{"onecomme", c.status, std::string(c.transport), std::nullopt, std::nullopt, 0,
                                         false});
        const auto types = settle();
        // A stored status shows up as exactly one update and a dropped one as an empty list, so
        // one comparison serves both outcomes.
        EXPECT_EQ(types == std::vector<std::string>{"connector.updated:onecomme"}, c.stored)
            << c.status << " " << c.transport << " " << c.bridge_age_ms << " ms after the bridge";
    }
}

TEST_F(ConnectorLoopTest, ChatIngressCountsTheImagesOfTheProvidersMessages) {
    const std::vector<connectors::EmojiImage> three(3, connectors::EmojiImage{"k", "https://yt3.ggpht.com/e.png", true});
    send(connectors::message::ChatMessage{"youtube_web", connectors::ProviderChatMessage{}, three});
    send(connectors::message::ChatMessage{"youtube_web", connectors::ProviderChatMessage{}, std::nullopt});
    // Called for its waiting alone: the counters are complete once the marker has come through.
    settle();
    const Json ingress = sup_->chat_ingress.to_json(sup_->chat_generation.load());
    // Two messages were delivered, one of them with images, and that one carried three; the
    // counter of images therefore runs apart from the counter of messages.
    EXPECT_EQ(ingress["totalDelivered"], 2);
    EXPECT_EQ(ingress["messagesWithImages"], 1);
    EXPECT_EQ(ingress["structuredImages"], 3);
    EXPECT_EQ(ingress["recent"][0]["imageCount"], 3);
}

TEST_F(ConnectorLoopTest, AFailedMoneyEventIsLoggedAndTheNextMessageIsHandled) {
    // Replaces the rules' config with an array so that working out the donation's time fails
    // inside the store.
    auto broke = rt_->store->with_connection([](store::Db& db) { return db.exec("UPDATE timer_rules SET config='[]'"); });
    ASSERT_TRUE(broke.ok());
    send(connectors::message::Event{std::make_unique<MoneyEvent>(vnd_donation("w-9", "10000"))});
    send(status("wescan", "live"));
    // The failed donation publishes nothing at all, and the status sent after it shows that the
    // loop went on.
    EXPECT_EQ(settle(), std::vector<std::string>{"connector.updated:wescan"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM raw_events"), 0) << "nothing is recorded, so a later delivery is not a duplicate";
}

// A connector's event was acknowledged to its platform, so an amount no
// timer can take is not refused: it waits for review, in the words of its
// refusal, beside the donations that did count.
TEST_F(ConnectorLoopTest, AnAmountNoTimerCanTakeWaitsForReviewAndIsNotLost) {
    // Twenty-eight digits can still be held as an amount but give more seconds than a timer takes;
    // twenty-nine are already too many digits. The third row is an ordinary donation that must
    // count despite the two before it.
    const struct {
        const char* id;
        std::string amount;
        const char* kept;  // status|review reason
    } cases[] = {
        {"w-seconds", std::string(28, '1'), "needs_review|amount_too_large"},
        {"w-digits", std::string(29, '9'), "needs_review|amount_too_many_digits"},
        {"w-counted", "10000", "accepted|<null>"},
    };
    for (const auto& c : cases) send(connectors::message::Event{std::make_unique<MoneyEvent>(vnd_donation(c.id, c.amount))});
    settle();
    for (const auto& c : cases) {
        auto kept = rt_->store->connection([&](store::Db& db) -> Result<std::string> {
            // ifnull is needed because joining a NULL with || makes the whole text NULL, which
            // would hide the status of an accepted donation.
            KV_TRY(auto q, db.prepare("SELECT d.status||'|'||ifnull(d.review_reason,'<null>')||'|'||r.status FROM "
                                      "donations d JOIN raw_events r ON r.id=d.raw_event_id WHERE d.external_id=?"));
            q.bind_text(1, c.id);
            KV_TRY(bool row, q.step());
            return row ? q.column_text(0) : std::string("<none>");
        });
        ASSERT_TRUE(kept.ok()) << kept.error().full_text();
        const std::string status(c.kept);
        // The raw event's status follows the donation's: "accepted|<null>" must end in
        // "|processed", while both review rows end in "|needs_review".
        EXPECT_EQ(*kept, status + "|" + (status.starts_with("accepted") ? "processed" : "needs_review")) << c.id;
    }
    // The 60 seconds and the single ledger row both come from the 10000 VND donation; those
    // waiting for review add neither.
    EXPECT_EQ(rows("SELECT remaining_seconds FROM timer_state"), 60);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timer_ledger"), 1);
}

TEST_F(ConnectorLoopTest, ShutdownGivesUpOnATaskThatDoesNotEndAndStillPausesTheTimer) {
    auto started = tt::apply_timer_action(*rt_->store, rt_->session_id, "reset", 600, std::nullopt);
    ASSERT_TRUE(started.ok());
    // A reset leaves the timer paused, so it has to be started for the pause at shutdown to be
    // observable.
    ASSERT_TRUE(tt::apply_timer_action(*rt_->store, rt_->session_id, "start", std::nullopt, std::nullopt).ok());
    // A task that swallows its abort and then holds its thread, as a client
    // stuck in a blocking call would.
    auto stuck = [](async::IoRuntime*) -> asio::awaitable<void> {
        try {
            // The abort ends this sleep with an exception, which the empty handler swallows so
            // that the coroutine carries on.
            co_await async::sleep_for(std::chrono::hours(1));
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::seconds(4));
    };
    {
        // The guard lives in its own block so that the task table is unlocked again before
        // shutdown needs it.
        auto guard = io_.block_on(sup_->lock_tasks());
        sup_->tasks()["wescan"] = connectors::ConnectorSupervision::RunningTask{async::spawn(io_.executor(), stuck(&io_))};
    }
    const auto before = std::chrono::steady_clock::now();
    shutdown(*rt_);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(7)) << "the wait is bounded";
    EXPECT_TRUE(sup_->tasks().empty());
    // The timer runs on until shutdown pauses it, so up to five of the 600 seconds may be gone by
    // then.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timer_state WHERE mode='paused' AND remaining_seconds BETWEEN 595 AND 600"), 1);
}

}  // namespace
}  // namespace korvanel::runtime
