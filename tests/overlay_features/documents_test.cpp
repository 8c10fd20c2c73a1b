// The spin wheel, goal and leaderboard documents: reading, normal forms and
// the first failing check of each validator, as tables of cases.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "goals/goals.h"
#include "leaderboard/leaderboard.h"
#include "spinwheel/spinwheel.h"

namespace korvanel {
namespace {

using nlohmann::json;

// ---- Spin wheel ---------------------------------------------------------------

json item(std::string id, std::int64_t weight = 1, std::string label = "Prize", std::string color = "#ff0000") {
    // The defaults pass validation, so a case that changes one argument has one fault and the code
    // it gets can come from nowhere else.
    return json{{"id", id}, {"label", label}, {"weight", weight}, {"color", color}};
}

// The threshold is passed as text because the reader refuses a JSON number there. The single
// default item gives the wheel something to spin without touching the item limits.
json wheel(std::string id, std::string threshold, json items = json::array({item("a")})) {
    return json{{"id", id}, {"enabled", true}, {"thresholdVnd", threshold}, {"items", items}};
}

json settings_with(json wheels) { return json{{"wheels", wheels}}; }

// Joins reading and validating into one result. A reader error is returned as it is, so a case
// that expects a validator's code also proves that its document could be read.
Result<spinwheel::SpinWheelSettings> validate(const json& doc) {
    auto read = spinwheel::read_settings(doc);
    if (!read.ok()) return read.error();
    return spinwheel::validate_settings(std::move(*read));
}

// The ids i0, i1 and so on are distinct, which keeps the duplicate-id check out of the cases about
// item counts and slot totals.
json many_items(std::size_t n, std::int64_t weight) {
    json items = json::array();
    for (std::size_t i = 0; i < n; ++i) items.push_back(item("i" + std::to_string(i), weight));
    return items;
}

TEST(SpinWheelSettings, EmptyObjectIsTheDefaultAndValidatesUnchanged) {
    auto valid = validate(json::object());
    ASSERT_TRUE(valid.ok()) << valid.error().message();
    EXPECT_EQ(*valid, spinwheel::default_settings());
    // The exact text is compared, so a changed default, a renamed key or another key order fails
    // here. A settings document with no wheels is valid.
    EXPECT_EQ(spinwheel::to_text(*valid),
              R"({"schemaVersion":1,"enabled":false,"syncWithNotifications":false,"resultHoldSeconds":4,)"
              R"("appearance":{"template":"classic","pegStyle":"chrome","pointerStyle":"needle","rimStyle":"double",)"
              R"("hubStyle":"button","separatorStyle":"light"},"wheels":[]})");
}

TEST(SpinWheelSettings, FirstFailingCheckGivesItsCode) {
    struct Case {
        const char* name;
        json doc;
        const char* code;  // nullptr: passes
    };
    // An id of 80 characters is the longest allowed; the case with one more letter appended is
    // refused.
    std::string id80(80, 'a');
    std::string label120;
    // Each letter takes three bytes, so the label is 120 characters but 360 bytes. It passes only
    // if the limit counts characters and not bytes.
    for (int i = 0; i < 120; ++i) label120 += "\xE1\xBA\xA1";  // a Vietnamese letter, 3 bytes
    json wheels32 = json::array();
    // Makes 33 wheels with thresholds 1 to 33 and ids w0 to w32. Both are distinct, so nothing but
    // the number of wheels is wrong.
    for (int i = 0; i < 33; ++i) wheels32.push_back(wheel("w" + std::to_string(i), std::to_string(i + 1)));
    json only32 = wheels32;
    // Dropping the last wheel leaves the 32 that are allowed, which puts the two cases on either
    // side of the limit.
    only32.erase(only32.end() - 1);
    // Rows come in pairs around a limit where there is one, such as hold 30 and 31. Some also fix
    // how values are compared: ids are trimmed first, so w and w with blanks around it collide,
    // while w and W do not; thresholds are compared as numbers, so 50000 and 50000.0 are
    // duplicates. Rows with two faults fix the order: the version is checked before the
    // appearance, and the first wheel before the second.
    const Case cases[] = {
        {"version 2 hides a bad appearance", json{{"schemaVersion", 2}, {"appearance", {{"template", "X"}}}},
         "spinwheel_schema_version_unsupported"},
        {"hold 0", json{{"resultHoldSeconds", 0}}, "spinwheel_result_hold_seconds_invalid"},
        {"hold 31", json{{"resultHoldSeconds", 31}}, "spinwheel_result_hold_seconds_invalid"},
        {"hold -1", json{{"resultHoldSeconds", -1}}, "spinwheel_result_hold_seconds_invalid"},
        {"hold 30", json{{"resultHoldSeconds", 30}}, nullptr},
        {"template capital", json{{"appearance", {{"template", "Neon"}}}}, "spinwheel_appearance_invalid"},
        {"template trailing space", json{{"appearance", {{"template", "neon "}}}}, "spinwheel_appearance_invalid"},
        {"hub orbit", json{{"appearance", {{"hubStyle", "orbit"}}}}, nullptr},
        {"33 wheels", settings_with(wheels32), "spinwheel_count_exceeded"},
        {"32 wheels", settings_with(only32), nullptr},
        {"id of 80", settings_with({wheel(id80, "1")}), nullptr},
        {"id of 81", settings_with({wheel(id80 + "a", "1")}), "spinwheel_id_invalid_or_duplicate"},
        {"id with a dot", settings_with({wheel("a.b", "1")}), "spinwheel_id_invalid_or_duplicate"},
        {"id with inner space", settings_with({wheel("a b", "1")}), "spinwheel_id_invalid_or_duplicate"},
        {"id not ascii", settings_with({wheel("\xC3\xA9", "1")}), "spinwheel_id_invalid_or_duplicate"},
        {"ids same after trim", settings_with({wheel("w", "1"), wheel(" w ", "2")}), "spinwheel_id_invalid_or_duplicate"},
        {"ids differ in case", settings_with({wheel("w", "1"), wheel("W", "2")}), nullptr},
        {"threshold 0", settings_with({wheel("w", "0")}), "spinwheel_threshold_invalid"},
        {"threshold -5", settings_with({wheel("w", "-5")}), "spinwheel_threshold_invalid"},
        {"threshold 1000.5", settings_with({wheel("w", "1000.5")}), "spinwheel_threshold_invalid"},
        {"threshold abc", settings_with({wheel("w", "abc")}), "spinwheel_threshold_invalid"},
        {"threshold empty", settings_with({wheel("w", "")}), "spinwheel_threshold_invalid"},
        {"threshold 10^15", settings_with({wheel("w", "1000000000000000")}), nullptr},
        {"threshold 10^15+1", settings_with({wheel("w", "1000000000000001")}), "spinwheel_threshold_invalid"},
        {"thresholds 50000 and 50000.0", settings_with({wheel("a", "50000"), wheel("b", "50000.0")}),
         "spinwheel_threshold_duplicate"},
        {"201 items", settings_with({wheel("w", "1", many_items(201, 1))}), "spinwheel_item_count_exceeded"},
        {"200 items", settings_with({wheel("w", "1", many_items(200, 1))}), nullptr},
        {"item ids repeat on one wheel", settings_with({wheel("w", "1", {item("x"), item("x")})}),
         "spinwheel_item_id_invalid_or_duplicate"},
        {"item ids repeat across wheels", settings_with({wheel("a", "1", {item("x")}), wheel("b", "2", {item("x")})}),
         nullptr},
        {"label blank", settings_with({wheel("w", "1", {item("x", 1, "   ")})}), "spinwheel_item_label_invalid"},
        {"label 121", settings_with({wheel("w", "1", {item("x", 1, std::string(121, 'a'))})}),
         "spinwheel_item_label_invalid"},
        {"label 120 of any script", settings_with({wheel("w", "1", {item("x", 1, label120)})}), nullptr},
        {"weight 0", settings_with({wheel("w", "1", {item("x", 0)})}), "spinwheel_item_weight_invalid"},
        {"weight 101", settings_with({wheel("w", "1", {item("x", 101)})}), "spinwheel_item_weight_invalid"},
        {"colour short", settings_with({wheel("w", "1", {item("x", 1, "P", "#fff")})}), "spinwheel_item_color_invalid"},
        {"colour without #", settings_with({wheel("w", "1", {item("x", 1, "P", "ff0000")})}),
         "spinwheel_item_color_invalid"},
        {"colour not hex", settings_with({wheel("w", "1", {item("x", 1, "P", "#ff00g0")})}),
         "spinwheel_item_color_invalid"},
        {"360 slots", settings_with({wheel("w", "1", many_items(4, 90))}), nullptr},
        {"361 slots", settings_with({wheel("w", "1", [] {
             // Four items of weight 90 fill exactly the 360 slots allowed, and one more of weight
             // 1 makes 361. Five items and weights up to 90 are within their own limits, so the
             // slot total is the one fault.
             json items = many_items(4, 90);
             items.push_back(item("extra", 1));
             return items;
         }())}),
         "spinwheel_slot_count_exceeded"},
        {"a bad first wheel hides a bad second", settings_with({wheel("a", "0"), wheel("b.c", "1")}),
         "spinwheel_threshold_invalid"},
    };
    for (const auto& c : cases) {
        auto result = validate(c.doc);
        if (c.code == nullptr) {
            EXPECT_TRUE(result.ok()) << c.name << ": " << (result.ok() ? "" : result.error().message());
        } else {
            // The result must be known to have failed before its error is read, hence ASSERT here
            // and EXPECT for the code. An ASSERT ends the whole test, so later rows are not tried.
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error().message(), c.code) << c.name;
        }
    }
}

TEST(SpinWheelSettings, NormalFormIsStableAndSortedByThreshold) {
    // The blank wheel id and blank item id ask for generated ones. The three thresholds are given
    // out of order and in different forms: blanks around, decimals and an exponent.
    json doc = settings_with({wheel("", " 200000 ", {item(" ", 1, "  Two   words ", " #abcdef ")}),
                              wheel("b", "50000.00"), wheel("c", "1e5")});
    // Sets the flag under its snake_case name on the second wheel given, b, which sorting then
    // moves to the front.
    doc["wheels"][1]["merge_adjacent_slots"] = true;
    auto valid = validate(doc);
    ASSERT_TRUE(valid.ok()) << valid.error().message();
    ASSERT_EQ(valid->wheels.size(), 3u);
    // Sorting is by number: 50000, 100000, 200000. Sorted as text, 50000 would come last.
    EXPECT_EQ(valid->wheels[0].threshold_vnd, "50000");
    EXPECT_TRUE(valid->wheels[0].merge_adjacent_slots);
    EXPECT_EQ(valid->wheels[1].threshold_vnd, "100000");
    const auto& generated = valid->wheels[2];
    EXPECT_EQ(generated.threshold_vnd, "200000");
    // A generated id is 36 characters long, for a wheel and for an item alike.
    EXPECT_EQ(generated.id.size(), 36u);
    EXPECT_EQ(generated.items[0].id.size(), 36u);
    EXPECT_EQ(generated.items[0].label, "Two words");
    EXPECT_EQ(generated.items[0].color, "#ABCDEF");
    // Validating the normal form again must change nothing. That includes the generated ids, which
    // have to be kept and not drawn anew, or saved wheels would change identity with each save.
    auto again = spinwheel::validate_settings(*valid);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *valid);
    // The flag was read under its snake_case name but is written in camelCase, so a document takes
    // the current spelling once it is saved.
    EXPECT_NE(spinwheel::to_text(*valid).find("\"mergeAdjacentSlots\":true"), std::string::npos);
}

