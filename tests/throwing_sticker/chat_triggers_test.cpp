// Chat commands, chat emoji throws and paid emoji throws on a test clock:
// the time window, the recent ids, the three cooldowns and the audience, the
// chat source's bookkeeping, the sample command, and the pairing of messages
// with emoji images that came with them or later from the live-chat feed.
#include <functional>

#include <gtest/gtest.h>

#include "connectors/youtube_web/chat.h"
#include "connectors/youtube_web/items.h"
#include "engine_records/money_event.h"
#include "state_fixture.h"
#include "throwing_sticker/chat/chat_commands.h"
#include "throwing_sticker/emoji/chat_emoji.h"
#include "throwing_sticker/paid/paid_emoji.h"
#include "throwing_sticker/paid/paid_throws.h"
#include "throwing_sticker/provider_chat_entry.h"

namespace korvanel::throwing_sticker::testing {
namespace {

using namespace std::chrono_literals;
using korvanel::chat::EmojiImage;
using korvanel::chat::ProviderChatMessage;

// The channel id has to be well formed, because set_youtube_emoji_channel gives no feed target for
// a bad one. "UCshort", used further down, starts with "UC" too and is still refused, so the
// prefix alone is not enough.
constexpr std::string_view kVideo = "abcdefghijk";
constexpr std::string_view kChannel = "UCaaaaaaaaaaaaaaaaaaaaaa";
// The last field tells a channel's own emoji (true) from a standard one (false), and the member
// and standard rules sort images by it. kStandard's address holds 1f600, the code point of the
// emoji that later tests write as the UTF-8 bytes F0 9F 98 80, so text and image lead to the same
// address.
const EmojiImage kCustom{"onecomme:aa", "https://yt3.ggpht.com/custom-a.png", true};
const EmojiImage kCustomB{"onecomme:bb", "https://yt3.ggpht.com/custom-b.png", true};
const EmojiImage kStandard{"https://fonts.gstatic.com/s/e/notoemoji/15.1/1f600/72.png",
                           "https://fonts.gstatic.com/s/e/notoemoji/15.1/1f600/72.png", false};

// Base for the tests here: a state that is ready to throw, with a live chat source and a connected
// overlay page. A test takes away the one thing it is about. Time moves only when a test advances
// clock_.
class ChatTriggersTest : public StateTest {
protected:
    // Tests call this again in mid-body to get a fresh state, and the counts they expect
    // afterwards start from zero. References and pointers taken from data() before such a call
    // must not be used after it.
    void SetUp() override {
        StateTest::SetUp();
        {
            // The inner block ends the lock's life before set_chat_provider_state is handed the
            // same state.
            auto d = state_->lock();
            d->settings.enabled = true;
            d->settings.chat.enabled = true;
            d->settings.price_per_sticker_vnd = 10'000;
            d->ready = true;
            d->phase_start = clock_->utc - 1h;
            // The page must be both connected and active. Without an active one a mesh command
            // such as "!pipe" is refused with "obs_waiting".
            d->overlays.emplace("page", OverlayConnection{});
            d->active_overlay = "page";
        }
        // The source goes live at the same clock instant at which many tests stamp their first
        // message. Those messages are accepted, so a message sent exactly at the change counts as
        // sent after it.
        chat::set_chat_provider_state(*state_, "onecomme", "live", "");
    }

    // Builds a new message stamped with the current test time, so advancing the clock afterwards
    // makes it older. Each call gives another id; to send a duplicate, a test passes the same
    // object twice. Member and moderator flags keep their defaults unless the test sets them.
    ProviderChatMessage message(std::string command, std::string author = "viewer") {
        ProviderChatMessage m;
        m.id = "m" + std::to_string(++messages_);
        m.author_id = std::move(author);
        m.command = std::move(command);
        m.sent_at = clock_->utc;
        return m;
    }

    // Finds a command by its exact text and returns a pointer into the live settings, so writing
    // through it changes what the next message meets. It is null for an unknown text and goes
    // stale with the next SetUp.
    Command* command(std::string_view text) {
        auto& commands = data().settings.chat.commands;
        auto it = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.command == text; });
        return it == commands.end() ? nullptr : &*it;
    }

    // A message that is dropped silently raises neither count. Tests therefore check accepted() +
    // rejected() to tell "never considered" (0) from "refused" (1).
    std::uint64_t accepted() { return data().chat_accepted; }
    std::uint64_t rejected() { return data().chat_rejected; }

    // A starting point for the emoji tests, which then change single flags. With members_only on,
    // a message has to have its member flag set before its images can fly.
    void enable_emoji() {
        auto& e = data().settings.chat.emoji;
        e.enabled = true;
        e.first_only = false;
        e.members_only = true;
        e.include_standard = true;
    }

