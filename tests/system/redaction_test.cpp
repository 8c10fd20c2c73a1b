// The two redaction rule sets, the secret-named members and the bounded
// copies of JSON values.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "redaction/bounded_json.h"
#include "redaction/redaction.h"
#include "redaction/redaction_engine.h"

namespace korvanel::system {
namespace {

using redaction::RedactionBudget;
using redaction::SensitiveValues;

struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(LogTextRedaction, Table) {
    const TextCase cases[] = {
        {"23 letters stay", "code abcdefghijklmnopqrstuvw end", "code abcdefghijklmnopqrstuvw end"},
        {"24 letters go", "code abcdefghijklmnopqrstuvwx end", "code [secret] end"},
        {"url takes the e-mail with it", "see https://x.test/a?u=bob@example.com now", "see [url] now"},
        {"e-mail", "mail bob.smith@example.com.", "mail [email]."},
        {"windows profile path to the end of line", "at C:\\Users\\bob\\AppData\\x.log failed\nnext",
         "at [local-path]\nnext"},
        {"drive path outside Users stays", "at D:\\Games\\x.log", "at D:\\Games\\x.log"},
        {"linux home path to the end of line", "open /home/alice/.config/korvanel/x failed\nok",
         "open [local-path]\nok"},
        {"root home", "open /root/data x\n", "open [local-path]\n"},
        {"rootfs is no home", "open /rootfs/x", "open /rootfs/x"},
        {"unicode words count whole", "Đường đi", "Đường đi"},
    };
    for (const auto& c : cases) EXPECT_EQ(redaction::redact_log_text(c.input), c.expected) << c.name;
}

TEST(LogTextRedaction, KeepsTheFirst2000CharactersOnly) {
    std::string text;
    for (int i = 0; i < 1500; ++i) text += "đ ";  // 3,000 characters
    const std::string out = redaction::redact_log_text(text);
    EXPECT_EQ(korvanel::text::code_point_count(out), 2000u);
    EXPECT_EQ(redaction::redact_text(text), text);
}

TEST(DiagnosticTextRedaction, Table) {
    const TextCase cases[] = {
        {"url with a token query goes whole", "GET https://api.test/x?access_token=abc123 ok", "GET [url] ok"},
        {"escaped url", R"(see "https:\/\/a.test\/x" )", R"(see "[url]" )"},
        {"percent-encoded url", "u=https%3A%2F%2Fa.test%2Fx end", "u=[url] end"},
        {"bearer and credential are one secret", "Authorization Bearer abc.def-ghi", "Authorization [secret]"},
        {"password assignment", "user password=hunter2 next", "user [secret] next"},
        {"quoted value with blanks", R"(db_password: "a b c" rest)", "[secret] rest"},
        {"home path takes the blank before it", "file /home/alice/x.txt", "file[local-path]"},
        {"windows path", "at C:/Games/x", "at [local-path]"},
        {"network path", R"(at \\server\share\x)", "at [local-path]"},
        {"e-mail", "contact a.b@example.org", "contact [email]"},
        {"vendor token", "tok ghp_ABCDEFGHIJKLMNOPQRSTUV x", "tok [secret] x"},
        {"aws key id", "id AKIAABCDEFGHIJKLMNOP x", "id [secret] x"},
        {"jwt", "t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig x", "t [secret] x"},
        {"long run", "r " + std::string(48, 'a') + " x", "r [secret] x"},
        {"47 characters stay", "r " + std::string(47, 'a') + " x", "r " + std::string(47, 'a') + " x"},
        {"private key without an end", "k -----BEGIN RSA PRIVATE KEY-----\nMIIB\nabc", "k [secret]"},
        {"private key block", "a -----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY----- b", "a [secret] b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redaction::redact_text(c.input), c.expected) << c.name;
        // The interpreter's form, used where the JIT is not available, agrees.
        EXPECT_EQ(redaction::engine::apply_all(redaction::engine::diagnostic_rules(), c.input, false), c.expected) << c.name;
    }
}

TEST(DiagnosticTextRedaction, TheInterpreterStaysWithinItsBudgetOnAHostileRun) {
    const std::string run(65'536, 'a');  // a scheme that never ends: every start position fails late
    const auto started = std::chrono::steady_clock::now();
    const std::string out = redaction::engine::apply_all(redaction::engine::diagnostic_rules(), run, false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(out.find(std::string(64, 'a')), std::string::npos);
}

TEST(DiagnosticTextRedaction, AHostileTextEndsInItsMarkerInsteadOfStalling) {
    // Nested near-misses of the assignment rule; whatever the engine does
    // within its limits, nothing of a secret-looking value survives.
    std::string text;
    for (int i = 0; i < 65'536 / 8; ++i) text += "tokenxx-";
    text += "=leak";
    const std::string out = redaction::redact_text(text);
    EXPECT_EQ(out.find("leak"), std::string::npos);
}

TEST(SensitiveKeys, Names) {
    for (const char* name : {"Client-Id", "client_id", "apiKey", "X-Api-Key", "cursor", "dsn", "refreshToken",
                             "sessionId", "Cookie"}) {
        EXPECT_TRUE(redaction::is_sensitive_key(name)) << name;
    }
    for (const char* name : {"author", "keyword", "cursorPosition", "keys", "message"}) {
        EXPECT_FALSE(redaction::is_sensitive_key(name)) << name;
    }
}

TEST(SensitiveValuesCollection, LimitsAndNesting) {
    Json doc = {{"token", "abc"},
                {"password", std::string(2049, 'p')},
                {"nested", R"({"apiKey":"inner-secret"})"},
                {"plain", "visible"}};
    redaction::SensitiveValues values = redaction::sensitive_values_of(doc);
    EXPECT_EQ(values.values, (std::set<std::string, std::less<>>{"abc", "inner-secret"}));

    Json many = Json::object();
    for (int i = 0; i < 127; ++i) many["s" + std::to_string(1000 + i)] = Json{{"secret", "v" + std::to_string(1000 + i)}};
    // Walked in key order: the 129th distinct value is not collected.
    Json group = Json::array({many, Json{{"token", "x128"}}, Json{{"token", "x129"}}});
    values = redaction::sensitive_values_of(group);
    EXPECT_EQ(values.values.size(), 128u);
    EXPECT_TRUE(values.values.contains("x128"));
    EXPECT_FALSE(values.values.contains("x129"));
}

TEST(BoundedJson, CutsAndMarkers) {
    redaction::SensitiveValues none;
    {
        redaction::RedactionBudget b{&none, 63};
        EXPECT_EQ(redaction::redact_json(Json{{"a", 1}}, b), Json("[truncated]"));
        EXPECT_TRUE(b.truncated);
    }
    {
        Json object = Json::object();
        for (int i = 0; i < 200; ++i) object["k" + std::to_string(1000 + i)] = i;
        redaction::RedactionBudget b{&none, 1'000'000};
        Json out = redaction::redact_json(object, b);
        EXPECT_EQ(out.size(), 129u);  // 128 members and the marker
        EXPECT_EQ(out["_diagnosticTruncated"], true);
        EXPECT_TRUE(out.contains("k1127"));
        EXPECT_FALSE(out.contains("k1128"));
    }
    {
        Json array = Json::array();
        for (int i = 0; i < 200; ++i) array.push_back(i);
        redaction::RedactionBudget b{&none, 1'000'000};
        Json out = redaction::redact_json(array, b);
        ASSERT_EQ(out.size(), 129u);
        EXPECT_EQ(out.back(), "[truncated]");
    }
    {
        Json deep = 1;
        for (int i = 0; i < 16; ++i) deep = Json::array({deep});
        redaction::RedactionBudget b{&none, 1'000'000};
        Json out = redaction::redact_json(deep, b);
        const Json* at = &out;
        for (int i = 0; i < 16; ++i) at = &(*at)[0];
        EXPECT_EQ(*at, "[truncated]");
    }
    {
        std::string text;
        while (text.size() < 5000) text += "ab cd ";
        text.resize(5000);
        redaction::RedactionBudget b{&none, 8000};
        Json out = redaction::redact_string(text, b);
        EXPECT_EQ(out.get<std::string>(), text.substr(0, 1328) + "[truncated]");
        EXPECT_TRUE(b.truncated);
    }
}

TEST(BoundedJson, ProtectedAndKeptMembers) {
    redaction::SensitiveValues values;
    values.values = {"ab", "hunter22"};
    redaction::RedactionBudget b{&values, 1'000'000};
    const std::string watch = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
    Json doc = {{"password", false},
                {"apiToken", "x"},
                {"homeDirectory", "/home/a"},
                {"downloadPath", "x"},
                {"url", nullptr},
                {"canonicalYouTubeUrl", watch},
                {"other", Json{{"canonicalYouTubeUrl", "https://www.youtube.com/watch?v=short"}}},
                {"rendererType", "liveChatSponsorshipsGiftPurchaseAnnouncementRenderer"},
                {"label", "liveChatSponsorshipsGiftPurchaseAnnouncementRenderer"},
                {"note", "pw hunter22 and ab"},
                {"exact", "ab"},
                {"json", R"({"message":"call https://x.test"})"},
                {"broken", "{not json"},
                {"huge", "[" + std::string(70'000, ' ') + "]"}};
    Json out = redaction::redact_json(doc, b);
    EXPECT_EQ(out["password"], false);
    EXPECT_EQ(out["apiToken"], "[redacted]");
    EXPECT_EQ(out["homeDirectory"], "[redacted]");
    EXPECT_EQ(out["downloadPath"], "[redacted]");
    EXPECT_TRUE(out["url"].is_null());
    EXPECT_EQ(out["canonicalYouTubeUrl"], watch);
    EXPECT_EQ(out["other"]["canonicalYouTubeUrl"], "[redacted]");
    EXPECT_EQ(out["rendererType"], "liveChatSponsorshipsGiftPurchaseAnnouncementRenderer");
    EXPECT_EQ(out["label"], "[secret]");
    EXPECT_EQ(out["note"], "pw [redacted] and ab");
    EXPECT_EQ(out["exact"], "[redacted]");
    EXPECT_EQ(out["json"], (Json{{"message", "call [url]"}}));
    EXPECT_EQ(out["broken"], "{not json");
    EXPECT_EQ(out["huge"], "[unparsed-structured-data]");
    EXPECT_TRUE(redaction::has_canonical_youtube_link(out));
}

}  // namespace
}  // namespace korvanel::system
