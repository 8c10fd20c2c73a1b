/*
 * Checks the records that pass in and out of the engine as JSON: money events, timer states, event
 * outcomes and history bundles. Most tests send a text through a reader, inspect the Result, and
 * compare the text written back as a string, so a changed key name, key order or null rule shows
 * at once. Two constant documents, a minimal event and a one-donation bundle, are the starting
 * points that tests patch before reading. The text-bounding and timer-view tests work on values in
 * memory and take their instant as an argument, so nothing here depends on a store or on the
 * clock.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "engine_records/history_bundle.h"
#include "engine_records/history_texts_table.h"
#include "engine_records/money_event.h"
#include "engine_records/recorded_texts.h"
#include "engine_records/timer_state.h"

namespace korvanel::runtime {
namespace {

// Optional members such as message, originalMoney and raw are left out and donor is empty, so when
// a patched copy is refused the patch alone is the cause.
constexpr const char* kMinimal =
    R"({"source":"wescan","externalId":"e1","type":"donation","donor":{},"quantity":1,"occurredAt":"2025-01-02T03:04:05Z"})";

// Two members missing from the input still appear in the output, allowZeroAmount as false and raw
// as null, while originalMoney and membershipLevel stay out altogether. Code that consumes this
// form has to tell these two kinds of absence apart.
TEST(MoneyEventRecord, MinimalEventReadsCompleteAndWritesSorted) {
    auto event = read_money_event(kMinimal);
    // ASSERT stops the test here, because the lines below dereference the Result. The streamed
    // error text is evaluated only on failure, so error() is not asked of a good Result.
    ASSERT_TRUE(event.ok()) << event.error().full_text();
    EXPECT_FALSE(event->original_money);
    EXPECT_FALSE(event->membership_level);
    EXPECT_FALSE(event->vnd_snap_hint);
    EXPECT_FALSE(event->allow_zero_amount);
    EXPECT_TRUE(event->raw.is_null());
    // The whole text is compared, not a part of it, so one additional key in the record fails the
    // test. Keys come out by name and not in the order of kMinimal, where source stands first.
    EXPECT_EQ(write_sorted(to_json(*event)),
              R"({"allowZeroAmount":false,"donor":{},"externalId":"e1","occurredAt":"2025-01-02T03:04:05Z",)"
              R"("quantity":1,"raw":null,"source":"wescan","type":"donation"})");
}

TEST(MoneyEventRecord, AbsentOptionalsAreLeftOutAndValuationIsSkippedOnRead) {
    MoneyEvent event;
    event.source = "youtube";
    event.external_id = "x";
    event.donor.name = "An";
    // The first two values are the amount and the method; the five empty ones must leave no key
    // behind, which the exact valuation object searched for below proves.
    EventValuation v{"147000", "configured", {}, {}, {}, {}, {}};
    const std::string text = write_sorted(to_json_valued(event, v));
    EXPECT_NE(text.find(R"("donor":{"name":"An"})"), std::string::npos);
    EXPECT_NE(text.find(R"("type":"donation","valuation":{"amountVnd":"147000","method":"configured"})"),
              std::string::npos);
    // The text still carries its valuation member. The reader passes over it, so a stored valued
    // event can be read back as a plain event without stripping it first.
    auto back = read_money_event(text);
    ASSERT_TRUE(back.ok()) << back.error().full_text();
    EXPECT_EQ(back->donor.name, "An");
    EXPECT_FALSE(back->donor.id);
    // Unlike to_json, which writes "raw":null for an event without a payload, the normalized
    // document has no raw key at all.
    EXPECT_EQ(write_sorted(normalized_document(event, v)).find("\"raw\""), std::string::npos);
}

struct ReadCase {
    const char* name;
    const char* patch;  // merged into the minimal event
    bool ok;
};

class MoneyEventReadTest : public ::testing::TestWithParam<ReadCase> {};

// A merge patch merges nested objects and deletes a member whose patch value is null. Null
// therefore can't be tested through this table, and the cases for it are written out as full texts
// in NullRules.
TEST_P(MoneyEventReadTest, ReadsOrRefuses) {
    Json doc = Json::parse(kMinimal);
    doc.merge_patch(Json::parse(GetParam().patch));
    auto event = read_money_event(doc.dump());
    EXPECT_EQ(event.ok(), GetParam().ok) << (event.ok() ? "" : event.error().full_text());
}

// The reader is strict about JSON types, spelling and incomplete objects but leaves value ranges
// alone: quantity 0 and a blank externalId read, while 1.5 and "1" do not. Case names become part
// of the test name, where GoogleTest allows letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MoneyEventReadTest,
    ::testing::Values(
        ReadCase{"money_as_text", R"({"originalMoney":{"amount":"5.00","currency":"usd"}})", true},
        ReadCase{"money_as_number", R"({"originalMoney":{"amount":5,"currency":"USD"}})", false},
        ReadCase{"money_missing_currency", R"({"originalMoney":{"amount":"5"}})", false},
        ReadCase{"type_other_case", R"({"type":"Donation"})", false},
        ReadCase{"type_unknown", R"({"type":"tip"})", false},
        ReadCase{"quantity_fraction", R"({"quantity":1.5})", false},
        ReadCase{"quantity_text", R"({"quantity":"1"})", false},
        ReadCase{"quantity_zero_reads", R"({"quantity":0})", true},
        ReadCase{"blank_external_id_reads", R"({"externalId":"  "})", true},
        ReadCase{"unknown_key_skipped", R"({"extra":{"a":1}})", true},
        ReadCase{"hint_partial", R"({"vndSnapHint":{"quantumVnd":"1000"}})", false},
        ReadCase{"occurred_without_offset", R"({"occurredAt":"2025-01-02T03:04:05"})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// These texts go to the reader directly. Passing them through Json::parse first would keep just
// one of the doubled source keys, and the duplicate would never reach the reader.
TEST(MoneyEventRecord, NullRules) {
    // null means absent for optional members but not for allowZeroAmount.
    EXPECT_TRUE(read_money_event(R"({"source":"s","externalId":"e","type":"donation","donor":{"id":null},)"
                                 R"("quantity":1,"occurredAt":"2025-01-02T03:04:05Z","originalMoney":null})")
                    .ok());
    // Leaving allowZeroAmount out reads as false, but an explicit null is refused.
    EXPECT_FALSE(read_money_event(R"({"source":"s","externalId":"e","type":"donation","donor":{},)"
                                  R"("quantity":1,"occurredAt":"2025-01-02T03:04:05Z","allowZeroAmount":null})")
                     .ok());
    // A repeated key is an error even though both values are valid text; neither "s" nor "t"
    // silently wins.
    EXPECT_FALSE(read_money_event(R"({"source":"s","source":"t","externalId":"e","type":"donation","donor":{},)"
                                  R"("quantity":1,"occurredAt":"2025-01-02T03:04:05Z"})")
                     .ok());
}

// Fractions are written in groups of three digits, as few as hold the value: .0015 becomes
// .001500, .002 stays, and .000 disappears. Offsets are folded into UTC, so 10:04:05+07:00 comes
// back as 03:04:05Z.
TEST(MoneyEventRecord, InstantsKeepTheirPrecisionAndComeBackInUtc) {
    // The 1677 and 2262 rows lie one nanosecond outside what a signed 64-bit count of nanoseconds
    // from 1970 can hold, so an implementation on that type fails here. In the year 0001 row the
    // offset moves the instant back across a year boundary into year 0000.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"2025-01-02T03:04:05.0015Z", "2025-01-02T03:04:05.001500Z"},
        {"2025-01-02T03:04:05.002Z", "2025-01-02T03:04:05.002Z"},
        {"2025-01-02T03:04:05.000Z", "2025-01-02T03:04:05Z"},
        {"2025-01-02T10:04:05.123456789+07:00", "2025-01-02T03:04:05.123456789Z"},
        // A stored event may carry any four-digit year (a history file dates
        // its donations so), at the same precision.
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"0001-01-01T06:00:00.000000001+07:00", "0000-12-31T23:00:00.000000001Z"},
        {"1600-02-29T12:00:00.5Z", "1600-02-29T12:00:00.500Z"},
        {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191Z"},
        {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808Z"},
        {"2300-06-15T08:30:00.000250Z", "2300-06-15T08:30:00.000250Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        Json doc = Json::parse(kMinimal);
        doc["occurredAt"] = c.in;
        auto event = read_money_event(doc.dump());
        ASSERT_TRUE(event.ok()) << c.in;
        EXPECT_EQ(to_json(*event)["occurredAt"], c.out) << c.in;
    }
}

// Appends whole pieces only, so the result never ends inside a multi-byte character but may
// overshoot: four-byte pieces with at_least 10,010 give 2,503 pieces, or 10,012 bytes. The piece
// must not be empty, or the loop would not end.
std::string repeated(std::string_view piece, std::size_t at_least) {
    std::string out;
    while (out.size() < at_least) out += piece;
    return out;
}

// What a platform may send beyond a donation record's bounds is kept within
// them: the display texts cut between two characters with the cut shown, the
// external id with a digest of the whole so that no two ids become one.
TEST(RecordedTexts, LongDisplayTextsAreCutBetweenCharactersWithTheCutShown) {
    using Text = std::optional<std::string>* (*)(MoneyEvent&);
    // Lambdas without captures convert to the plain pointer type Text, which lets one loop run
    // over three different members of the event.
    const Text name = [](MoneyEvent& e) { return &e.donor.name; };
    const Text message = [](MoneyEvent& e) { return &e.message; };
    const Text level = [](MoneyEvent& e) { return &e.membership_level; };
    // Bounds are looked up in the same table the engine uses, so the checks follow a changed
    // bound. A name bound of 600 or more would send the 600-byte sample down the unchanged branch
    // of the loop.
    const std::size_t name_max = history_texts::max_bytes("donorName");
    const struct {
        const char* name;
        Text text;
        std::size_t max;
        std::string sent;
    } cases[] = {
        {"ascii name of 600 bytes", name, name_max, std::string(600, 'a')},
        {"name of two- and three-byte letters", name, name_max, repeated("Nguyễn Thị Ánh ", 600)},
        {"name at its bound", name, name_max, std::string(name_max, 'n')},
        {"message of 12,000 bytes", message, history_texts::max_bytes("message"), std::string(12'000, 'm')},
        {"message of four-byte emoji", message, history_texts::max_bytes("message"), repeated("\xF0\x9F\x8E\x89", 10'010)},
        {"level of 1,200 bytes", level, history_texts::max_bytes("membershipLevel"), repeated("Hạng ", 1'200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MoneyEvent e;
        *c.text(e) = c.sent;
        bound_recorded_texts(e);
        const std::string kept = **c.text(e);
        // A text exactly at its bound is kept byte for byte; the ellipsis appears only when
        // something was cut.
        if (c.sent.size() <= c.max) {
            EXPECT_EQ(kept, c.sent);
            continue;
        }
        EXPECT_LE(kept.size(), c.max);
        // The ellipsis takes three bytes and a UTF-8 character at most four, so fewer than seven
        // bytes may go unused. For a bound of 500 the kept text must be longer than 493 bytes.
        EXPECT_GT(kept.size(), c.max - 3 - 4) << "all that fits is kept";
        EXPECT_TRUE(text::is_valid_utf8(kept));
        ASSERT_EQ(kept.substr(kept.size() - 3), "…");
        // rfind with position 0 can match only at the start, which makes this a prefix test on the
        // text without its three-byte ellipsis.
        EXPECT_EQ(c.sent.rfind(kept.substr(0, kept.size() - 3), 0), 0u) << "the start is kept as sent";
    }
}

TEST(RecordedTexts, LongExternalIdsStayApartAndStayThemselves) {
    const std::size_t max = history_texts::max_bytes("externalId");
    const auto bounded = [](std::string id) {
        MoneyEvent e;
        e.external_id = std::move(id);
        bound_recorded_texts(e);
        return e.external_id;
    };
    const std::string shared(max, 'x');
    // An id exactly at the bound is stored as it came, with no digest added.
    EXPECT_EQ(bounded(shared), shared);
    const std::string first = bounded(shared + "-first");
    const std::string second = bounded(shared + "-second");
    // The third id is made of multi-byte letters, so that shortening it would yield invalid UTF-8
    // if the cut ignored character boundaries.
    for (const auto& id : {first, second, bounded(repeated("Mã số ", 3 * max))}) {
        EXPECT_LE(id.size(), max);
        EXPECT_TRUE(text::is_valid_utf8(id));
    }
    EXPECT_NE(first, second) << "two ids sharing their start are two events";
    // Bounding has to be deterministic: a random suffix would also keep ids apart, but would turn
    // a resent donation into a new one.
    EXPECT_EQ(bounded(shared + "-first"), first) << "a resent frame is still the same event";
    EXPECT_EQ(first.rfind(shared.substr(0, 400), 0), 0u) << "the start stays readable";
}

// Paused and stopped timers report their stored seconds, never below zero. A running timer reports
// deadline minus now, rounded up to whole seconds, so 10.001 s gives 11 and exactly 3 s gives 3. A
// deadline that is past, missing or unreadable gives 0.
TEST(TimerStateRecord, ViewAtAnInstant) {
    const Instant now = *time::parse_rfc3339("2025-01-01T00:00:00Z");
    const struct {
        const char* mode;
        std::optional<std::string> deadline;
        std::int64_t remaining;
        std::int64_t expected;
    } cases[] = {
        {"paused", std::nullopt, 120, 120},
        {"stopped", std::nullopt, -5, 0},
        {"running", "2024-12-31T23:59:56.800Z", 0, 0},   // passed 3.2 s ago
        {"running", "2025-01-01T00:00:10.001Z", 0, 11},  // 10.001 s away
        {"running", "2025-01-01T00:00:00.001Z", 0, 1},
        {"running", "2025-01-01T00:00:03.000Z", 0, 3},
        {"running", "2025-01-01T00:00:01.200Z", 0, 2},
        {"running", "not a time", 0, 0},
        {"running", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        TimerState s{"s1", c.mode, c.deadline, c.remaining, 4, "t", 0};
        EXPECT_EQ(timer_state_at(s, now).computed_remaining_seconds, c.expected)
            << c.mode << " " << c.deadline.value_or("-");
    }
}

// The two records treat absence differently: a timer state writes "deadline":null, while an
// outcome leaves out its empty donation, reason and timer.
TEST(TimerStateRecord, JsonFormsOfStateAndOutcome) {
    TimerState paused{"s1", "paused", std::nullopt, 30, 2, "2025-01-01T00:00:00.000Z", 30};
    EXPECT_EQ(write_sorted(to_json(paused)),
              R"({"computedRemainingSeconds":30,"deadline":null,"mode":"paused","remainingSeconds":30,)"
              R"("sessionId":"s1","updatedAt":"2025-01-01T00:00:00.000Z","version":2})");
    EventOutcome outcome{OutcomeKind::duplicate, "r1", std::nullopt, 0, std::nullopt, std::nullopt};
    EXPECT_EQ(write_sorted(to_json(outcome)), R"({"addedSeconds":0,"outcome":"duplicate","rawEventId":"r1"})");
}

// Keys stand in the order the bundle writer emits them and nulls are spelled out, because the
// round trip compares against this very text.
constexpr const char* kBundle =
    R"({"schemaVersion":1,"exportedAt":"2025-01-01T00:00:00.000Z","timer":{"remainingSeconds":5,"mode":"paused"},)"
    R"("donations":[{"id":"d1","rawEventId":"r1","ledgerId":null,"source":"wescan","externalId":"e1",)"
    R"("eventType":"donation","donorName":null,"message":null,"quantity":2,"membershipLevel":null,)"
    R"("originalAmount":null,"originalCurrency":null,"amountVnd":null,"valuationMethod":null,)"
    R"("status":"needs_review","reviewReason":"money_missing","addedSeconds":0,"ruleSnapshot":null,)"
    R"("occurredAt":"2025-01-01T00:00:00.000Z","createdAt":"2025-01-01T00:00:00.000Z"}],"timerEvents":[]})";

TEST(HistoryBundleRecord, RoundTripKeepsDeclarationOrderAndNulls) {
    auto bundle = read_history_bundle(kBundle);
    ASSERT_TRUE(bundle.ok()) << bundle.error().full_text();
    EXPECT_EQ(to_text(*bundle), kBundle);
    // to_object serves the sorted form of a donation, in contrast to to_text above; addedSeconds
    // now comes first and the null valuationMethod last.
    const std::string object = write_sorted(to_object(bundle->donations[0]));
    EXPECT_EQ(object.rfind(R"({"addedSeconds":0,)", 0), 0u);
    EXPECT_NE(object.find(R"("valuationMethod":null})"), std::string::npos);
}

TEST(HistoryBundleRecord, RefusalsAndLeniency) {
    Json doc = Json::parse(kBundle);
    // An unknown member inside a donation is passed over, so a file with additional fields can
    // still be read.
    doc["donations"][0]["future"] = true;
    EXPECT_TRUE(read_history_bundle(doc.dump()).ok());
    Json bad_quantity = Json::parse(kBundle);
    // The value is dumped as 2.0, which equals 2 but is a floating-point number in JSON, and is
    // refused for that reason.
    bad_quantity["donations"][0]["quantity"] = 2.0;
    EXPECT_FALSE(read_history_bundle(bad_quantity.dump()).ok());
    Json no_events = Json::parse(kBundle);
    no_events.erase("timerEvents");
    auto refused = read_history_bundle(no_events.dump());
    ASSERT_FALSE(refused.ok());
    // The refusal has to name the missing member, so that the reader of the message can find the
    // place in the file.
    EXPECT_NE(refused.error().full_text().find("timerEvents"), std::string::npos);
}

}  // namespace
}  // namespace korvanel::runtime