    // SetUp does not reset this, so ids stay different across the repeated setups inside one test.
    int messages_ = 0;
};

TEST_F(ChatTriggersTest, AMessageOutsideTheWindowOrBeforeAChangeIsDroppedWithoutACount) {
    struct Case {
        std::string name;
        std::chrono::nanoseconds sent_offset;  // against now
        bool queued;
    };
    // Both ends of the window belong to it: 20 s back and 5 s ahead are taken, and one nanosecond
    // beyond either end is dropped. The offsets are in nanoseconds so that rounding to seconds or
    // milliseconds in the check would show up.
    const Case cases[] = {
        {"exactly twenty seconds old", -20s, true},
        {"a nanosecond older", -20s - 1ns, false},
        {"five seconds ahead", 5s, true},
        {"a nanosecond further", 5s + 1ns, false},
    };
    for (const auto& c : cases) {
        // A fresh state per case keeps the counts, the remembered ids and the cooldowns of one
        // case out of the next.
        SetUp();
        clock_->advance(1min);
        auto m = message("!bomb");
        m.sent_at = clock_->utc + c.sent_offset;
        // Sent after the chat became available, so only the age decides.
        data().chat_changed_at = m.sent_at - 1s;
        chat::handle_chat_message(*state_, m);
        EXPECT_EQ(data().queue.size(), c.queued ? 1u : 0u) << c.name;
        EXPECT_EQ(accepted() + rejected(), c.queued ? 1u : 0u) << c.name;
    }

    // Sent before the source last changed.
    SetUp();
    // Built before the clock moves, so it is one second older than the change that follows. That
    // is well inside the twenty seconds, which leaves the change of source as the reason for the
    // drop.
    auto old = message("!bomb");
    clock_->advance(1s);
    chat::set_chat_provider_state(*state_, "youtube", "live", "");
    chat::handle_chat_message(*state_, old);
    EXPECT_TRUE(data().queue.empty());
    EXPECT_EQ(accepted() + rejected(), 0u);
}

TEST_F(ChatTriggersTest, CooldownsAndTheAudienceRefuseAndCount) {
    // The wait is the time since the previous step, not since the start of the case.
    struct Step {
        std::chrono::milliseconds wait;
        std::string command;
        std::string author;
        bool member;
        bool accepted;
    };
    struct Case {
        std::string name;
        std::uint64_t global, user, command_cooldown;
        std::vector<Step> steps;
    };
    // Global case: accepted at 0 s, refused at 4.9 s, accepted at 5.0 s. The end of a cooldown is
    // already free, and a refusal does not start it anew. Per author: "a" throws at 0 s, is
    // refused at 2 s and passes at 10 s, only 8 s after that refusal, while "b" is not held up at
    // 1 s. Per command: "!bomb" is refused at 2 s, "!pipe" passes at 4 s and "!bomb" passes again
    // at 5 s.
    const std::vector<Case> cases = {
        {"global", 5, 0, 0, {{0ms, "!bomb", "a", false, true}, {4900ms, "!pipe", "b", false, false},
                             {100ms, "!pipe", "b", false, true}}},
        {"per author", 0, 10, 0, {{0ms, "!bomb", "a", false, true}, {1s, "!bomb", "b", false, true},
                                  {1s, "!pipe", "a", false, false}, {8s, "!pipe", "a", false, true}}},
        {"per command", 0, 0, 3, {{0ms, "!bomb", "a", false, true}, {2s, "!bomb", "b", false, false},
                                  {2s, "!pipe", "b", false, true}, {1s, "!bomb", "c", false, true}}},
        {"zero never blocks", 0, 0, 0, {{0ms, "!bomb", "a", false, true}, {0ms, "!bomb", "a", false, true}}},
    };
    for (const auto& c : cases) {
        SetUp();
        auto& chat = data().settings.chat;
        chat.global_cooldown_seconds = c.global;
        chat.user_cooldown_seconds = c.user;
        for (auto& command : chat.commands) command.cooldown_seconds = c.command_cooldown;
        // Running totals, compared after every step, so a message counted twice or under the wrong
        // heading fails at its own step rather than at the end.
        std::uint64_t want_accepted = 0, want_rejected = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            clock_->advance(step.wait);
            auto m = message(step.command, step.author);
            m.member = step.member;
            chat::handle_chat_message(*state_, m);
            (step.accepted ? want_accepted : want_rejected) += 1;
            EXPECT_EQ(accepted(), want_accepted) << c.name << " step " << i;
            EXPECT_EQ(rejected(), want_rejected) << c.name << " step " << i;
        }
        // Authors are recorded only while a per-author cooldown is set; with zero the map has to
        // stay empty instead of collecting an entry for each viewer.
        EXPECT_EQ(data().author_cooldowns.empty(), c.user == 0) << c.name;
    }

    // A members command refuses a non-member, after the cooldowns passed,
    // and takes a member; no skip reason is left.
    SetUp();
    command("!bomb")->audience = CommandAudience::members;
    chat::handle_chat_message(*state_, message("!bomb"));
    EXPECT_EQ(rejected(), 1u);
    // An audience refusal raises the count but leaves last_reason empty, unlike the refusals for a
    // missing overlay or asset, which name their reason.
    EXPECT_EQ(data().last_reason, "");
    auto member = message("!bomb");
    member.member = true;
    // The clock stands still from here to the moderator's message and the author stays the same,
    // so these steps also rely on the default global and per-author cooldowns not blocking.
    chat::handle_chat_message(*state_, member);
    EXPECT_EQ(accepted(), 1u);
    command("!pipe")->audience = CommandAudience::moderators;
    auto moderator = message("!pipe");
    moderator.moderator = true;
    chat::handle_chat_message(*state_, moderator);
    EXPECT_EQ(accepted(), 2u);
}