TEST(SpinWheelSettings, UnreadableDocuments) {
    // These fail in the reader, before any range is checked: a threshold given as a number, a
    // whole-number field given as 4.0, null for a flag, a wheel without its items, and both
    // spellings of the merge flag on one wheel.
    const json cases[] = {
        settings_with({json{{"id", "w"}, {"enabled", true}, {"thresholdVnd", 1000}, {"items", json::array()}}}),
        json{{"resultHoldSeconds", 4.0}},
        json{{"enabled", nullptr}},
        settings_with({json{{"id", "w"}, {"enabled", true}, {"thresholdVnd", "1"}}}),
        settings_with({json{{"id", "w"}, {"enabled", true}, {"thresholdVnd", "1"}, {"items", json::array()},
                            {"mergeAdjacentSlots", true}, {"merge_adjacent_slots", false}}}),
    };
    for (const auto& doc : cases) EXPECT_FALSE(spinwheel::read_settings(doc).ok()) << doc.dump();
}

// ---- Spin selection -------------------------------------------------------------

std::vector<spinwheel::SpinWheelItem> weights(std::initializer_list<std::int64_t> ws) {
    std::vector<spinwheel::SpinWheelItem> items;
    for (auto w : ws) items.push_back({"i" + std::to_string(items.size()), "L", w, "#000000"});
    return items;
}

