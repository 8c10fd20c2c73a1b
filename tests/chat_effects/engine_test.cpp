/*
 * Drives the emote wall engine directly, with no network and no real time, and checks what it
 * counts, sends and stores. Each test saves rules through use_rules, pushes messages in with chat,
 * then reads the result in two places: the effects waiting on the overlay's subscription, taken by
 * drain, and the running counters in the status snapshot. Time moves only when a test calls
 * advance, so each limit can be tried at its exact edge. Saves emit a message on the same channel
 * as effects, and for that reason use_rules empties the channel before a test starts counting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../store/temp_folder.h"
#include "chat_effects/engine.h"
#include "core/async/broadcast.h"
#include "core/json.h"
#include "store/store.h"

namespace korvanel::chat_effects {
namespace {

using namespace std::chrono_literals;

// The engine on a hand-driven clock, a store on a fresh folder and one
// overlay subscribed to the effect channel.
class EmoteWallEngine : public store::testing::TempFolder {
protected:
    // The base class must set up first because root() is used for the database path. The overlay
    // subscribes last, once the engine exists, so everything the test body triggers lands in its
    // queue.
    void SetUp() override {
        TempFolder::SetUp();
        auto opened = store::Store::open(root() / "k.db");
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        db_ = opened.value();
        // Both functions read the fixture's members at every call instead of copying a time, which
        // is how a later advance reaches an engine that is already built.
        EmoteWallClock clock{[this] { return mono_; }, [this] { return wall_; }};
        auto loaded = load_settings(db_, clock);
        ASSERT_TRUE(loaded.ok()) << loaded.error().message();
        wall = loaded.value();
        overlay_.emplace(wall->effect_channel().subscribe());
    }

    // Moves both clocks by the same step. Message stamps come from wall_, so moving mono_ alone
    // would make the engine's two views of time drift apart within a test.
    void advance(std::chrono::milliseconds d) {
        mono_ += d;
        wall_ += d;
    }

    // Starts from default settings and passes the engine's current revision, since a save with an
    // older one is refused as settings_changed. It can be called several times in one test; each
    // call also clears running cooldowns.
    void use_rules(std::vector<EmoteWallRule> rules, bool first_match = true) {
        EmoteWallSettings s;
        s.enabled = true;
        s.first_match = first_match;
        s.rules = std::move(rules);
        auto saved = update_settings(*wall, s, current_revision_for_tests(*wall));
        ASSERT_TRUE(saved.ok()) << saved.error().code();
        // Every successful save puts a reset message on the channel. Without this drain the first
        // effect count after a save would be one too high.
        drain();
    }

    // Sends one message stamped now (unless told) with a fresh identifier.
    void chat(const std::string& text, std::vector<chat::EmoteCatalogEntry> emotes = {}, std::string author = "u1",
              std::optional<std::chrono::milliseconds> age = std::nullopt, std::string source = "onecomme",
              bool member = false, bool moderator = false) {
        // The number rises with every call, giving m1, m2 and so on, so the duplicate window never
        // swallows a message sent through this helper. A negative age stamps the message in the
        // future.
        ChatMessageFacts facts{"m" + std::to_string(++message_number_), std::move(author),
                               wall_ - age.value_or(0ms), member, moderator};
        handle_chat_message(*wall, source, facts, chat::ChatInput{text, std::move(emotes)});
    }

    // Takes what is already queued and returns without waiting, so an empty result means nothing
    // was sent up to now. Each call consumes its items: two calls in a row never count the same
    // effect twice.
    std::vector<Json> drain() {
        std::vector<Json> out;
        while (auto item = overlay_->try_recv()) {
            // A received item is a variant, and get_if gives null for anything that is not a Json
            // message, which is then skipped.
            if (auto* v = std::get_if<Json>(&*item)) out.push_back(*v);
        }
        return out;
    }

    std::uint64_t counter(const char* key) { return status_snapshot(*wall)[key].get<std::uint64_t>(); }

    // Both cooldowns are zero so that repeated messages fire unless a test sets a wait itself.
    // Image content with an image_id fires even for a message without emotes, and passes the check
    // that an enabled image rule names its image.
    static EmoteWallRule rule(std::string id, std::string trigger, std::string pattern = "") {
        EmoteWallRule r;
        r.id = std::move(id);
        r.trigger = std::move(trigger);
        r.pattern = std::move(pattern);
        r.content = "image";
        r.image_id = "star.png";
        r.cooldown = 0;
        r.user_cooldown = 0;
        return r;
    }

    static chat::EmoteCatalogEntry emote(std::string id, bool member = false) {
        return chat::EmoteCatalogEntry{id, member ? "Member emoji" : "Emoji", "https://e.example/" + id, member, {}};
    }

    std::shared_ptr<store::Store> db_;
    std::shared_ptr<EmoteWallState> wall;
    // Optional so that a test can drop the subscription halfway and see the engine with no output
    // left.
    std::optional<async::Broadcast<Json>::Receiver> overlay_;
    std::chrono::steady_clock::time_point mono_{std::chrono::hours(1)};
    // A fixed start keeps the stamps and the effect's "at" value the same on every run.
    std::chrono::system_clock::time_point wall_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 17}};
    int message_number_ = 0;
};

// Both edges are inclusive: an age of 20,000 ms is handled and 20,001 ms is not, while a stamp 5 s
// ahead is handled and one 6 s ahead is not.
TEST_F(EmoteWallEngine, AgeGateTakesTwentySecondsBackAndFiveAhead) {
    use_rules({rule("any", "any_message")});
    const struct {
        std::chrono::milliseconds age;
        bool handled;
    } cases[] = {{20'000ms, true}, {20'001ms, false}, {21s, false}, {-5'000ms, true}, {-6s, false}, {0ms, true}};
    for (const auto& c : cases) {
        // The counter keeps growing over the cases, so each case compares it with its own starting
        // value.
        const auto before = counter("received");
        chat("hi", {}, "u1", c.age);
        EXPECT_EQ(counter("received") - before, c.handled ? 1u : 0u) << c.age.count();
        advance(2s);
    }
}

TEST_F(EmoteWallEngine, DuplicateWindowIsSixtySecondsPerSource) {
    use_rules({rule("any", "any_message")});
    // Bypasses chat because that helper gives each message a new identifier, while this test needs
    // the same one again. The stamp is always the current time, so the age gate plays no part.
    auto send = [&](const char* id, const char* source) {
        handle_chat_message(*wall, source, ChatMessageFacts{id, "u1", wall_, false, false}, chat::ChatInput{"hi", {}});
    };
    send("same", "onecomme");
    send("same", "onecomme");
    EXPECT_EQ(counter("received"), 1u);
    // The identifier is remembered together with its source, so the same one from another source
    // is a new message.
    send("same", "streamlabs");
    EXPECT_EQ(counter("received"), 2u);
    // At exactly 60 s the repeat is still a duplicate; one millisecond later it is new. The
    // refused repeat at 60 s does not renew the window, or the last send would be refused too.
    advance(60s);
    send("same", "onecomme");
    EXPECT_EQ(counter("received"), 2u);
    advance(1ms);
    send("same", "onecomme");
    EXPECT_EQ(counter("received"), 3u);
}

TEST_F(EmoteWallEngine, TwelveEffectsASecondThenLimitedWithoutLookingAtRules) {
    use_rules({rule("any", "any_message")});
    // Twelve effects at one instant fill the limit. The viewers differ, but the count is shared by
    // the whole wall, so the thirteenth message is limited although its author has sent nothing
    // before.
    for (int i = 0; i < 12; ++i) chat("hi", {}, "u" + std::to_string(i));
    EXPECT_EQ(drain().size(), 12u);
    chat("hi", {}, "late");
    EXPECT_EQ(counter("limited"), 1u);
    EXPECT_TRUE(drain().empty());
    // One full second later the first twelve no longer count and effects flow again.
    advance(1s);
    chat("hi", {}, "next");
    EXPECT_EQ(drain().size(), 1u);
}

// No rules are saved here, so the engine runs on its default settings with the wall off. Receiving
// and cataloguing happen before that switch matters; matching does not take place.
TEST_F(EmoteWallEngine, DisabledWallCountsAndCataloguesButSendsNothing) {
    chat("hi", {emote("a")});
    EXPECT_EQ(counter("received"), 1u);
    EXPECT_EQ(counter("matched"), 0u);
    EXPECT_EQ(status_snapshot(*wall)["emotes"].size(), 1u);
    EXPECT_TRUE(drain().empty());
}

TEST_F(EmoteWallEngine, FirstMatchRunsOneRuleAndEveryMatchRunsAll) {
    // With first_match off, one message runs all three rules in their saved order, and the effect
    // numbers 1 to 3 follow that order.
    use_rules({rule("a", "any_message"), rule("b", "contains", "hi"), rule("c", "any_message")}, false);
    chat("hi there");
    auto effects = drain();
    ASSERT_EQ(effects.size(), 3u);
    EXPECT_EQ(effects[0]["id"], 1);
    EXPECT_EQ(effects[2]["id"], 3);
    EXPECT_EQ(effects[1]["rule"]["id"], "b");
    EXPECT_EQ(effects[0]["type"], "effect");
    EXPECT_EQ(effects[0]["at"], std::chrono::duration_cast<std::chrono::milliseconds>(wall_.time_since_epoch()).count());

    // Rule a fires for "one" and then cools for 10 s. For "two" it still matches, so the search
    // ends there: b does not step in, and the message is counted as limited.
    auto slow = rule("a", "any_message");
    slow.cooldown = 10;
    use_rules({slow, rule("b", "any_message")}, true);
    chat("one");
    ASSERT_EQ(drain().size(), 1u);
    chat("two");
    EXPECT_TRUE(drain().empty()) << "a cooling first match stops the search";
    EXPECT_EQ(counter("limited"), 1u);
}

TEST_F(EmoteWallEngine, CooldownsPerRuleAndPerViewer) {
    auto r = rule("r", "any_message");
    // The rule's cooldown is shared by all viewers. It fires at 0 s, stays silent for u2 at 1.5 s,
    // and fires again for u3 at exactly 2 s.
    r.cooldown = 2;
    use_rules({r});
    chat("a");
    advance(1500ms);
    chat("b", {}, "u2");
    EXPECT_EQ(drain().size(), 1u);
    advance(500ms);
    chat("c", {}, "u3");
    EXPECT_EQ(drain().size(), 1u);

    r.cooldown = 0;
    // The viewer cooldown is kept per author. Alice's x fires and her y is held back, Bob's z
    // fires at the same moment, and Alice's w fires once 10 s have passed, which makes three
    // effects.
    r.user_cooldown = 10;
    use_rules({r});
    chat("x", {}, "alice");
    chat("y", {}, "alice");
    chat("z", {}, "bob");
    advance(10s);
    chat("w", {}, "alice");
    EXPECT_EQ(drain().size(), 3u);
}

// The clock never moves here, so c can only fire because the second save dropped the 300 s wait
// that held back b.
TEST_F(EmoteWallEngine, SaveClearsCooldownsSoARuleFiresAtOnce) {
    auto r = rule("r", "any_message");
    r.cooldown = 300;
    use_rules({r});
    chat("a");
    chat("b");
    EXPECT_EQ(drain().size(), 1u);
    use_rules({r});
    chat("c");
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(EmoteWallEngine, TriggersAudiencesAndSources) {
    struct Case {
        const char* what;
        EmoteWallRule rule;
        std::string text;
        std::vector<chat::EmoteCatalogEntry> emotes;
        bool member, moderator;
        std::string source;
        bool fires;
    };
    // Takes the rule by value and returns the changed copy, which lets a table row alter one field
    // inside a single expression.
    auto with = [](EmoteWallRule r, auto change) {
        change(r);
        return r;
    };
    // Chat content draws its pictures from the message itself, so such a rule stays silent unless
    // at least one emote passes its filter.
    auto chat_rule = [](std::string trigger, std::string pattern = "") {
        auto r = rule("r", std::move(trigger), std::move(pattern));
        r.content = "chat";
        return r;
    };
    // Each row changes little from a rule that fires, so a failure points at one condition. Text
    // patterns ignore case unless case_sensitive is set, and exact also ignores blanks around the
    // text. Emote identifiers are compared as written, so the pattern "a " does not find "a". A
    // membership does not make a viewer a moderator.
    const std::vector<Case> cases = {
        {"word gg in gg wp", rule("r", "word", "gg"), "gg wp", {}, false, false, "onecomme", true},
        {"word gg in wp gg!", rule("r", "word", "gg"), "wp gg!", {}, false, false, "onecomme", true},
        {"word gg not in eggs", rule("r", "word", "gg"), "eggs", {}, false, false, "onecomme", false},
        {"word spanning words", rule("r", "word", "good game"), "good game all", {}, false, false, "onecomme", true},
        {"word in Vietnamese", rule("r", "word", "hay"), "Hay quá!", {}, false, false, "onecomme", true},
        {"exact ignores case and blanks", rule("r", "exact", "Hello"), "  hello  ", {}, false, false, "onecomme",
         true},
        {"exact case-sensitive", with(rule("r", "exact", "Hello"), [](auto& r) { r.case_sensitive = true; }),
         "  hello  ", {}, false, false, "onecomme", false},
        {"starts_with", rule("r", "starts_with", "!wall"), "!wall now", {}, false, false, "onecomme", true},
        {"contains misses", rule("r", "contains", "xyz"), "abc", {}, false, false, "onecomme", false},
        {"emoji by id", rule("r", "emoji", "a"), "", {emote("a")}, false, false, "onecomme", true},
        {"emoji pattern with a trailing blank", rule("r", "emoji", "a "), "", {emote("a")}, false, false,
         "onecomme", false},
        {"member_emoji needs a member emote", chat_rule("member_emoji"), "", {emote("a")}, false, false,
         "onecomme", false},
        {"member_emoji", chat_rule("member_emoji"), "", {emote("a"), emote("m", true)}, false, false, "onecomme",
         true},
        {"any_emoji without emotes", chat_rule("any_emoji"), "hi", {}, false, false, "onecomme", false},
        {"chat content without emotes", chat_rule("any_message"), "hi", {}, false, false, "onecomme", false},
        {"image content without emotes", rule("r", "any_message"), "hi", {}, false, false, "onecomme", true},
        {"members only, not a member", with(rule("r", "any_message"), [](auto& r) { r.audience = "members"; }),
         "hi", {}, false, false, "onecomme", false},
        {"members only, a member", with(rule("r", "any_message"), [](auto& r) { r.audience = "members"; }), "hi",
         {}, true, false, "onecomme", true},
        {"moderators only", with(rule("r", "any_message"), [](auto& r) { r.audience = "moderators"; }), "hi", {},
         true, false, "onecomme", false},
        {"source youtube from onecomme",
         with(rule("r", "any_message"), [](auto& r) { r.source = "youtube"; }), "hi", {}, false, false,
         "onecomme", false},
        {"source streamlabs", with(rule("r", "any_message"), [](auto& r) { r.source = "streamlabs"; }), "hi", {},
         false, false, "streamlabs", true},
        {"disabled rule", with(rule("r", "any_message"), [](auto& r) { r.enabled = false; }), "hi", {}, false,
         false, "onecomme", false},
    };
    for (const auto& c : cases) {
        use_rules({c.rule});
        // The effect limit counts over one second, so a two second gap keeps earlier cases out of
        // it.
        advance(2s);
        chat(c.text, c.emotes, "u1", std::nullopt, c.source, c.member, c.moderator);
        EXPECT_EQ(drain().size(), c.fires ? 1u : 0u) << c.what;
    }
}

TEST_F(EmoteWallEngine, EffectCarriesTheFirstFortyEmotesThatPassTheFilter) {
    auto r = rule("r", "member_emoji");
    r.content = "chat";
    use_rules({r});
    std::vector<chat::EmoteCatalogEntry> emotes;
    // Only e0 is not a member emote, so 44 of the 45 pass. The filter runs before the cut to 40:
    // cutting first would leave e0 to e39 and then only 39 after filtering.
    for (int i = 0; i < 45; ++i) emotes.push_back(emote("e" + std::to_string(i), i != 0));
    chat("", emotes);
    auto effects = drain();
    ASSERT_EQ(effects.size(), 1u);
    ASSERT_EQ(effects[0]["emotes"].size(), 40u) << "44 pass the filter";
    EXPECT_EQ(effects[0]["emotes"][0]["id"], "e1");
}

TEST_F(EmoteWallEngine, CatalogueKeepsTheNewest128WithoutDuplicates) {
    // After 200 different emotes the catalogue holds e72 to e199, the newest 128.
    for (int i = 0; i < 200; ++i) chat("", {emote("e" + std::to_string(i))});
    // e100 is already held, so seeing it again moves it to the front instead of adding a second
    // entry or pushing another out.
    chat("", {emote("e100")});
    const auto emotes = status_snapshot(*wall)["emotes"];
    ASSERT_EQ(emotes.size(), 128u);
    EXPECT_EQ(emotes[0]["id"], "e100");
    EXPECT_EQ(emotes[1]["id"], "e199");
    int seen = 0;
    for (const auto& e : emotes) seen += e["id"] == "e100";
    EXPECT_EQ(seen, 1);
}

TEST_F(EmoteWallEngine, SaveChecksTheRevisionAndPersists) {
    EmoteWallSettings s;
    s.rules = {rule("r", "any_message")};
    // A fresh store is at revision 0. An accepted save raises it by one and tells the overlay to
    // reset.
    ASSERT_TRUE(update_settings(*wall, s, 0).ok());
    EXPECT_EQ(current_revision_for_tests(*wall), 1u);
    auto reset = drain();
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0], (Json{{"type", "reset"}}));
    auto stale = update_settings(*wall, s, 0);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().code(), "settings_changed");
    // 9 is just below the lowest allowed max_active of 10. The revision passed is the current one,
    // so the refusal comes from the limits, and a refused save leaves the revision alone.
    s.max_active = 9;
    EXPECT_EQ(update_settings(*wall, s, 1).error().code(), "emote_wall_limits");
    EXPECT_EQ(current_revision_for_tests(*wall), 1u);

    // A second engine on the same store sees only what was written there, which proves that
    // revision and rules were persisted and not just held in memory.
    auto reloaded = load_settings(db_);
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
    EXPECT_EQ(current_revision_for_tests(*reloaded.value()), 1u);
    EXPECT_EQ(status_snapshot(*reloaded.value())["settings"]["rules"][0]["id"], "r");
}

TEST_F(EmoteWallEngine, StoredDocumentThatFailsValidationStopsTheLoad) {
    // Writes the row as raw text, past the checks of update_settings. Loading validates again and
    // fails with the same code instead of falling back to defaults.
    ASSERT_TRUE(store::put_setting_text(*db_, kEmoteWallSettingsKey, R"({"revision":4,"settings":{"maxActive":8}})")
                    .ok());
    auto loaded = load_settings(db_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code(), "emote_wall_limits");
}

TEST_F(EmoteWallEngine, ResetReportsAndDiagnostics) {
    set_stream_context(*wall, "onecomme", "live");
    chat("", {emote("a")});
    record_client_report(*wall, "rendered");
    record_client_report(*wall, "rendered");
    // Report codes are matched exactly, so the capitalised one adds nothing and the tally stays at
    // 2.
    record_client_report(*wall, "Rendered");
    // A reset empties the catalogue and puts the connection back to waiting, but keeps the source,
    // the received counter and the report tally. It also sends one reset message to the overlay.
    reset_emote_wall(*wall);
    const auto status = status_snapshot(*wall);
    EXPECT_EQ(status["connection"], "waiting");
    EXPECT_EQ(status["source"], "onecomme");
    EXPECT_TRUE(status["emotes"].empty());
    EXPECT_EQ(status["received"], 1);
    EXPECT_EQ(status["outputReports"], (Json{{"rendered", 2}}));
    EXPECT_EQ(drain().size(), 1u);
    const auto summary = diagnostics_summary(*wall);
    EXPECT_EQ(summary["outputs"], 1);
    EXPECT_EQ(summary["ruleCount"], 0);
    EXPECT_EQ(summary["enabled"], false);
    overlay_.reset();
    EXPECT_EQ(output_count(*wall), 0u);
}

// A preview runs although both the wall and the rule are disabled. It has no chat message to draw
// on, so it picks from the catalogue through the rule's own filter, which leaves only the member
// emote "gold".
TEST_F(EmoteWallEngine, PreviewNeedsAnOverlayAndSpacing) {
    auto r = rule("p", "member_emoji");
    r.content = "chat";
    r.enabled = false;
    chat("", {emote("plain"), emote("gold", true), emote("new")});
    const auto counted = counter("received");
    ASSERT_TRUE(run_preview(*wall, r).ok());
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["preview"], true);
    EXPECT_EQ(sent[0]["id"], 1);
    ASSERT_EQ(sent[0]["emotes"].size(), 1u);
    EXPECT_EQ(sent[0]["emotes"][0]["id"], "gold");

    // The second preview is refused at 500 ms and accepted at 750 ms. The refused attempt did not
    // restart the wait.
    advance(500ms);
    EXPECT_EQ(run_preview(*wall, r).error().code(), "emote_wall_preview_wait");
    advance(250ms);
    EXPECT_TRUE(run_preview(*wall, r).ok());
    r.id = std::string(65, 'x');
    // The clock passes the spacing first, so the error that follows comes from the identifier of
    // 65 bytes and not from the wait.
    advance(1s);
    EXPECT_EQ(run_preview(*wall, r).error().code(), "emote_wall_rule");
    EXPECT_EQ(counter("received"), counted);
    EXPECT_EQ(counter("matched"), 0u);

    // The rule is valid again and the spacing has passed, which leaves the missing subscriber as
    // the only reason to refuse.
    overlay_.reset();
    r.id = "p";
    EXPECT_EQ(run_preview(*wall, r).error().code(), "emote_wall_no_output");
    EXPECT_EQ(diagnostics_summary(*wall)["outputs"], 0);
}

}  // namespace
}  // namespace korvanel::chat_effects