TEST_F(ChatTriggersTest, AnIdIsTakenOnceAndOnlyEnabledCommandsMatch) {
    data().settings.chat.global_cooldown_seconds = 30;
    auto m = message("!bomb");
    chat::handle_chat_message(*state_, m);
    // The id is remembered even though the message is refused. If only accepted ids were kept,
    // sending the same object again would raise the rejected count to 2.
    auto again = message("!bomb");
    chat::handle_chat_message(*state_, again);  // refused by the cooldown
    EXPECT_EQ(rejected(), 1u);
    chat::handle_chat_message(*state_, again);  // same id: silent
    EXPECT_EQ(rejected(), 1u);

    SetUp();
    // Switched off, the command counts as no match: like an empty or unknown text it is passed
    // over silently and does not show up as a refusal.
    command("!bomb")->enabled = false;
    chat::handle_chat_message(*state_, message("!bomb"));
    chat::handle_chat_message(*state_, message(""));
    chat::handle_chat_message(*state_, message("!nothing"));
    EXPECT_EQ(accepted() + rejected(), 0u);
    // The dashboard's try still throws the disabled command, matched exactly.
    EXPECT_TRUE(chat::sample_command(*state_, "!bomb").ok());
    EXPECT_EQ(data().queue.size(), 1u);
    // A sample throw carries no chat mark, which is what lets it stay in the queue when the chat
    // source changes.
    EXPECT_FALSE(data().queue.back().chat_mark);
    // Neither letter case nor a trailing space is forgiven for a sample, so "!Bomb" and "!bomb "
    // are both unknown.
    EXPECT_EQ(chat::sample_command(*state_, "!Bomb").error().message(), chat::kUnknownCommand);
    EXPECT_EQ(chat::sample_command(*state_, "!bomb ").error().message(), chat::kUnknownCommand);
}

TEST_F(ChatTriggersTest, TheQueuedThrowCarriesTheCommandAndItsRefusalsAreCounted) {
    chat::handle_chat_message(*state_, message("!bomb"));
    ASSERT_EQ(data().queue.size(), 1u);
    // This reference points into the queue and is read only before further messages are handled.
    const auto& r = data().queue.back();
    const Command* bomb = command("!bomb");
    EXPECT_EQ(r.asset, "bomb");
    EXPECT_EQ(r.count, bomb->count);
    EXPECT_EQ(r.size, bomb->size);
    EXPECT_EQ(r.color, bomb->color);
    // The mark holds the chat generation at the time of queueing. Once the generation has moved
    // on, the throw is recognised as belonging to an earlier chat connection.
    EXPECT_EQ(r.chat_mark, data().chat_generation);
    EXPECT_EQ(data().trace.other.back()["kind"], "chat_command");

    // A mesh without an overlay page and outside Warudo.
    data().active_overlay.reset();
    chat::handle_chat_message(*state_, message("!pipe"));
    EXPECT_EQ(rejected(), 1u);
    EXPECT_EQ(data().last_reason, "obs_waiting");
    // The sample gives the same reason back as an error but does not touch the chat counts: the
    // next refused message brings the rejected count to 2, not 3.
    EXPECT_EQ(chat::sample_command(*state_, "!pipe").error().message(), "obs_waiting");

    // A command whose library asset is gone.
    command("!pipe")->asset = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The overlay is still missing here, yet the deleted asset is the reason reported, so the
    // asset is looked up before the overlay is checked.
    chat::handle_chat_message(*state_, message("!pipe"));
    EXPECT_EQ(rejected(), 2u);
    EXPECT_EQ(data().last_reason, "Vật đã bị xóa. Hãy chọn lại vật cho lệnh.");
}

