#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/ids.h"
#include "harness/temp_root.h"
#include "runtime/connectors/sealed.h"

namespace korvanel::runtime::connectors {
namespace {

const SettingsKey kKey = SettingsKey::from_key_text("0123456789abcdef0123456789abcdef-one");
const SettingsKey kOtherKey = SettingsKey::from_key_text("0123456789abcdef0123456789abcdef-two");

std::string code_of(const Result<std::string>& r) { return r.ok() ? "ok" : r.error().code(); }

TEST(SealedValue, FreshNonceEachTimeAndOpensWithTheSameKeyOnly) {
    auto a = encrypt_stored_token(kKey, std::string(64, 'x'));
    auto b = encrypt_stored_token(kKey, std::string(64, 'x'));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->size(), 128u);  // 16 + 1 + 22 + 1 + 88
    EXPECT_EQ(decrypt_stored_token(kKey, *a).value_or(""), std::string(64, 'x'));
    EXPECT_EQ(code_of(decrypt_stored_token(kOtherKey, *a)), "connector_settings_decrypt_failed");
}

TEST(SealedValue, MalformedTextsAreRefusedByShape) {
    auto sealed = seal_settings_text(kKey, "\"v\"");
    ASSERT_TRUE(sealed.ok());
    const std::string nonce = sealed->substr(0, 16), tag = sealed->substr(17, 22);
    struct Case {
        std::string text;
        const char* code;
    };
    const Case cases[] = {
        {"", "connector_settings_payload_invalid"},
        {"abc", "connector_settings_payload_invalid"},
        {*sealed + ".AAAA", "connector_settings_payload_invalid"},
        {nonce.substr(1) + "." + tag + ".AAAA", "connector_settings_payload_invalid"},
        {nonce + "A." + tag + ".AAAA", "connector_settings_payload_invalid"},
        {nonce + "." + tag + ".AAA=", "connector_settings_payload_invalid"},
        {" " + *sealed, "connector_settings_payload_invalid"},
        {nonce + "." + tag, "connector_settings_decrypt_failed"},
        {nonce + "." + (tag[0] == 'A' ? "B" : "A") + tag.substr(1) + "." + sealed->substr(40),
         "connector_settings_decrypt_failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of(open_settings_text(kKey, c.text)), c.code) << c.text;
}

TEST(SealedValue, WrongTypeIsTheParsersErrorAfterOpening) {
    auto sealed = encrypt_packaged_secret(kKey, Json{{"a", 1}});
    ASSERT_TRUE(sealed.ok());
    auto opened = decrypt_stored_token(kKey, *sealed);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), "json_wrong_type");
    EXPECT_EQ(decrypt_packaged_secret(kKey, *sealed).value_or(Json()), (Json{{"a", 1}}));
}

TEST(SettingsKeyFile, CreatedOwnerOnlyAndStableAcrossLoads) {
    testing::TempRoot root;
    const auto path = root.path() / "data" / "settings.key";
    auto first = load_token_encryption_key(path);
    ASSERT_TRUE(first.ok()) << first.error().full_text();
    const std::string text = root.read("data/settings.key");
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '\n');
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    auto sealed = encrypt_connector_settings(*first, ConnectorSettings{});
    ASSERT_TRUE(sealed.ok());
    auto again = load_token_encryption_key(path);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(read_connector_settings(*again, *sealed).ok());
}

TEST(SettingsKeyFile, KeyTextIsTrimmedAndAtLeast32Bytes) {
    testing::TempRoot root;
    const std::string key32(32, 'k');
    auto spaced = load_token_encryption_key(root.write("a.key", "  \n" + key32 + " \r\n"));
    auto plain = load_token_encryption_key(root.write("b.key", key32));
    ASSERT_TRUE(spaced.ok() && plain.ok());
    EXPECT_EQ(spaced->bytes(), plain->bytes());
    auto short_key = load_token_encryption_key(root.write("c.key", std::string(31, 'k') + "\n"));
    ASSERT_FALSE(short_key.ok());
    EXPECT_EQ(short_key.error().code(), "token_encryption_key_file_too_short");
}

// A key file that is there but unusable is refused for what it is, and never
// replaced by a new key: an empty one is also too short, a folder is no file.
TEST(SettingsKeyFile, DamagedFilesAreRefusedForWhatIsWrongAndLeftAsTheyAre) {
    struct Case {
        const char* name;
        std::string content;  // none: a folder stands where the file should
        const char* code;
        const char* cause;  // in the chain below the code, or nullptr
    };
    const Case cases[] = {
        {"empty", "", "token_encryption_key_file_too_short", "token_encryption_key_file_empty"},
        {"only_blanks", " \n\t\n", "token_encryption_key_file_too_short", "token_encryption_key_file_empty"},
        {"four_bytes", "k3y!", "token_encryption_key_file_too_short", nullptr},
        {"not_utf8", std::string(40, 'k') + "\xff\xfe", "token_encryption_key_file_invalid", nullptr},
        {"folder", {}, "token_encryption_key_file_unreadable", "system_error"},
    };
    testing::TempRoot root;
    for (const Case& c : cases) {
        const auto path = root.path() / c.name;
        if (std::string(c.name) == "folder") {
            std::filesystem::create_directory(path);
        } else {
            root.write(c.name, c.content);
        }
        auto key = load_token_encryption_key(path);
        ASSERT_FALSE(key.ok()) << c.name;
        EXPECT_EQ(key.error().code(), c.code) << c.name;
        EXPECT_EQ(key.error().has_code_in_chain({"token_encryption_key_file_empty"}),
                  c.cause != nullptr && std::string(c.cause) == "token_encryption_key_file_empty")
            << c.name;
        if (c.cause != nullptr) {
            EXPECT_TRUE(key.error().has_code_in_chain({c.cause})) << c.name;
        }
        if (std::string(c.name) == "folder") {
            EXPECT_TRUE(std::filesystem::is_directory(path));
        } else {
            EXPECT_EQ(root.read(c.name), c.content) << c.name;
        }
    }
}

}  // namespace
}  // namespace korvanel::runtime::connectors