TEST(SpinSelection, SlotLayoutsSpreadEachItemByItsWeight) {
    struct Case {
        std::initializer_list<std::int64_t> weights;
        std::vector<std::size_t> layout;
    };
    // The layouts can be worked out by hand with running scores: each turn adds every weight to
    // its item's score, takes the highest (the first on a tie) and subtracts the total from it.
    // For 2 and 1: scores 2, 1 take item 0 and leave -1, 1; then 1, 2 take item 1 and leave 1, -1;
    // then 3, 0 take item 0, giving 0, 1, 0. Weights that sum to 0 give an empty layout.
    const Case cases[] = {
        {{2, 1}, {0, 1, 0}},
        {{3, 1}, {0, 0, 1, 0}},
        {{1, 2, 3}, {2, 1, 0, 2, 1, 2}},
        {{4, 2, 1}, {0, 1, 0, 2, 0, 1, 0}},
        {{5}, {0, 0, 0, 0, 0}},
        {{1, 1, 1}, {0, 1, 2}},
        {{0, 0}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(spinwheel::slot_layout(weights(c.weights)), c.layout);
}

TEST(SpinSelection, TheTopOfTheRangeIsDrawnAgain) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // There are 2^64 possible values, one more than a multiple of 3. Keeping the top one would
    // make slot 0 slightly likelier, so it is drawn again. Both top values are skipped and 7 % 3
    // gives slot 1 on the third call.
    std::vector<std::uint64_t> values = {max, max, 7};
    std::size_t calls = 0;
    // The source reads values and calls by reference, so the second half can swap the list and
    // reset the counter without a new source.
    auto source = [&]() -> Result<std::uint64_t> { return values[calls++]; };
    auto slot = spinwheel::draw_slot(3, source);
    ASSERT_TRUE(slot.ok());
    EXPECT_EQ(*slot, 1u);
    EXPECT_EQ(calls, 3u);
    // For n = 4 the whole range is a multiple, so the top value is kept.
    calls = 0;
    values = {max};
    // 2^64 is a multiple of 4, so no value is refused, and the top one leaves remainder 3.
    EXPECT_EQ(*spinwheel::draw_slot(4, source), 3u);
}

TEST(SpinSelection, DrawsFollowTheWeightsWithinChiSquareBounds) {
    // Weights 1 to 4 add up to 10 slots. Over 20000 draws the items should come up about 2000,
    // 4000, 6000 and 8000 times and each slot about 2000 times.
    spinwheel::SpinWheel w{"w", true, false, "1000", weights({1, 2, 3, 4})};
    constexpr int kDraws = 20000;
    std::array<int, 4> counts{};
    std::array<int, 10> slots{};
    for (int i = 0; i < kDraws; ++i) {
        auto spin = spinwheel::select_item(w, "1000", std::nullopt, std::nullopt, true);
        ASSERT_TRUE(spin.ok());
        // The id is the letter i followed by the item's position, so i2 counts towards index 2.
        counts[std::stoi(spin->selected_item_id.substr(1))] += 1;
        slots[spin->selected_slot] += 1;
    }
    double chi = 0;
    for (int i = 0; i < 4; ++i) {
        // Dividing by 10.0 rather than 10 keeps the expected count a floating-point number, which
        // the squared differences need.
        const double expected = kDraws * (i + 1) / 10.0;
        chi += (counts[i] - expected) * (counts[i] - expected) / expected;
    }
    // 3 degrees of freedom: the 99.99% quantile is 21.11, so a sound draw
    // fails this about once in ten thousand runs.
    EXPECT_LT(chi, 21.11);
    // The slots are tested apart from the items: a draw that favoured one of an item's slots over
    // its others could still give that item the right total.
    double slot_chi = 0;
    for (int s : slots) slot_chi += (s - kDraws / 10.0) * (s - kDraws / 10.0) / (kDraws / 10.0);
    EXPECT_LT(slot_chi, 33.72);  // 9 degrees of freedom, 99.99%
}

TEST(SpinSelection, WheelForAmountPicksTheHighestQualifyingTier) {
    spinwheel::SpinWheelSettings s;
    s.enabled = true;
    // The two middle wheels are traps for 999: it reaches 800 and 900, but one wheel is off and
    // the other has no items, so the choice falls back to low.
    s.wheels = {{"low", true, false, "500", weights({1})},
                {"mid-off", false, false, "800", weights({1})},
                {"mid-empty", true, false, "900", {}},
                {"high", true, false, "1000", weights({1})}};
    struct Case {
        const char* amount;
        const char* wheel;  // nullptr: none
    };
    // An amount equal to the threshold qualifies, as 500 and 1000 show. The comparison is by
    // number: as text, 999 would beat 1000 and reach the high wheel.
    const Case cases[] = {{"499", nullptr}, {"500", "low"}, {"999", "low"}, {"1000", "high"}, {"1e6", "high"}};
    for (const auto& c : cases) {
        auto chosen = spinwheel::wheel_for_amount(s, c.amount);
        ASSERT_TRUE(chosen.ok()) << c.amount;
        if (c.wheel == nullptr) {
            EXPECT_FALSE(chosen->has_value()) << c.amount;
        } else {
            ASSERT_TRUE(chosen->has_value()) << c.amount;
            EXPECT_EQ((*chosen)->id, c.wheel) << c.amount;
        }
    }
    // With the feature on, an amount that is not a number is an error, not a missing wheel.
    EXPECT_FALSE(spinwheel::wheel_for_amount(s, "lots").ok());
    s.enabled = false;
    // With the feature off, the same unreadable amount gives no wheel and no error: the switch is
    // looked at before the amount is parsed.
    auto off = spinwheel::wheel_for_amount(s, "lots");
    ASSERT_TRUE(off.ok());
    EXPECT_FALSE(off->has_value());
}

TEST(SpinSelection, APreviewSpinsOnlyTheEnabledWheelOfThatExactId) {
    spinwheel::SpinWheelSettings s;
    s.enabled = true;
    // One wheel can spin; the second is switched off and the third has nothing to land on.
    s.wheels = {{"big", true, false, "1000", weights({1})},
                {"off", false, false, "2000", weights({1})},
                {"bare", true, false, "3000", {}}};
    struct Case {
        const char* wheel_id;
        bool spins;
    };
    // The id must match to the letter: another case or a trailing blank finds nothing, although
    // validation would trim such an id.
    const Case cases[] = {{"big", true}, {"BIG", false}, {"big ", false}, {"off", false}, {"bare", false}, {"", false}};
    for (const auto& c : cases) {
        const auto chosen = spinwheel::preview_wheel(s, c.wheel_id);
        EXPECT_EQ(chosen.has_value(), c.spins) << c.wheel_id;
        if (chosen) {
            EXPECT_EQ(*chosen, s.wheels[0]);
        }
    }
    // The main switch stops previews too. It stays off for the threshold check below, which shows
    // that the threshold map ignores this switch as well as the wheels' own.
    s.enabled = false;
    EXPECT_FALSE(spinwheel::preview_wheel(s, "big").has_value());
    const std::map<std::string, std::string> thresholds = {{"bare", "3000"}, {"big", "1000"}, {"off", "2000"}};
    EXPECT_EQ(spinwheel::wheel_thresholds(s), thresholds) << "every wheel, on or off";
}

TEST(SpinSelection, PreviewAndDonationRecords) {
    spinwheel::SpinWheel w{"w", true, true, "1000", weights({1})};
    // A preview has no donation behind it, so the wheel's own threshold stands in as the amount
    // and both donation fields are absent.
    auto preview = spinwheel::select_item(w, w.threshold_vnd, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(preview.ok());
    const json p = spinwheel::to_json(*preview);
    EXPECT_EQ(p["amountVnd"], "1000");
    // The two absent values are written differently: donationId is present as null, while
    // donorName is left out altogether.
    EXPECT_TRUE(p["donationId"].is_null());
    EXPECT_FALSE(p.contains("donorName"));
    EXPECT_EQ(p["preview"], true);
    EXPECT_EQ(p["mergeAdjacentSlots"], true);
    // A real spin whose donor is unknown carries its donation id but still has no donorName key.
    auto donation = spinwheel::select_item(w, "2000", std::string("d1"), std::nullopt, false);
    ASSERT_TRUE(donation.ok());
    const json d = spinwheel::to_json(*donation);
    EXPECT_EQ(d["donationId"], "d1");
    EXPECT_FALSE(d.contains("donorName"));
    // Items of weight 0 take no slots, so a wheel with two of them counts as having no items, and
    // the selection reports that instead of drawing.
    spinwheel::SpinWheel empty{"e", true, false, "1", weights({0, 0})};
    auto none = spinwheel::select_item(empty, "1", std::nullopt, std::nullopt, true);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "spinwheel_has_no_items");
}

TEST(SpinSelection, HistoryRowsTakeSnapshotValuesFirst) {
    // The wheels' present thresholds, used when a spin's own snapshot does not give one.
    const std::map<std::string, std::string> current = {{"w", "7000"}};
    struct Case {
        const char* name;
        std::string snapshot;
        std::string wheel_id;
        std::optional<std::string> donation_name;
        std::string threshold;
        std::optional<std::string> donor;
    };
    // A null or missing name in the snapshot falls back to the donation row, but a blank one does
    // not: it counts as an answer and gives no name. A snapshot that is not JSON is treated like
    // an empty one, and the row's name is trimmed. A wheel that is gone has no present threshold
    // either, so the result is an empty text.
    const Case cases[] = {
        {"snapshot wins", R"({"donorName":"Snap","thresholdVnd":"5000"})", "w", "Row", "5000", "Snap"},
        {"no threshold in snapshot", R"({"donorName":null})", "w", "Row", "7000", "Row"},
        {"wheel deleted", R"({})", "gone", std::nullopt, "", std::nullopt},
        {"blank snapshot name", R"({"donorName":"   "})", "w", "Row", "7000", std::nullopt},
        {"not json", "nope", "w", " Row ", "7000", "Row"},
    };
    for (const auto& c : cases) {
        spinwheel::SpinRow row;
        row.id = "s";
        row.wheel_id = c.wheel_id;
        row.amount_vnd = "1";
        row.wheel_snapshot = c.snapshot;
        // The offset is +07:00, so 03:04 on 2 January becomes 20:04 on 1 January in UTC; the
        // milliseconds must survive the change.
        row.created_at = "2026-01-02T03:04:05.678+07:00";
        row.donor_name = c.donation_name;
        auto entry = spinwheel::history_entry_from_row(row, current);
        ASSERT_TRUE(entry.ok()) << c.name;
        EXPECT_EQ(entry->threshold_vnd, c.threshold) << c.name;
        EXPECT_EQ(entry->donor_name, c.donor) << c.name;
        EXPECT_EQ(entry->created_at, "2026-01-01T20:04:05.678Z") << c.name;
    }
    spinwheel::SpinRow bad;
    bad.created_at = "2026-01-02T03:04:05Z";
    // The row is given one fault at a time: first a negative slot with a readable time, then slot
    // 0 with an unreadable time. Each message can then come from just one check.
    bad.selected_slot = -1;
    EXPECT_EQ(spinwheel::history_entry_from_row(bad, current).error().message(), "spinwheel selected slot invalid");
    bad.selected_slot = 0;
    bad.created_at = "yesterday";
    EXPECT_EQ(spinwheel::history_entry_from_row(bad, current).error().message(), "spinwheel createdAt invalid");
}

// ---- Goals ----------------------------------------------------------------------

json checkpoint(std::string id, std::string amount, std::string label = "Step") {
    return json{{"id", id}, {"amountVnd", amount}, {"label", label}};
}

// Same two steps as for the wheel: a document that cannot be read returns the reader's error and
// never reaches the validator.
Result<goals::GoalSettings> validate_goal(const json& doc) {
    auto read = goals::read_goal_settings(doc);
    if (!read.ok()) return read.error();
    return goals::validate_goal_settings(std::move(*read));
}

TEST(GoalSettings, FirstFailingCheckGivesItsCode) {
    struct Case {
        const char* name;
        json doc;
        const char* code;
    };
    // A theme given in a document must carry its template, or the reader refuses it, so each case
    // starts from a full theme and changes or adds the keys in extra.
    auto theme = [](json extra) {
        json t = {{"template", "neon"}, {"mode", "dark"}, {"accent", "pink"}, {"gray", "mauve"},
                  {"background", "transparent"}};
        t.update(extra);
        return t;
    };
    json cps100 = json::array();
    // Makes 101 checkpoints with amounts 1 to 101. The case sets the total to 1000, so each amount
    // is within it and just the count is over the limit of 100.
    for (int i = 1; i <= 101; ++i) cps100.push_back(checkpoint("c" + std::to_string(i), std::to_string(i)));
    // Two codes tell bad totals apart: goals_total_invalid for text that is no plain decimal,
    // leading blank included, and goals_settings_invalid for a number out of range or with a
    // fraction. Cases that set no total use the default of 1000000, which is why a checkpoint at
    // 1000000 passes and one at 1000001 does not. Amounts are parsed before ids are checked, and
    // font names and labels are measured after surrounding blanks are removed.
    const Case cases[] = {
        {"version 2 hides a bad total", json{{"schemaVersion", 2}, {"totalGoalVnd", "x"}}, "goals_schema_version_unsupported"},
        {"total letters", json{{"totalGoalVnd", "abc"}}, "goals_total_invalid"},
        {"total leading blank", json{{"totalGoalVnd", " 5"}}, "goals_total_invalid"},
        {"total empty", json{{"totalGoalVnd", ""}}, "goals_total_invalid"},
        {"total 0", json{{"totalGoalVnd", "0"}}, "goals_settings_invalid"},
        {"total -5", json{{"totalGoalVnd", "-5"}}, "goals_settings_invalid"},
        {"total fraction", json{{"totalGoalVnd", "1000000.5"}}, "goals_settings_invalid"},
        {"total 10^15+1", json{{"totalGoalVnd", "1000000000000001"}}, "goals_settings_invalid"},
        {"items 0", json{{"itemsPerPage", 0}}, "goals_settings_invalid"},
        {"items 13", json{{"itemsPerPage", 13}}, "goals_settings_invalid"},
        {"seconds 301", json{{"secondsPerPage", 301}}, "goals_settings_invalid"},
        {"101 checkpoints", json{{"totalGoalVnd", "1000"}, {"checkpoints", cps100}}, "goals_settings_invalid"},
        {"font size 41", json{{"progressTheme", theme({{"primaryFontSizePx", 41}})}}, "goals_settings_invalid"},
        {"font size 8", json{{"progressTheme", theme({{"primaryFontSizePx", 8}})}}, nullptr},
        {"font blank", json{{"checkpointsTheme", theme({{"fontFamily", "  "}})}}, "goals_settings_invalid"},
        {"font with tab", json{{"checkpointsTheme", theme({{"fontFamily", "A\tB"}})}}, "goals_settings_invalid"},
        {"font 121", json{{"checkpointsTheme", theme({{"fontFamily", std::string(121, 'a')}})}}, "goals_settings_invalid"},
        {"font 120 with blanks around", json{{"checkpointsTheme", theme({{"fontFamily", " " + std::string(120, 'a') + " "}})}},
         nullptr},
        {"colour short form", json{{"progressTheme", theme({{"accentColor", "#fff"}})}}, "goals_settings_invalid"},
        {"template capital", json{{"progressTheme", theme({{"template", "Neon"}})}}, "goals_settings_invalid"},
        {"amount with comma", json{{"checkpoints", {checkpoint("a", "5,0")}}}, "goal_checkpoint_amount_invalid"},
        {"bad amount before bad id", json{{"checkpoints", {checkpoint("a b", "x")}}}, "goal_checkpoint_amount_invalid"},
        {"id with point", json{{"checkpoints", {checkpoint("a.b", "5")}}}, "goal_checkpoint_invalid_or_duplicate"},
        {"id 81", json{{"checkpoints", {checkpoint(std::string(81, 'a'), "5")}}}, "goal_checkpoint_invalid_or_duplicate"},
        {"ids differ in case", json{{"checkpoints", {checkpoint("a", "5"), checkpoint("A", "6")}}}, nullptr},
        {"amounts 5000 and 5000.0", json{{"checkpoints", {checkpoint("a", "5000"), checkpoint("b", "5000.0")}}},
         "goal_checkpoint_invalid_or_duplicate"},
        {"amount above total", json{{"checkpoints", {checkpoint("a", "1000001")}}}, "goal_checkpoint_invalid_or_duplicate"},
        {"amount equal to total", json{{"checkpoints", {checkpoint("a", "1000000")}}}, nullptr},
        {"label blank", json{{"checkpoints", {checkpoint("a", "5", "   ")}}}, "goal_checkpoint_invalid_or_duplicate"},
        {"label bell", json{{"checkpoints", {checkpoint("a", "5", "a\x07")}}}, "goal_checkpoint_invalid_or_duplicate"},
        {"label 161", json{{"checkpoints", {checkpoint("a", "5", std::string(161, 'x'))}}},
         "goal_checkpoint_invalid_or_duplicate"},
        {"label 160 after collapsing", json{{"checkpoints", {checkpoint("a", "5", "  " + std::string(160, 'x') + "  ")}}},
         nullptr},
    };
    for (const auto& c : cases) {
        auto result = validate_goal(c.doc);
        if (c.code == nullptr) {
            EXPECT_TRUE(result.ok()) << c.name << ": " << (result.ok() ? "" : result.error().message());
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error().message(), c.code) << c.name;
        }
    }
}