TEST_F(ChatTriggersTest, TheProviderStateMovesTheGenerationAndClearsQueuedChatThrows) {
    // Taken as the base because the setup's own call may already have moved the generation; the
    // checks below compare against it instead of a fixed number.
    const auto generation = data().chat_generation;
    chat::handle_chat_message(*state_, message("!bomb"));
    EXPECT_TRUE(chat::sample_command(*state_, "!bomb").ok());
    ASSERT_EQ(data().queue.size(), 2u);

    // Source and status are the same as before and only the reason text differs. The text is
    // stored, but the generation must stay, or a mere status message would void the throws already
    // queued.
    chat::set_chat_provider_state(*state_, "onecomme", "live", "again");
    EXPECT_EQ(data().chat_generation, generation);
    EXPECT_EQ(data().chat_connection.reason, "again");

    chat::set_chat_provider_state(*state_, "onecomme", "waiting", "");
    EXPECT_FALSE(data().chat_available);
    EXPECT_EQ(data().chat_generation, generation + 1);
    ASSERT_EQ(data().queue.size(), 1u);  // the sample throw stays
    EXPECT_FALSE(data().queue.back().chat_mark);
    // While the source is waiting the message is not taken: the accepted count stays at the 1 from
    // the first message.
    chat::handle_chat_message(*state_, message("!bomb"));
    EXPECT_EQ(accepted(), 1u);

    chat::set_chat_provider_state(*state_, "youtube", "live", "");
    EXPECT_EQ(data().chat_generation, generation + 3);  // available again, then the source
}

