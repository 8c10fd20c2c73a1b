// The Updater as it is built from the configuration: the editions, an
// update source that is missing or not public https, and the refusals that
// need no network.
#include <gtest/gtest.h>

#include "core/async/io_runtime.h"
#include "core/json.h"
#include "harness/temp_root.h"
#include "system/updater.h"

namespace korvanel::system {
namespace {

AppConfig config_in(const testing::TempRoot& root, std::string manifest_url, bool packaged = false) {
    AppConfig c;
    c.root = root.path();
    c.data_root = root.path() / "data";
    c.instance_path = c.data_root / "instance.json";
    c.update_manifest_url = std::move(manifest_url);
    c.packaged = packaged;
    return c;
}

TEST(Updater, BuiltFromTheConfiguration) {
    testing::TempRoot root;
    async::IoRuntime io;
    const std::tuple<std::string, bool, std::string, std::string> table[] = {
        {"", false, "disabled", "portable"},
        {"  https://updates.example.test/stable/update-manifest.json \n", false, "idle", "portable"},
        {"https://updates.example.test/stable/update-manifest.json", true, "disabled", "microsoft_store"},
        {"http://updates.example.test/m.json", true, "disabled", "microsoft_store"},  // not looked at
    };
    for (const auto& [url, packaged, phase, distribution] : table) {
        SCOPED_TRACE(url);
        auto built = update_client(config_in(root, url, packaged), io);
        ASSERT_TRUE(built.ok()) << built.error().full_text();
        const Json status = *parse_json(update_status_text(update_status(**built)));
        EXPECT_EQ(status.size(), 19u);
        EXPECT_EQ(status["phase"], phase);
        EXPECT_EQ(status["distribution"], distribution);
        EXPECT_EQ(status["configured"], phase == "idle");
        // A check without a source changes nothing.
        if (phase == "disabled") {
            EXPECT_EQ(io.block_on(check_for_update(**built)).phase, "disabled");
        }
    }
    for (const auto& [url, message] : {std::pair{"http://updates.example.test/m.json", "update_manifest_url_must_be_public_https"},
                                       std::pair{"https://user@updates.example.test/m.json", "update_manifest_url_must_be_public_https"},
                                       std::pair{"not a url", "update_manifest_url_invalid"}}) {
        auto built = update_client(config_in(root, url), io);
        ASSERT_FALSE(built.ok()) << url;
        EXPECT_EQ(built.error().message(), message);
    }
}

TEST(Updater, RefusesWithoutAReleaseOrInThePackagedEdition) {
    testing::TempRoot root;
    async::IoRuntime io;
    auto portable = update_client(config_in(root, "https://updates.example.test/m.json"), io);
    ASSERT_TRUE(portable.ok());
    auto no_release = io.block_on(download_update(**portable));
    ASSERT_FALSE(no_release.ok());
    EXPECT_EQ(no_release.error().message(), "update_not_available");
    EXPECT_EQ(no_release.error().code(), "update_not_available");
    auto no_install = io.block_on(install_update(**portable, async::ShutdownSignal()));
    ASSERT_FALSE(no_install.ok());
    EXPECT_EQ(no_install.error().message(), "update_not_available");
    EXPECT_EQ(update_status(**portable).phase, "idle");

    auto packaged = update_client(config_in(root, "", true), io);
    ASSERT_TRUE(packaged.ok());
    for (auto outcome : {io.block_on(download_update(**packaged)), io.block_on(install_update(**packaged, async::ShutdownSignal()))}) {
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().message(), "Bản Flatpak được cập nhật qua Flatpak, không dùng gói ZIP.");
        EXPECT_EQ(outcome.error().code(), "update_packaged");
    }
}

TEST(Updater, AnUnreadableFailureRecordIsIgnored) {
    testing::TempRoot root;
    async::IoRuntime io;
    root.write("data/updates/last-install-failure.json", R"({"occurredAt":"t","message":"no target"})");
    auto built = update_client(config_in(root, "https://updates.example.test/m.json"), io);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(update_status(**built).phase, "idle");
    EXPECT_FALSE(update_status(**built).install_failure.has_value());
}

}  // namespace
}  // namespace korvanel::system