TEST(GoalSettings, NormalFormSortsCheckpointsAndWritesPlainAmounts) {
    // The checkpoints come in the order c, a, b and in three number forms; 30000, +10_000.00 and
    // 2e4 must sort as 10000, 20000, 30000. The tab and the double blanks in the label collapse to
    // single blanks.
    auto valid = validate_goal(json{{"totalGoalVnd", "1e15"},
                                    {"checkpoints",
                                     {checkpoint("c", "30000", " three\t  steps "), checkpoint("a", "+10_000.00"),
                                      checkpoint("b", "2e4")}}});
    ASSERT_TRUE(valid.ok()) << valid.error().message();
    EXPECT_EQ(valid->total_goal_vnd, "1000000000000000");
    ASSERT_EQ(valid->checkpoints.size(), 3u);
    EXPECT_EQ(valid->checkpoints[0].amount_vnd, "10000");
    EXPECT_EQ(valid->checkpoints[1].amount_vnd, "20000");
    EXPECT_EQ(valid->checkpoints[2].amount_vnd, "30000");
    EXPECT_EQ(valid->checkpoints[2].label, "three steps");
    // The normal form is a fixed point: validating it once more gives an equal value.
    EXPECT_EQ(*goals::validate_goal_settings(*valid), *valid);
}

