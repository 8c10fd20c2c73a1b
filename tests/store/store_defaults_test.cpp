#include <unistd.h>

#include "core/crypto.h"
#include "store/store.h"
#include "temp_folder.h"

namespace korvanel::store::store_defaults {
namespace {

namespace fs = std::filesystem;

class StoreDefaultsTest : public store::testing::TempFolder {
protected:
    Locations loc(bool packaged = true) const { return {packaged, root() / "app", root() / "home"}; }
    fs::path source(const std::string& p) const { return root() / "app" / "StoreDefaults" / p; }
    fs::path target(const std::string& p) const { return root() / "home" / p; }
    fs::path marker() const { return target("data/store-defaults-v1.complete"); }
    // Writes the starter files and a manifest listing them (digests of their
    // contents unless given).
    void package(const std::vector<std::pair<std::string, std::string>>& files,
                 const std::string& digest_override = "") {
        std::string entries;
        for (const auto& [path, content] : files) {
            // Refused paths need no file; never write outside the test folder.
            if (!path.starts_with("/") && path.find("..") == std::string::npos) {
                write_file(source(path), content);
            }
            if (!entries.empty()) entries += ",";
            const std::string digest = digest_override.empty() ? crypto::sha256_hex(content) : digest_override;
            std::string escaped;
            for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
            entries += R"({"path":")" + escaped + R"(","sha256":")" + digest + R"("})";
        }
        write_file(source("manifest.json"), R"({"schemaVersion":1,"files":[)" + entries + "]}");
    }
    std::string code_of(const Locations& l) const {
        auto st = install(l);
        return st.ok() ? "ok" : st.error().message();
    }
};

TEST_F(StoreDefaultsTest, PortableEditionTouchesNothing) {
    package({{"media/stickers/a.png", "A"}});
    EXPECT_EQ(code_of(loc(false)), "ok");
    EXPECT_FALSE(fs::exists(root() / "home"));
}

TEST_F(StoreDefaultsTest, CopiesCheckedFilesOnceAndKeepsTheUsersOwn) {
    package({{"media/stickers/a.png", "A"}, {"media/sounds/x/y.mp3", "Y"}, {"voices/Korvanel-Voices.json", "{}"}});
    write_file(target("media/sounds/x/y.mp3"), "user's own");
    EXPECT_EQ(code_of(loc()), "ok");
    EXPECT_EQ(read_file(target("media/stickers/a.png")), "A");
    EXPECT_EQ(read_file(target("media/sounds/x/y.mp3")), "user's own");
    EXPECT_EQ(read_file(target("voices/Korvanel-Voices.json")), "{}");
    EXPECT_EQ(read_file(marker()), "1\n");

    // With the marker in place nothing is read, not even a missing manifest.
    fs::remove(source("manifest.json"));
    fs::remove(target("media/stickers/a.png"));
    EXPECT_EQ(code_of(loc()), "ok");
    EXPECT_FALSE(fs::exists(target("media/stickers/a.png")));
}

TEST_F(StoreDefaultsTest, MissingManifest) {
    EXPECT_EQ(code_of(loc()), "Store starter assets are missing");
}

TEST_F(StoreDefaultsTest, ManifestLimits) {
    write_file(source("manifest.json"), R"({"schemaVersion":2,"files":[]})");
    EXPECT_EQ(code_of(loc()), "Invalid Store defaults manifest");
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 257; ++i) many.push_back({"media/stickers/" + std::to_string(i) + ".png", "x"});
    package(many);
    EXPECT_EQ(code_of(loc()), "Invalid Store defaults manifest");
    EXPECT_FALSE(fs::exists(target("media")));
}

class StoreDefaultsPathTest : public StoreDefaultsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoreDefaultsPathTest, RefusesPathOutsideTheStarterFolders) {
    package({{"media/stickers/ok.png", "ok"}, {GetParam(), "ok"}});
    EXPECT_EQ(code_of(loc()), "Invalid Store default path");
    EXPECT_FALSE(fs::exists(target("media/stickers/ok.png")));
    EXPECT_FALSE(fs::exists(marker()));
}

INSTANTIATE_TEST_SUITE_P(Paths, StoreDefaultsPathTest,
                         ::testing::Values("media/stickers/../a.png", "media//a.png", "media/stickers/a.",
                                           "media/stickers/a ", "media\\stickers\\a.png", "media/stickers/c:a",
                                           "voices/other.json", "fonts/a.ttf", "/media/stickers/a.png",
                                           "media/stickers/ok.png"));

TEST_F(StoreDefaultsTest, UpperCaseDigestIsAMismatch) {
    std::string upper = crypto::sha256_hex("A");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    package({{"media/stickers/a.png", "A"}}, upper);
    EXPECT_EQ(code_of(loc()), "Store default hash mismatch");
}

TEST_F(StoreDefaultsTest, FolderInPlaceOfTargetStopsWithoutMarker) {
    package({{"media/stickers/a.png", "A"}});
    fs::create_directories(target("media/stickers/a.png"));
    EXPECT_EQ(code_of(loc()), "Store default target is not a file");
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(StoreDefaultsTest, OversizedSourceIsRefused) {
    package({{"media/stickers/big.bin", "x"}});
    // A sparse file: the size check comes before any read.
    ASSERT_EQ(::truncate(source("media/stickers/big.bin").c_str(), 33'554'433), 0);
    EXPECT_EQ(code_of(loc()), "Store default too large");
}

TEST_F(StoreDefaultsTest, LinkInTargetPathIsRefused) {
    package({{"media/stickers/a.png", "A"}});
    fs::create_directories(root() / "elsewhere");
    fs::create_directories(target("media"));
    fs::create_directory_symlink(root() / "elsewhere", target("media/stickers"));
    EXPECT_EQ(code_of(loc()), "Store defaults cannot use links");
    EXPECT_FALSE(fs::exists(root() / "elsewhere" / "a.png"));
}

}  // namespace
}  // namespace korvanel::store::store_defaults