TEST_F(ChatTriggersTest, ImagesThatCameWithTheMessageThrowByTheEmojiRules) {
    struct Case {
        std::string name;
        bool member, members_only, include_standard, first_only;
        std::vector<std::string> urls;
    };
    // Two rules meet here. A channel emoji needs a member even when members_only is off, which is
    // why the last case keeps only the standard one. first_only cuts the list after the filtering,
    // and the surviving images keep the order of the message.
    const std::vector<Case> cases = {
        {"member, all", true, true, true, false, {kCustom.url, kStandard.url, kCustomB.url}},
        {"member, first only", true, true, true, true, {kCustom.url}},
        {"member, no standard", true, true, false, false, {kCustom.url, kCustomB.url}},
        {"non-member, members only", false, true, true, false, {}},
        {"non-member, standard for all", false, false, true, false, {kStandard.url}},
    };
    for (const auto& c : cases) {
        SetUp();
        enable_emoji();
        auto& e = data().settings.chat.emoji;
        e.members_only = c.members_only;
        e.include_standard = c.include_standard;
        e.first_only = c.first_only;
        auto m = message("");
        m.member = c.member;
        // Passing a list says that the images are already known, so the throw is decided at once.
        // Passing nullopt, as the Data API test does, says they are still to come.
        provider_chat::handle_provider_chat(*state_, m, std::vector<EmojiImage>{kCustom, kStandard, kCustomB});
        if (c.urls.empty()) {
            EXPECT_TRUE(data().queue.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(data().queue.size(), 1u) << c.name;
        const auto& r = data().queue.back();
        EXPECT_EQ(*r.image_list, c.urls) << c.name;
        // The count follows the number of images that passed the rules, here 3, 1, 2 and 1.
        EXPECT_EQ(r.count, c.urls.size()) << c.name;
        EXPECT_EQ(r.color, "#ffffff") << c.name;
        EXPECT_EQ(data().emoji_accepted, 1u) << c.name;
        EXPECT_EQ(data().trace.other.back()["kind"], "chat_emoji") << c.name;
    }

    // The shared cooldown: an emoji message 3 s after a chat command.
    SetUp();
    enable_emoji();
    data().settings.chat.global_cooldown_seconds = 5;
    chat::handle_chat_message(*state_, message("!bomb"));
    clock_->advance(3s);
    auto m = message("");
    m.member = true;
    // Three seconds into a cooldown of five started by the command, so the emoji message is
    // refused and the queue keeps just the command's throw.
    provider_chat::handle_provider_chat(*state_, m, std::vector<EmojiImage>{kCustom});
    EXPECT_EQ(data().queue.size(), 1u);
    EXPECT_EQ(data().emoji_accepted, 0u);
    // The same author in the same millisecond again is already seen.
    clock_->advance(3s);
    // By now six seconds have passed since the command, so the cooldown of five no longer blocks,
    // and the new id is not a repeat. What stops this copy is the key of author and send time,
    // which was noted although the first message was refused.
    auto twin = m;
    twin.id = "other";
    twin.sent_at = m.sent_at;
    provider_chat::handle_provider_chat(*state_, twin, std::vector<EmojiImage>{kCustom});
    EXPECT_EQ(data().emoji_accepted, 0u);
}

TEST_F(ChatTriggersTest, DataApiChatWaitsForTheFeedsImages) {
    enable_emoji();
    emoji::set_youtube_emoji_channel(*state_, kVideo, kChannel);
    // The target stands for the current channel together with an epoch, and deliveries have to
    // present it. It is copied here because the test also needs an outdated variant.
    auto target = emoji::feed_target(*state_);
    ASSERT_TRUE(target);

    auto m = message("", "UCbbbbbbbbbbbbbbbbbbbbbb");
    m.member = true;
    // With no images known the message is parked in pending_chat, and wake_deadline is set so that
    // waiting has an end even if the feed never answers.
    provider_chat::handle_provider_chat(*state_, m, std::nullopt);
    EXPECT_EQ(data().chat_input.pending_chat.size(), 1u);
    EXPECT_TRUE(data().chat_input.wake_deadline);

    // A delivery for an old epoch is ignored; the right one throws.
    auto stale = *target;
    stale.epoch += 1;
    emoji::deliver_feed_messages(*state_, stale, {EmojiDetails{"f1", m.author_id, {kCustom}, m.sent_at, false}}, false);
    EXPECT_TRUE(data().queue.empty());
    clock_->advance(1s);
    // The feed's message has its own id, "f1", unlike the parked one. The two are paired by author
    // and send time, so both must be passed on unchanged. The last field is false for a chat
    // message and true for the paid one in the Super Chat test.
    emoji::deliver_feed_messages(*state_, *target, {EmojiDetails{"f1", m.author_id, {kCustom}, m.sent_at, false}},
                                 false);
    ASSERT_EQ(data().queue.size(), 1u);
    EXPECT_EQ(*data().queue.back().image_list, std::vector<std::string>{kCustom.url});
    // The delivered image is also kept in the catalogue, which belongs to this channel and is
    // emptied when the channel goes.
    EXPECT_EQ(data().chat_input.catalogue.size(), 1u);
    EXPECT_TRUE(data().chat_input.pending_chat.empty());

    // A channel id that is not a "UC" id clears the target and the catalogue.
    emoji::set_youtube_emoji_channel(*state_, kVideo, "UCshort");
    EXPECT_FALSE(emoji::feed_target(*state_));
    EXPECT_TRUE(data().chat_input.catalogue.empty());
    EXPECT_TRUE(data().queue.empty());  // the chat throw became void
    const auto generation = data().chat_generation;
    // Repeating the same call changes nothing, so the generation must not move; otherwise each
    // repeat would void queued chat throws.
    emoji::set_youtube_emoji_channel(*state_, kVideo, "UCshort");
    EXPECT_EQ(data().chat_generation, generation);
}

// The first key is noted at 0 s and the second at 15 s. Pruning at 30 s removes the first, aged 30
// s, and keeps the second, aged 15 s; pruning at 45 s removes that one as well.
TEST_F(ChatTriggersTest, SeenKeysAreForgottenOldestFirstAfterTwentyNineSeconds) {
    enable_emoji();
    auto first = message("", "viewer-a");
    first.member = true;
    provider_chat::handle_provider_chat(*state_, first, std::vector<EmojiImage>{kCustom});
    clock_->advance(15s);
    auto second = message("", "viewer-b");
    second.member = true;
    provider_chat::handle_provider_chat(*state_, second, std::vector<EmojiImage>{kCustom});
    ASSERT_EQ(data().chat_input.seen.size(), 2u);

    clock_->advance(15s);
    emoji::prune_recent(*state_, data());
    ASSERT_EQ(data().chat_input.seen.size(), 1u);
    EXPECT_EQ(data().chat_input.seen.begin()->first.first, "viewer-b");
    // The order list mirrors the map and must shrink with it. A leftover entry on either side
    // would break the removal of the oldest first.
    EXPECT_EQ(data().chat_input.seen_order.size(), 1u);
    clock_->advance(15s);
    emoji::prune_recent(*state_, data());
    EXPECT_TRUE(data().chat_input.seen.empty());
    EXPECT_TRUE(data().chat_input.seen_order.empty());
}

// Adds paid events in the two forms the paid tests need: one whose comment brings its images along
// as HTML, and one from the Data API that has to wait for the live-chat feed.
class PaidEmojiTest : public ChatTriggersTest {
protected:
    runtime::MoneyEvent onecomme_super_chat(bool member, Json comment) {
        runtime::MoneyEvent e;
        e.source = "youtube";
        e.type = runtime::MoneyEventType::super_chat;
        // The prefix "onecomme:" is nine characters long, so substr(9) below gives the bare id,
        // such as "c1", and the raw data agrees with the event.
        e.external_id = "onecomme:c" + std::to_string(++events_);
        e.occurred_at = clock_->utc;
        e.raw = Json{{"service", "youtube"},
                     {"data", {{"id", e.external_id.substr(9)}, {"giftType", "superchat"}, {"isMember", member},
                               {"comment", std::move(comment)}}}};
        return e;
    }

    // The donor id and occurred_at are what the feed's message is later matched against. An empty
    // text leaves the event's message unset, so there is nothing to fall back on when the wait
    // ends.
    runtime::MoneyEvent api_super_chat(std::string message = "") {
        runtime::MoneyEvent e;
        e.source = "youtube";
        e.type = runtime::MoneyEventType::super_chat;
        e.external_id = "api" + std::to_string(++events_);
        e.occurred_at = clock_->utc;
        e.donor.id = std::string(kChannel);
        if (!message.empty()) e.message = message;
        e.raw = Json{{"id", e.external_id},
                     {"snippet", {{"type", "superChatEvent"}, {"publishedAt", time::format_rfc3339_shortest(clock_->utc)}}},
                     {"authorDetails", {{"isChatSponsor", true}, {"channelId", kChannel}}}};
        return e;
    }

    // Keeps external ids apart within a test, so that no event is taken for a repeat of another.
    int events_ = 0;
};

TEST_F(PaidEmojiTest, AOneCommeSuperChatThrowsItsChannelEmojiAtOnce) {
    data().settings.paid_emoji.first_only = false;
    const std::string html = "<img src=\"https://yt3.ggpht.com/e1.png\" data-custom-emoji=\"true\">"
                             "<img src=\"https://yt3.ggpht.com/e2.png\" data-custom-emoji=\"true\">";
    paid::handle_paid_event(*state_, onecomme_super_chat(true, html), "50000");
    ASSERT_EQ(data().queue.size(), 1u);
    EXPECT_EQ(data().queue.back().image_list->size(), 2u);
    EXPECT_EQ(data().queue.back().paid_origin->kind, paid_emoji::kPaidEmojiKind);
    EXPECT_EQ(data().paid_emoji_accepted, 1u);

    data().settings.paid_emoji.first_only = true;
    paid::handle_paid_event(*state_, onecomme_super_chat(true, html), "50000");
    EXPECT_EQ(data().queue.back().image_list->size(), 1u);
    // A non-member's channel emoji do not fly.
    paid::handle_paid_event(*state_, onecomme_super_chat(false, html), "50000");
    // Two throws from the two member events; the third event adds none.
    EXPECT_EQ(data().queue.size(), 2u);
}

TEST_F(PaidEmojiTest, ADataApiSuperChatWaitsForTheFeedOrGivesUp) {
    emoji::set_youtube_emoji_channel(*state_, kVideo, kChannel);
    const auto target = *emoji::feed_target(*state_);

    // Its message arrives three seconds later with a channel emoji.
    auto e = api_super_chat();
    paid::handle_paid_event(*state_, e, "50000");
    EXPECT_EQ(data().chat_input.pending_paid.size(), 1u);
    EXPECT_TRUE(data().queue.empty());
    clock_->advance(3s);
    // Author and time are those of the parked event, and the flag true marks the feed's message as
    // paid. The delivery comes three seconds later, but the time inside it is that of the event,
    // not of the arrival.
    emoji::deliver_feed_messages(*state_, target, {EmojiDetails{"p1", std::string(kChannel), {kCustom}, e.occurred_at, true}},
                                 false);
    ASSERT_EQ(data().queue.size(), 1u);
    EXPECT_EQ(*data().queue.back().image_list, std::vector<std::string>{kCustom.url});

    // One whose message never comes is given up after eight seconds.
    clock_->advance(1s);
    // Parked at 4 s on the test clock. At 11 s it is seven seconds old and still waits; at 12 s it
    // is exactly eight seconds old and is given up with a reason and without a throw.
    paid::handle_paid_event(*state_, api_super_chat(), "50000");
    clock_->advance(7s);
    paid_emoji::resolve_pending(*state_);
    EXPECT_EQ(data().chat_input.pending_paid.size(), 1u);
    clock_->advance(1s);
    paid_emoji::resolve_pending(*state_);
    EXPECT_TRUE(data().chat_input.pending_paid.empty());
    EXPECT_EQ(data().last_reason, "emoji_details_unavailable");
    EXPECT_EQ(data().queue.size(), 1u);

    // With standard emoji in its text those fly instead.
    data().settings.paid_emoji.include_standard = true;
    // The text holds U+1F600. No feed message arrives, so after the eight seconds the standard
    // emoji is taken from the text and its address is built from the code point.
    paid::handle_paid_event(*state_, api_super_chat("hi \xF0\x9F\x98\x80"), "50000");
    clock_->advance(8s);
    paid_emoji::resolve_pending(*state_);
    ASSERT_EQ(data().queue.size(), 2u);
    EXPECT_EQ(data().queue.back().image_list->front(), kStandard.url);
}

TEST_F(PaidEmojiTest, TwoPaidMessagesInOneMillisecondAndAFullListAreRefused) {
    emoji::set_youtube_emoji_channel(*state_, kVideo, kChannel);
    auto first = api_super_chat();
    auto second = api_super_chat();
    // Same donor and same instant, so a feed message could belong to either event. Instead of
    // guessing, the second arrival removes the first from the list and both are refused.
    paid::handle_paid_event(*state_, first, "50000");
    paid::handle_paid_event(*state_, second, "50000");
    EXPECT_TRUE(data().chat_input.pending_paid.empty());
    EXPECT_EQ(data().last_reason, "emoji_details_unavailable");

    for (int i = 0; i < 33; ++i) {
        // The step of 1 ms gives each event its own time, so they are not refused as twins. All 33
        // arrive within 33 ms, far below eight seconds, so none expires and the limit alone stops
        // the list from growing.
        clock_->advance(1ms);
        paid::handle_paid_event(*state_, api_super_chat(), "50000");
    }
    EXPECT_EQ(data().chat_input.pending_paid.size(), paid_emoji::kPendingLimit);
    EXPECT_EQ(data().last_reason, "queue_full");
}

// Super chats of the YouTube web reader, built by the reader itself from a
// renderer with two channel emojis, a standard emoji that has only YouTube's
// SVG and one of YouTube's own custom emojis.
class WebPaidEmojiTest : public PaidEmojiTest {
protected:
    void SetUp() override {
        // The base setup has to run first, because it creates the state whose setting is changed
        // here.
        PaidEmojiTest::SetUp();
        data().settings.paid_emoji.first_only = false;
    }

    // The id has the form channel/name, and the part before the slash tells whose emoji it is. The
    // shortcut is made from the part after it, so "UC.../one" gives ":one:".
    static Json custom_emoji(const std::string& id, const std::string& url) {
        return Json{{"emoji", {{"emojiId", id},
                               {"isCustomEmoji", true},
                               {"shortcuts", Json::array({":" + id.substr(id.find('/') + 1) + ":"})},
                               {"image", {{"thumbnails", Json::array({{{"url", url}, {"width", 48}}})}}}}}};
    }

    runtime::MoneyEvent web_super_chat(bool member) {
        const std::string channel(kChannel);
        // It has no isCustomEmoji flag, and its only thumbnail is an SVG. The tests expect
        // kStandard's PNG address instead, so the image has to be derived from the emoji character
        // and not from this thumbnail.
        const Json standard = {{"emoji",
                                {{"emojiId", "\xF0\x9F\x98\x80"},
                                 {"image", {{"thumbnails", Json::array({{{"url", "https://www.youtube.com/s/gaming/emoji/7ff574f2/emoji_u1f600.svg"}}})}}}}}};
        Json renderer = {
            {"id", "web-sc-" + std::to_string(++events_)},
            {"timestampUsec",
             std::to_string(std::chrono::floor<std::chrono::microseconds>(clock_->utc).time_since_epoch().count())},
            {"authorExternalChannelId", "UCviewer0000000000000002"},
            {"authorName", {{"simpleText", "Viewer"}}},
            {"purchaseAmountText", {{"simpleText", "\u20AB50.000"}}},
            {"message", {{"runs", Json::array({{{"text", "thanks "}},
                                               custom_emoji(channel + "/one", "https://yt3.ggpht.com/one.png"),
                                               custom_emoji(channel + "/two", "https://yt3.ggpht.com/two.png"),
                                               standard,
                                               custom_emoji("UCkszU2WH9gy1mb0dV-11UJg/yt", "https://yt3.ggpht.com/yt.png")})}}}};
        // The badge with a custom thumbnail is the sole difference between a member and a
        // non-member in this renderer.
        if (member) {
            renderer["authorBadges"] = Json::array(
                {{{"liveChatAuthorBadgeRenderer",
                   {{"customThumbnail", {{"thumbnails", Json::array({{{"url", "https://yt3.ggpht.com/badge.png"}, {"width", 16}}})}}},
                    {"tooltip", "Member (6 months)"}}}}});
        }
        auto event = connectors::youtube_web::build_money_event(Json{{"liveChatPaidMessageRenderer", renderer}});
        // An ASSERT cannot be used in a function that returns a value, so a failed build is
        // reported here and an empty event is returned below.
        EXPECT_TRUE(event.has_value());
        // What the web connector marks on every paid event it forwards.
        if (event) event->raw["youtubeWeb"]["channelId"] = channel;
        return event.value_or(runtime::MoneyEvent{});
    }

    // Gives an empty list when nothing is queued, so a missing throw shows up as a failed
    // comparison and not as a read from an empty queue. The newest throw must be one with images.
    std::vector<std::string> last_images() {
        return data().queue.empty() ? std::vector<std::string>{} : *data().queue.back().image_list;
    }
};

TEST_F(WebPaidEmojiTest, AMembersSuperChatThrowsItsChannelEmojiAtOnce) {
    paid::handle_paid_event(*state_, web_super_chat(true), "50000");
    ASSERT_EQ(data().queue.size(), 1u);
    EXPECT_EQ(last_images(), (std::vector<std::string>{"https://yt3.ggpht.com/one.png", "https://yt3.ggpht.com/two.png"}));
    EXPECT_EQ(data().queue.back().paid_origin->kind, paid_emoji::kPaidEmojiKind);
    // The renderer brought the images along, so the event never has to wait for the feed.
    EXPECT_TRUE(data().chat_input.pending_paid.empty());

    // Standard emoji join while asked for; YouTube's own emoji never fly.
    data().settings.paid_emoji.include_standard = true;
    paid::handle_paid_event(*state_, web_super_chat(true), "50000");
    EXPECT_EQ(last_images(), (std::vector<std::string>{"https://yt3.ggpht.com/one.png", "https://yt3.ggpht.com/two.png",
                                                       kStandard.url}));
    data().settings.paid_emoji.first_only = true;
    paid::handle_paid_event(*state_, web_super_chat(true), "50000");
    EXPECT_EQ(last_images(), (std::vector<std::string>{"https://yt3.ggpht.com/one.png"}));
    EXPECT_EQ(data().paid_emoji_accepted, 3u);
}

TEST_F(WebPaidEmojiTest, ANonMemberThrowsOnlyStandardEmojiWhileAskedFor) {
    paid::handle_paid_event(*state_, web_super_chat(false), "50000");
    EXPECT_TRUE(data().queue.empty());
    data().settings.paid_emoji.include_standard = true;
    // The same kind of event now throws, but the two channel emojis stay out because the author
    // has no member badge.
    paid::handle_paid_event(*state_, web_super_chat(false), "50000");
    EXPECT_EQ(last_images(), (std::vector<std::string>{kStandard.url}));
}

TEST_F(WebPaidEmojiTest, AKeptRendererThatIsNotTheEventsOwnFallsBackToTheText) {
    data().settings.paid_emoji.include_standard = true;
    // Each entry makes one thing disagree between the event and the renderer kept in its raw data,
    // or removes the renderer. One microsecond is enough, so the times are compared at the
    // renderer's own precision.
    const std::vector<std::pair<const char*, std::function<void(runtime::MoneyEvent&)>>> cases = {
        {"another id", [](runtime::MoneyEvent& e) { e.external_id += "x"; }},
        {"another donor", [](runtime::MoneyEvent& e) { e.donor.id = "UCviewer0000000000000003"; }},
        {"another microsecond", [](runtime::MoneyEvent& e) { e.occurred_at += std::chrono::microseconds(1); }},
        {"no renderer", [](runtime::MoneyEvent& e) { e.raw["youtubeWeb"].erase("renderer"); }},
    };
    for (const auto& [name, change] : cases) {
        auto event = web_super_chat(true);
        change(event);
        // The state is not reset between these cases, so the queue is measured against its size
        // just before the event.
        const auto before = data().queue.size();
        paid::handle_paid_event(*state_, event, "50000");
        // The message text holds only the standard emoji (the others read as
        // their shortcuts).
        ASSERT_EQ(data().queue.size(), before + 1) << name;
        EXPECT_EQ(last_images(), (std::vector<std::string>{kStandard.url})) << name;
    }

    // Without the stream's channel its own emoji are not told from others'.
    auto event = web_super_chat(true);
    // The renderer still matches the event here and the author is a member. Only the channel to
    // compare the emoji ids with is gone, so the channel emojis are left out and the standard one
    // still flies.
    event.raw["youtubeWeb"].erase("channelId");
    paid::handle_paid_event(*state_, event, "50000");
    EXPECT_EQ(last_images(), (std::vector<std::string>{kStandard.url}));
}

}  // namespace
}  // namespace korvanel::throwing_sticker::testing