TEST(GoalSettings, ReaderRules) {
    // Unknown keys are ignored and missing ones keep their defaults, so the result differs from
    // the defaults in the one flag that was given.
    auto partial = goals::read_goal_settings(json{{"enabled", true}, {"unknown", 1}});
    ASSERT_TRUE(partial.ok());
    goals::GoalSettings expected = goals::default_goal_settings();
    expected.enabled = true;
    EXPECT_EQ(*partial, expected);
    // Types are strict: an amount must be text, a whole number may not be written as 5.0, and a
    // theme must name its template.
    const json unreadable[] = {
        json{{"totalGoalVnd", 5}},
        json{{"itemsPerPage", 5.0}},
        json{{"progressTheme", {{"mode", "dark"}, {"accent", "pink"}, {"gray", "mauve"}, {"background", "solid"}}}},
    };
    for (const auto& doc : unreadable) EXPECT_FALSE(goals::read_goal_settings(doc).ok()) << doc.dump();
}

TEST(GoalCheckpoints, StandingAtTheSessionTotal) {
    goals::GoalSettings settings = goals::default_goal_settings();
    settings.checkpoints = {{"c10", "10000", "Ten"}, {"c20", "20000", "Twenty"}, {"c30", "30000", "Thirty"}};
    using Ids = std::vector<std::string>;
    struct Case {
        const char* name;
        Ids source_totals;
        Ids stored;
        const char* total;
        Ids reached;
        Ids forgotten;
    };
    // A checkpoint is reached when the summed total is at or above its amount: 15000 + 5000
    // reaches 20000 exactly. What is stored does not keep a checkpoint reached: at 9999 c10 and
    // c20 are both given up. The forgotten list holds every set checkpoint that is not reached,
    // stored or not, and stored ids that are no longer set come before them.
    const Case cases[] = {
        {"no donations yet", {}, {}, "0", {}, {"c10", "c20", "c30"}},
        {"sources add up, exactly at a checkpoint", {"15000", "5000"}, {}, "20000", {"c10", "c20"}, {"c30"}},
        {"totals in any decimal form", {"1.5e4", "5000.00"}, {"c10"}, "20000", {"c10", "c20"}, {"c30"}},
        {"fallen below again", {"9999"}, {"c10", "c20"}, "9999", {}, {"c10", "c20", "c30"}},
        {"a checkpoint no longer set is forgotten first", {"30000"}, {"gone", "c10"}, "30000",
         {"c10", "c20", "c30"}, {"gone"}},
    };
    for (const auto& c : cases) {
        auto standing = goals::checkpoint_standing(settings, c.source_totals, c.stored);
        ASSERT_TRUE(standing.ok()) << c.name;
        EXPECT_EQ(standing->current_total_vnd, c.total) << c.name;
        EXPECT_EQ(standing->reached, c.reached) << c.name;
        EXPECT_EQ(standing->forgotten, c.forgotten) << c.name;
    }
    // One unreadable source fails the whole standing; it is not skipped, which would give a total
    // that is too low.
    auto unreadable_total = goals::checkpoint_standing(settings, {"10000", "lots"}, {});
    ASSERT_FALSE(unreadable_total.ok());
    EXPECT_EQ(unreadable_total.error().code(), "decimal_invalid");
    // A checkpoint whose amount cannot be read fails the standing too, even when the sources are
    // fine.
    settings.checkpoints.push_back({"bad", "ten", "Bad"});
    EXPECT_FALSE(goals::checkpoint_standing(settings, {"10000"}, {}).ok());
}

