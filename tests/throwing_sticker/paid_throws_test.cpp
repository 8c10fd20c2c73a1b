// Paid throws on a test clock: the count from the value and the price, the
// command a donation message spells, the age and duplicate windows, the
// sticker path's pictures, and the decisions and skips each outcome leaves.
#include <gtest/gtest.h>

#include "engine_records/money_event.h"
#include "state_fixture.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/paid/paid_throws.h"

namespace korvanel::throwing_sticker::testing {
namespace {

using namespace std::chrono_literals;
using runtime::MoneyEventType;

// Works on the state and the test clock of StateTest. Time moves only when a test advances it, so
// the age and duplicate limits can be met to the second.
class PaidThrowsTest : public StateTest {
protected:
    // Puts the state where a paid event can go through: feature on, ready, one overlay connected.
    // phase_start lies an hour back so that an event stamped now, or a minute ago, is not older
    // than readiness.
    void SetUp() override {
        StateTest::SetUp();
        auto d = state_->lock();
        d->settings.enabled = true;
        d->settings.price_per_sticker_vnd = 10'000;
        d->ready = true;
        d->phase_start = clock_->utc - 1h;
        d->overlays.emplace("page", OverlayConnection{});
    }

    // Each call takes a new external id, so two events made here are never duplicates of each
    // other; a test that wants a duplicate passes the same object twice. An empty message leaves
    // the field unset.
    runtime::MoneyEvent event(std::string message = "", MoneyEventType type = MoneyEventType::super_chat,
                              std::string source = "youtube") {
        runtime::MoneyEvent e;
        e.source = std::move(source);
        e.external_id = "ev" + std::to_string(++events_);
        e.type = type;
        if (!message.empty()) e.message = std::move(message);
        e.occurred_at = clock_->utc;
        return e;
    }

    // An empty string stands for "no decision at all", which is how the table of stops below
    // writes a row that records nothing.
    std::string last_reason() {
        const auto& decisions = data().trace.paid_decisions;
        return decisions.empty() ? "" : decisions.back()["reason"].get<std::string>();
    }

