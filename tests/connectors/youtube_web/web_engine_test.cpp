// The engine's side of the web chat, fed in-process like the web task would:
// jewel gifts take their own road (a throw and a "super_sticker" alert, never
// the ledger), and stored web events keep their kind and recovered mark.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "connectors/youtube_web/youtube_web.h"
#include "core/async/io_runtime.h"
#include "engine_records/event_seconds.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/supervision.h"
#include "runtime/events.h"
#include "runtime/features.h"
#include "runtime/realtime_channel.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::runtime {
namespace {

namespace msg = connectors::message;

// Runs a real AppRuntime on a temporary data directory and records what it hands to its features.
// Connector messages go in through the supervision's sender, the engine loop handles them, and
// this feature notes the resulting throws and alerts. settle() must come between the last send and
// the first check, because the loop works on its own. The second test needs no loop and calls the
// event classifiers directly.
struct Recorded : Feature {
    // Guards both vectors. The engine's callbacks and the test body may run on different threads,
    // so the test takes this lock before it reads them.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<std::string>>> throws;  // external id, amount
    std::vector<std::pair<std::string, std::string>> alerts;                 // kind, external id
    void paid_event_arrived(AppRuntime&, const MoneyEvent& event, const std::optional<std::string>& amount) override {
        std::lock_guard lock(mutex);
        throws.emplace_back(event.external_id, amount);
    }
    void untimed_event_arrived(AppRuntime&, std::string_view kind, const MoneyEvent& event) override {
        std::lock_guard lock(mutex);
        // The kind is copied into a string because a string_view does not own its text and may not
        // outlast the call.
        alerts.emplace_back(std::string(kind), event.external_id);
    }
};

// The image is the bow for each gift, whatever the text says, so a Rose that gets no amount shows
// that the text decides the value. The item has no timestamp of its own, so the current time is
// passed in.
std::optional<MoneyEvent> jewel(const std::string& id, const std::string& text) {
    const Json item = {{"giftMessageViewModel",
                        {{"id", id},
                         {"authorName", {{"content", "Mina"}}},
                         {"text", {{"content", text}}},
                         {"giftImage",
                          {{"sources", Json::array({Json{{"url", "https://www.gstatic.com/youtube/img/pdg/gift/assets/bow.png"}}})}}}}}};
    return korvanel::connectors::youtube_web::jewels::parse_gift(item, time::now_utc_precise());
}

// gtest creates a new fixture object for each test, so no store, recorder or runtime carries over
// from one test to the next.
class WebEngine : public ::testing::Test {
protected:
    void SetUp() override {
        korvanel::connectors::youtube_web::register_youtube_web_readers();
        std::random_device rd;
        // The random suffix keeps test processes that run at the same time out of each other's
        // directories.
        root_ = std::filesystem::temp_directory_path() / ("korvanel-web-engine-" + std::to_string(rd()));
        config_.root = config_.writable_root = root_;
        config_.data_root = root_ / "data";
        config_.sqlite_path = root_ / "data" / "korvanel.sqlite";
        config_.token_encryption_key_file = root_ / "data" / "settings.key";
        config_.fx_rates = {{"USD", "25000"}};
        // Must come before build(): SQLite creates a missing database file but not the directory
        // it belongs in.
        std::filesystem::create_directories(config_.data_root);
        auto built = build(config_, io_);
        ASSERT_TRUE(built.ok()) << built.error().full_text();
        rt_ = *built;
        // Added before a test can send its first message, so no callback is missed. The runtime
        // shares ownership, and the fixture keeps its own pointer to read the results.
        rt_->features->add(recorded_);
        sup_ = connectors::supervision_of(*rt_);
        ASSERT_TRUE(sup_);
    }
    // The supervision and the runtime are let go before the directory is deleted, as some
    // platforms refuse to remove files that are still open. The error_code overload keeps a failed
    // clean-up from throwing. This also runs when SetUp stops early; resetting an empty pointer
    // does nothing.
    void TearDown() override {
        sup_.reset();
        rt_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Blocks until the channel has taken the message, not until the engine has handled it;
    // settle() covers that. A failed ASSERT here leaves this helper but not the calling test.
    void send(connectors::ConnectorMessage message) {
        ASSERT_TRUE(io_.block_on(sup_->sender().send(std::move(message))));
    }
    void gift(MoneyEvent event) { send(msg::AlertOnlyEvent{"youtube_jewel", std::make_unique<MoneyEvent>(std::move(event))}); }
    // The loop handles one message at a time: once a marker status is stored,
    // everything sent before it is done.
    void settle() {
        // Call this once per test, after the last send: nothing here removes the marker, so a
        // second call could be satisfied by the first one's row. The wait is 1000 rounds of 10 ms,
        // about ten seconds, and a failed query counts as not there yet.
        send(msg::Status{"zypage", "marker", "test", std::nullopt, std::nullopt, 0, false});
        for (int i = 0; i < 1000; ++i) {
            auto n = rt_->store->connection([](store::Db& c) -> Result<std::int64_t> {
                KV_TRY(auto st, c.prepare("SELECT COUNT(*) FROM connector_state WHERE status='marker'"));
                KV_TRY(bool row, st.step());
                return row ? st.column_int64(0) : std::int64_t{0};
            });
            if (n.ok() && *n > 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the loop did not reach the marker";
    }

    std::filesystem::path root_;
    AppConfig config_;
    // Declared before the runtime and the supervision. Members are destroyed in reverse order, so
    // the threads outlive whatever still uses them.
    async::IoRuntime io_{async::IoRuntimeOptions{2, 2}};
    std::shared_ptr<AppRuntime> rt_;
    std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
    std::shared_ptr<connectors::ConnectorSupervision> sup_;
};

TEST_F(WebEngine, JewelGiftsThrowAndShowButNeverMoveTheTimer) {
    // The spaces around the text are deliberate: it must still be read as a Bow and get its
    // amount. The Rose has no known amount, yet it throws and alerts all the same.
    gift(*jewel("bow-1", "  sent Bow "));
    gift(*jewel("rose-1", "sent Rose"));
    auto foreign = *jewel("edited-1", "sent Bow");
    foreign.raw["youtubeWeb"]["recovered"] = true;  // a copy the reader no longer takes as its own
    gift(std::move(foreign));
    settle();
    std::lock_guard lock(recorded_->mutex);
    // Two, not three: the edited copy caused neither a throw nor an alert. The size is asserted
    // first because the next lines index the vector.
    ASSERT_EQ(recorded_->throws.size(), 2u);
    EXPECT_EQ(recorded_->throws[0], (std::pair<std::string, std::optional<std::string>>{"bow-1", "5000"}));
    EXPECT_EQ(recorded_->throws[1], (std::pair<std::string, std::optional<std::string>>{"rose-1", std::nullopt}));
    EXPECT_EQ(recorded_->alerts, (std::vector<std::pair<std::string, std::string>>{{"super_sticker", "bow-1"},
                                                                                   {"super_sticker", "rose-1"}}));
    // Both fallbacks are -1, so a failed query or a missing row can't pass for an empty donations
    // table.
    auto donations = rt_->store->connection([](store::Db& c) -> Result<std::int64_t> {
        KV_TRY(auto st, c.prepare("SELECT COUNT(*) FROM donations"));
        KV_TRY(bool row, st.step());
        return row ? st.column_int64(0) : std::int64_t{-1};
    });
    EXPECT_EQ(donations.value_or(-1), 0);
}

TEST_F(WebEngine, StoredWebEventsKeepTheirKindAndRecoveredMark) {
    const Json milestone = {{"liveChatMembershipItemRenderer",
                             {{"id", "ms-1"},
                              {"timestampUsec", "1700000000000000"},
                              {"authorExternalChannelId", "UCviewer0000000000000001"},
                              {"headerPrimaryText", {{"simpleText", "Member for 2 years"}}}}}};
    const auto event = korvanel::connectors::youtube_web::milestone_event(milestone);
    ASSERT_TRUE(event);
    EXPECT_EQ(events::event_kind_name(*event), "membership_milestone");
    // Surrounding space is tolerated but the word has to match in full, so "Bows" is not a Bow.
    EXPECT_TRUE(is_youtube_web_bow_gift(*jewel("b", " sent Bow")));
    EXPECT_FALSE(is_youtube_web_bow_gift(*jewel("b", "sent Bows")));
    // This copy is first checked without the mark and again at the end with it, so the flag is the
    // one difference between the two answers.
    auto recovered = *event;
    EXPECT_FALSE(is_recovered_youtube_web_event(recovered));
    // A web gift purchase is valued by the configured web gift price: the
    // engine's check rebuilds it from its kept copy.
    const Json gift = {{"liveChatSponsorshipsGiftPurchaseAnnouncementRenderer",
                        {{"id", "gp-1"},
                         {"timestampUsec", "1700000000123456"},
                         {"authorExternalChannelId", "UCviewer0000000000000002"},
                         {"header", {{"liveChatSponsorshipsHeaderRenderer",
                                      {{"primaryText", {{"runs", Json::array({Json{{"text", "Sent 5 Mina gift memberships"}}})}}}}}}}}}};
    auto purchase = korvanel::connectors::youtube_web::build_money_event(gift);
    ASSERT_TRUE(purchase);
    // The gift item does not name the channel it was sent on, so the test adds it to the kept copy
    // before asking the engine's check.
    purchase->raw["youtubeWeb"]["channelId"] = "UCabcdefghijklmnopqrstuv";
    EXPECT_TRUE(is_youtube_web_gift_purchase(*purchase));
    // The kept copy still says "Sent 5", so a quantity of 6 no longer matches the event rebuilt
    // from it, and the check turns it down.
    purchase->quantity = 6;
    EXPECT_FALSE(is_youtube_web_gift_purchase(*purchase));
    recovered.raw["youtubeWeb"]["recovered"] = true;
    EXPECT_TRUE(is_recovered_youtube_web_event(recovered));
}

}  // namespace
}  // namespace korvanel::runtime