// ---- Leaderboard ----------------------------------------------------------------

json board_doc() {
    // Starts from the defaults as written out, because the reader insists on keys such as topN and
    // showCard. The ticker is taken out so that a case can add one with a single field and leave
    // the rest to the defaults.
    json doc = json::parse(leaderboard::to_text(leaderboard::default_settings()));
    doc.erase("ticker");
    return doc;
}

TEST(LeaderboardSettings, FirstFailingCheckGivesItsMessage) {
    struct Case {
        const char* name;
        const char* pointer;
        json value;
        const char* message;
    };
    // The table keeps c_str() pointers into this string, so it has to live as long as the cases
    // do.
    const std::string ticker = "Thiết lập ticker không hợp lệ: kiểm tra cỡ chữ, màu, tốc độ và thời gian nghỉ";
    const Case cases[] = {
        {"topN 2", "/topN", 2, "Top N phải nằm trong khoảng 3–30"},
        {"topN 31", "/topN", 31, "Top N phải nằm trong khoảng 3–30"},
        {"topN 30", "/topN", 30, nullptr},
        {"title blank", "/title", "   ", "Tiêu đề Leaderboard phải có 1–80 ký tự"},
        {"title 81", "/title", std::string(81, 'a'), "Tiêu đề Leaderboard phải có 1–80 ký tự"},
        {"version 2", "/schemaVersion", 2, "Leaderboard schemaVersion không được hỗ trợ"},
        {"template capital", "/theme/template", "Broadcast", "Template Leaderboard không hợp lệ"},
        {"winxp", "/theme/template", "winxp", nullptr},
        {"mode", "/theme/mode", "dim", "Light/Dark hoặc độ phủ Leaderboard không hợp lệ"},
        {"colour beyond F", "/theme/titleColor", "#ffffgg", "Màu Leaderboard phải có dạng #RRGGBB"},
        {"upper-case colour", "/theme/titleColor", "#ABCDEF", nullptr},
        {"font 161", "/theme/titleFontFamily", std::string(161, 'a'), "Font Leaderboard không hợp lệ"},
        {"font 160", "/theme/titleFontFamily", std::string(160, 'a'), nullptr},
        {"size", "/theme/rankFontSizePx", 49, "Cỡ chữ Leaderboard không hợp lệ"},
        {"ticker delay 61", "/ticker", json{{"repeatDelaySeconds", 61}}, ticker.c_str()},
        {"ticker delay -1", "/ticker", json{{"repeatDelaySeconds", -1}}, ticker.c_str()},
        {"ticker speed 19", "/ticker", json{{"speedPxPerSecond", 19}}, ticker.c_str()},
        {"ticker title 81", "/ticker", json{{"title", std::string(81, 'a')}}, ticker.c_str()},
        {"ticker title empty", "/ticker", json{{"title", ""}}, nullptr},
    };
    for (const auto& c : cases) {
        json doc = board_doc();
        // The pointer replaces a value at any depth, or adds the ticker that board_doc removed.
        doc[json::json_pointer(c.pointer)] = c.value;
        auto read = leaderboard::read_settings(doc);
        // Each of these documents must be readable: values out of range are left to the validator,
        // whose message is what the table compares.
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
        auto checked = leaderboard::validate_settings(*read);
        if (c.message == nullptr) {
            EXPECT_TRUE(checked.ok()) << c.name;
        } else {
            ASSERT_FALSE(checked.ok()) << c.name;
            EXPECT_EQ(checked.error().message(), c.message) << c.name;
        }
    }
    // With both faults present the ticker's message comes out, so the ticker is checked before the
    // schema version.
    json both = board_doc();
    both["schemaVersion"] = 2;
    both["ticker"] = json{{"position", "left"}};
    EXPECT_EQ(leaderboard::validate_settings(*leaderboard::read_settings(both)).error().message(), ticker);
}