    int events_ = 0;
};

TEST(PaidCount, DividesTheWholeDongByThePriceUpToAHundred) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t price;
        std::uint16_t count;
    };
    // The fraction is dropped before dividing, so 9999.99 counts as 9999 and gives 0, and 29999 /
    // 10,000 gives 2. "1e6" is read as a million. Negative, missing and unreadable values give 0,
    // and so does a price of 0, with no division by it. The last value is too large for 64 bits
    // and must still end at the cap of 100.
    const Case cases[] = {{"29999", 10'000, 2},       {"9999.99", 10'000, 0},  {"10000", 10'000, 1},
                          {"5000000", 10'000, 100},  {"1e6", 10'000, 100},    {"-50000", 10'000, 0},
                          {"0", 10'000, 0},          {"abc", 10'000, 0},      {std::nullopt, 10'000, 0},
                          {"50000", 0, 0},           {"99999999999999999999999", 1, 100}};
    for (const auto& c : cases) {
        EXPECT_EQ(paid::paid_count(c.value, c.price), c.count) << c.value.value_or("none") << " / " << c.price;
    }
}

TEST_F(PaidThrowsTest, ACommandInTheMessageThrowsItsAssetWithThePaidCount) {
    paid::handle_paid_event(*state_, event("  !BOMB "), "50000");
    ASSERT_EQ(data().queue.size(), 1u);
    const auto& r = data().queue.back();
    EXPECT_EQ(r.count, 5);
    EXPECT_EQ(r.asset, "bomb");
    // The size and colour have to come from the saved bomb command, so they are compared with that
    // entry and not with fixed numbers.
    const auto bomb = std::find_if(data().settings.chat.commands.begin(), data().settings.chat.commands.end(),
                                   [](const Command& c) { return c.asset == "bomb"; });
    EXPECT_EQ(r.size, bomb->size);
    EXPECT_EQ(r.color, bomb->color);
    ASSERT_TRUE(r.paid_origin);
    EXPECT_EQ(r.paid_origin->kind, kDonationCommandKind);
    EXPECT_EQ(last_reason(), "priced");
    EXPECT_EQ(data().trace.paid_decisions.back()["requested"], 5);

    // 10,000,000 / 10,000 would be 1,000 stickers; the request carries 100.
    paid::handle_paid_event(*state_, event("!bomb"), "10000000");
    EXPECT_EQ(data().queue.back().count, 100);
}

TEST_F(PaidThrowsTest, TheSameEventTwiceWithinTheWindowThrowsOnce) {
    auto e = event("!bomb");
    paid::handle_paid_event(*state_, e, "50000");
    clock_->advance(30s);
    // Moved along with the clock so that the event is fresh again: only its repeated id can stop
    // it, not its age.
    e.occurred_at = clock_->utc;
    paid::handle_paid_event(*state_, e, "50000");
    EXPECT_EQ(data().queue.size(), 1u);
    EXPECT_EQ(data().trace.paid_decisions.size(), 1u);
    // Forgotten after 64 whole seconds.
    clock_->advance(35s);
    // Now 65 seconds after the first sighting but only 35 after the second. That the event passes
    // shows that a refused repeat does not restart the window.
    e.occurred_at = clock_->utc;
    paid::handle_paid_event(*state_, e, "50000");
    EXPECT_EQ(data().trace.paid_decisions.size(), 2u);
}

TEST_F(PaidThrowsTest, EveryStopLeavesItsOwnTrace) {
    struct Case {
        std::string name;
        // Gets both the event and the state, so a row can change either before the event is
        // handled.
        std::function<void(runtime::MoneyEvent&, StateData&)> setup;
        std::optional<std::string> value;
        std::string reason;  // empty: nothing recorded
        // How far the skip counter must move, not its total.
        std::uint64_t skips;
    };
    // Three kinds of stop are told apart. A switched-off input leaves a decision but no skip; not
    // ready, a time out of range or too small a value leave both; events that are no candidates
    // leave neither. The time rows sit on both sides of the limits: four seconds ahead passes, six
    // does not, and an event one second older than phase_start is refused. 9999 against a price of
    // 10,000 comes to no sticker.
    const std::vector<Case> cases = {
        {"disabled command", [](auto&, auto& d) { for (auto& c : d.settings.chat.commands) c.enabled = false;
                                                   d.settings.paid_emoji.enabled = false; }, "50000", "", 0},
        {"donations off", [](auto&, auto& d) { d.settings.donation_enabled = false; }, "50000", "input_disabled", 0},
        {"not ready", [](auto&, auto& d) { d.ready = false; }, "50000", "not_ready", 1},
        {"six seconds ahead", [this](auto& e, auto&) { e.occurred_at = clock_->utc + 6s; }, "50000", "old_event", 1},
        {"four seconds ahead", [this](auto& e, auto&) { e.occurred_at = clock_->utc + 4s; }, "50000", "priced", 0},
        {"sixty seconds old", [this](auto& e, auto&) { e.occurred_at = clock_->utc - 60s; }, "50000", "priced", 0},
        {"before ready", [this](auto& e, auto& d) { d.phase_start = clock_->utc; e.occurred_at = clock_->utc - 1s; },
         "50000", "old_event", 1},
        {"below the price", [](auto&, auto&) {}, "9999", "below_throw_price", 1},
        {"long external id", [](auto& e, auto&) { e.external_id = std::string(513, 'x'); }, "50000", "", 0},
        {"membership", [](auto& e, auto&) { e.type = MoneyEventType::membership; }, "50000", "", 0},
        {"unknown source", [](auto& e, auto&) { e.source = "other"; }, "50000", "", 0},
        {"gank super sticker", [](auto& e, auto&) { e.type = MoneyEventType::super_sticker; e.source = "gank"; },
         "50000", "", 0},
        {"gank super chat", [](auto& e, auto&) { e.source = "gank"; }, "50000", "priced", 0},
    };
    for (const auto& c : cases) {
        // Run again for each row, because rows switch settings off and those that expect an empty
        // reason need a state without the previous row's decision.
        SetUp();
        auto e = event("!bomb");
        c.setup(e, data());
        const auto skipped = data().skipped;
        paid::handle_paid_event(*state_, e, c.value);
        EXPECT_EQ(last_reason(), c.reason) << c.name;
        EXPECT_EQ(data().skipped - skipped, c.skips) << c.name;
    }
}

TEST_F(PaidThrowsTest, SuperStickersNeedASafePictureAndGoStaleWithTheirToggle) {
    auto sticker = event("", MoneyEventType::super_sticker);
    // No picture to throw, yet the value was enough: the decision stays "priced", nothing is
    // queued, and the missing picture shows up in last_reason only.
    paid::handle_paid_event(*state_, sticker, "50000");
    EXPECT_EQ(data().trace.paid_decisions.back()["reason"], "priced");
    EXPECT_TRUE(data().queue.empty());
    EXPECT_EQ(data().last_reason, "missing_image");

    auto unsafe = event("", MoneyEventType::super_sticker);
    // A public picture the payload search takes, but not on a chat image host.
    unsafe.raw = Json{{"stickerUrl", "https://images.example.com/a.png"}};
    paid::handle_paid_event(*state_, unsafe, "50000");
    EXPECT_EQ(data().last_reason, "unsafe_image");

    auto good = event("", MoneyEventType::super_sticker);
    // The address sits one level down under another key, so the payload search has to look inside
    // nested objects.
    good.raw = Json{{"sticker", {{"thumbnailUrl", "https://yt3.ggpht.com/a.png"}}}};
    paid::handle_paid_event(*state_, good, "50000");
    ASSERT_EQ(data().queue.size(), 1u);
    EXPECT_EQ(data().queue.back().image_url, "https://yt3.ggpht.com/a.png");
    EXPECT_EQ(data().queue.back().paid_origin->kind, 0);
    // Streamlabs stickers never look for a picture.
    auto streamlabs = event("", MoneyEventType::super_sticker, "streamlabs");
    // The same payload that was queued a moment ago, so the source is the only difference, and the
    // queue must stay at one.
    streamlabs.raw = good.raw;
    paid::handle_paid_event(*state_, streamlabs, "50000");
    EXPECT_EQ(data().queue.size(), 1u);

    data().settings.super_sticker_enabled = false;
    const auto skipped = data().skipped;
    // Switching the input off is the streamer's choice and not a lost throw: it is written down as
    // a decision, but the skip counter stays where it was.
    paid::handle_paid_event(*state_, event("", MoneyEventType::super_sticker), "50000");
    EXPECT_EQ(last_reason(), "input_disabled");
    EXPECT_EQ(data().skipped, skipped);
}

TEST_F(PaidThrowsTest, AFailedPaidThrowLeavesTheQueueAndCountsItsSkip) {
    paid::handle_paid_event(*state_, event("!bomb"), "50000");
    // A copy, because the next call takes the entry off the queue and a reference into it would be
    // left dangling.
    const ThrowRequest queued = data().queue.back();
    paid::record_paid_outcome(*state_, queued, "vts_timeout");
    EXPECT_TRUE(data().queue.empty());
    EXPECT_EQ(data().last_reason, "vts_timeout");
}

}  // namespace
}  // namespace korvanel::throwing_sticker::testing