TEST(LeaderboardSettings, ReaderDefaultsAndRefusals) {
    json doc = board_doc();
    // Themes without these keys are still read, and each missing key takes its default, so the
    // whole theme equals a default one.
    for (const char* key : {"nameColor", "rankColor", "amountColor", "titleUnderline"}) doc["theme"].erase(key);
    doc["ticker"] = json{{"enabled", true}};
    auto read = leaderboard::read_settings(doc);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->theme, leaderboard::LeaderboardTheme{});
    EXPECT_TRUE(read->ticker.enabled);
    EXPECT_EQ(read->ticker.title, "Leaderboard: ");
    // showCard and topN have no such fallback: without them the document is refused.
    json no_show_card = board_doc();
    no_show_card["theme"].erase("showCard");
    EXPECT_FALSE(leaderboard::read_settings(no_show_card).ok());
    json no_top = board_doc();
    no_top.erase("topN");
    EXPECT_FALSE(leaderboard::read_settings(no_top).ok());
    // A null ticker is not the same as a missing one. The missing one takes the defaults; the null
    // is refused.
    json null_ticker = board_doc();
    null_ticker["ticker"] = nullptr;
    EXPECT_FALSE(leaderboard::read_settings(null_ticker).ok());
    json float_size = board_doc();
    float_size["theme"]["titleFontSizePx"] = 20.0;
    EXPECT_FALSE(leaderboard::read_settings(float_size).ok());
}

TEST(Leaderboard, DonorKeysGroupSpellingsOfOneName) {
    struct Case {
        const char* name;
        const char* key;
    };
    // The key drops blanks and leading @ signs, collapses inner blanks and lowers the case,
    // Vietnamese letters included. An @ inside a name stays. A name of nothing but @ signs or an
    // ideographic space has an empty key. The literals with byte escapes are split because the
    // following c would be read as a hex digit.
    const Case cases[] = {
        {"An", "an"},           {"@an ", "an"},          {"  @@An   Nguyen ", "an nguyen"},
        {"\xC4\x90\xE1\xBB\xA9" "c", "\xC4\x91\xE1\xBB\xA9" "c"},  // capital D with stroke
        {"@@@", ""},            {"\xE3\x80\x80", ""},    {"a@b", "a@b"},
    };
    for (const auto& c : cases) EXPECT_EQ(leaderboard::donor_key(c.name), c.key) << c.name;
    // Collapsing blanks on its own keeps the @ and the letter case, so it suits a name that is
    // shown, not one used for grouping.
    EXPECT_EQ(leaderboard::collapse_whitespace("  @An \t B  "), "@An B");
}

TEST(Leaderboard, TheBoardShowsTheSettingsTopDonorsFromRowsAndFromRunningTotals) {
    const std::vector<leaderboard::DonationRow> rows = {{"An", "youtube", "300", "2025-01-01T00:00:01.000Z", 1},
                                                        {"Binh", "zypage", "200", "2025-01-01T00:00:02.000Z", 2},
                                                        {"Chi", "youtube", "100", "2025-01-01T00:00:03.000Z", 3}};
    leaderboard::LeaderboardSettings settings = leaderboard::default_settings();
    // Two is below the 3 that the validator demands, so ranking takes the settings as given and
    // cuts the three donors to two.
    settings.top_n = 2;
    auto read = leaderboard::rank_board(settings, rows);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->settings, settings);
    ASSERT_EQ(read->entries.size(), 2u);
    EXPECT_EQ(read->entries[0].donor_name, "An");
    EXPECT_EQ(read->entries[1].donor_name, "Binh");
    leaderboard::DonorTotals totals;
    for (const auto& row : rows) ASSERT_TRUE(totals.add(row).ok());
    // A board from running totals must match, to the letter, the one worked out from the full list
    // of rows; otherwise it would depend on which way it was built.
    EXPECT_EQ(leaderboard::to_text(leaderboard::rank_board(settings, totals)), leaderboard::to_text(*read));
    EXPECT_FALSE(leaderboard::rank_board(settings, {{"X", "y", "ten", "t", 4}}).ok());
}

TEST(Leaderboard, RankingUsesExactTotalsThenCountsThenKeys) {
    // The first three rows are one donor: 5000.50 + 4999.50 + 10000 = 20000 exactly. Pair reaches
    // 10000 in two donations. The zero amount and the two names with empty keys must not appear at
    // all.
    const std::vector<leaderboard::DonationRow> rows = {
        {"An", "youtube", "5000.50", "2026-01-01T00:00:01.000Z"},
        {"@an ", "onecomme", "4999.50", "2026-01-01T00:00:02.000Z"},
        {"AN", "youtube", "10000", "2026-01-01T00:00:03.000Z"},
        {"Nine", "youtube", "9000", "2026-01-01T00:00:04.000Z"},
        {"Ten", "youtube", "10000", "2026-01-01T00:00:05.000Z"},
        {"Tie-b", "youtube", "10000", "2026-01-01T00:00:06.000Z"},
        {"Zero", "youtube", "0", "2026-01-01T00:00:07.000Z"},
        {"@@", "youtube", "100", "2026-01-01T00:00:08.000Z"},
        {"   ", "youtube", "100", "2026-01-01T00:00:09.000Z"},
        {"Pair", "youtube", "5000", "2026-01-01T00:00:10.000Z"},
        {"Pair", "youtube", "5000", "2026-01-01T00:00:11.000Z"},
    };
    auto ranked = leaderboard::rank_donors(rows, 30);
    ASSERT_TRUE(ranked.ok());
    std::vector<std::string> keys;
    for (const auto& e : *ranked) keys.push_back(e.donor_key);
    // After an with 20000, three donors tie at 10000: pair leads with two donations against one,
    // then ten precedes tie-b by key. Nine is last because 9000 is less as a number, though
    // greater as text.
    EXPECT_EQ(keys, (std::vector<std::string>{"an", "pair", "ten", "tie-b", "nine"}));
    const auto& an = ranked->front();
    EXPECT_EQ(an.total_vnd, "20000");
    // Of the three spellings the one from the latest donation is shown, while the sources are
    // listed once each in alphabetical order.
    EXPECT_EQ(an.donor_name, "AN");
    EXPECT_EQ(an.event_count, 3);
    EXPECT_EQ(an.sources, (std::vector<std::string>{"onecomme", "youtube"}));
    EXPECT_EQ(an.last_donation_at, "2026-01-01T00:00:03.000Z");
    // The limit cuts the ranked list of five to three.
    auto top3 = leaderboard::rank_donors(rows, 3);
    ASSERT_TRUE(top3.ok());
    EXPECT_EQ(top3->size(), 3u);
    auto bad = leaderboard::rank_donors({{"X", "y", "ten", "t"}}, 10);
    EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace korvanel
