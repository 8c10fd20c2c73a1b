// Installing and updating the Warudo bridge plug-in against fake Warudo
// trees: folder discovery through Steam's library list and running
// processes, the link-free walk, the owned-file writes, the sealed receipt,
// the rendered plug-in (checked by mono's C# parser when it is installed),
// and the updater's check, confirmation and roll-back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/crypto.h"
#include "state_fixture.h"
#include "store/store.h"
#include "throwing_sticker/warudo/bridge_client.h"
#include "throwing_sticker/warudo/plugin_install.h"
#include "throwing_sticker/warudo/plugin_template.h"
#include "throwing_sticker/warudo/plugin_updater.h"

namespace korvanel::throwing_sticker::testing {
namespace {

namespace fs = std::filesystem;
namespace install = warudo::install;
namespace updater = warudo::updater;

// Both lists start empty, so a test that does not fill them has nothing to discover and depends on
// the folder it passes.
struct FakeLocator final : install::WarudoLocator {
    std::vector<fs::path> roots;
    std::vector<fs::path> running;
    std::vector<fs::path> steam_roots() const override { return roots; }
    std::vector<fs::path> running_warudo() const override { return running; }
};

class WarudoInstallTest : public StateTest {
protected:
    // A Warudo folder as Steam lays it out.
    fs::path make_warudo(const fs::path& relative) {
        // The two program files contain just the letters that open a Windows executable, so what
        // makes this a Warudo folder is that they exist at these paths. The Playground folder is
        // made separately because it starts out empty.
        root_.write(relative / "Warudo.exe", "MZ");
        root_.write(relative / "Warudo_Data/Managed/Warudo.Core.dll", "MZ");
        fs::create_directories(root_.path() / relative / "Warudo_Data/StreamingAssets/Playground");
        return root_.path() / relative;
    }
    fs::path plugin(const fs::path& folder) { return folder / "Warudo_Data/StreamingAssets/Playground/KorvanelBridge.cs"; }

    Status setup(std::optional<std::string> folder) {
        // Passing no folder leaves the search to locator_, while a given folder is used as it
        // stands.
        return install::setup(*state_, install::WarudoSetup{std::move(folder)}, locator_);
    }

    std::string key() {
        // Reads the key without asking for one to be made. A failure gives an empty string.
        auto k = warudo::pairing_key(*state_, false);
        return k.ok() ? *k : std::string();
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void write(const fs::path& p, const std::string& text) {
        // Binary mode keeps the bytes exact, which the comparisons with whole file contents need.
        // The stream closes on return, so the text is on disk before the next read.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string update_state() { return state_->lock()->warudo_update.value("state", ""); }
    std::string with_version(std::string text, const std::string& version) {
        // Replaces what stands between the version prefix and the next quote, so the result
        // differs from the input in its version alone. The text must contain the prefix.
        const auto at = text.find(std::string(warudo::kVersionPrefix)) + warudo::kVersionPrefix.size();
        text.replace(at, text.find('"', at) - at, version);
        return text;
    }

    FakeLocator locator_;
};

TEST_F(WarudoInstallTest, SetupWritesTheOwnedPluginOnlyIntoThePlaygroundAndStoresTheReceipt) {
    const fs::path warudo = make_warudo("Games/Warudo");
    ASSERT_TRUE(setup(warudo.string()).ok());
    const std::string text = read(plugin(warudo));
    ASSERT_TRUE(text.starts_with(warudo::kOwnershipHeader));
    // The key and the port are written into the source as C# constants. The port's marker remains
    // as a trailing comment, while the markers for the key and the sound must be gone.
    EXPECT_NE(text.find("const string PairingKey = \"" + key() + "\";"), std::string::npos);
    EXPECT_NE(text.find("const int Port = 19192; // __KORVANEL_PORT__"), std::string::npos);
    EXPECT_EQ(text.find("__KORVANEL_PAIRING_KEY__"), std::string::npos);
    EXPECT_EQ(text.find("__KORVANEL_EXPLOSION_WAV__"), std::string::npos);
    EXPECT_LT(warudo::plugin_template().size(), install::kOwnedFileLimit);
    struct stat st {};
    ASSERT_EQ(::stat(plugin(warudo).c_str(), &st), 0);
    // Only the owner may read or write the file, since it holds the pairing key in plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing else appeared beside it.
    std::size_t files = 0;
    // Counts everything in the folder, so a temporary file left behind by the write would show up
    // here.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(plugin(warudo).parent_path())) ++files;
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(update_state(), "waiting");
    auto receipt = install::read_install_record(*state_);
    ASSERT_TRUE(receipt.ok() && *receipt);
    EXPECT_EQ((*receipt)->root, warudo.string());
    // The hash is taken over the exact bytes on disk, so a later change to the file can be
    // noticed.
    EXPECT_EQ((*receipt)->hash, crypto::sha256_hex(text));

    // Again with the same settings: the same bytes in the same file.
    const auto inode = st.st_ino;
    ASSERT_TRUE(store::put_setting_text(*store_, install::kReceiptSettingsKey, "\"\"").ok());
    ASSERT_TRUE(setup(warudo.string()).ok());
    ASSERT_EQ(::stat(plugin(warudo).c_str(), &st), 0);
    // An unchanged inode shows that the file was left in place and not replaced by a new one with
    // the same content.
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(read(plugin(warudo)), text);
    receipt = install::read_install_record(*state_);
    ASSERT_TRUE(receipt.ok() && *receipt);
}

TEST_F(WarudoInstallTest, TheRenderedPluginParsesAsCSharp) {
    // The shell's exit status tells whether the parser is installed. Where it is not, the test is
    // skipped and does not count as a failure.
    if (std::system("command -v mcs >/dev/null 2>&1") != 0) GTEST_SKIP() << "mono-mcs is not installed";
    const fs::path warudo = make_warudo("Warudo");
    ASSERT_TRUE(setup(warudo.string()).ok());
    const fs::path copy = root_.path() / "KorvanelBridge.cs";
    fs::copy_file(plugin(warudo), copy);
    // With --parse the compiler reads the syntax without resolving types, so Warudo's own
    // assemblies are not needed.
    const std::string command = "mcs --parse '" + copy.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(WarudoInstallTest, FoldersThroughLinksOrWithControlCharactersAreRefused) {
    const fs::path warudo = make_warudo("real/Warudo");
    // The link is a parent of the chosen folder while "Warudo" itself is a real directory. Looking
    // at the last part of the path alone would let it through.
    fs::create_directory_symlink(root_.path() / "real", root_.path() / "link");
    auto linked = setup((root_.path() / "link/Warudo").string());
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().message(), install::kTextUnsafe);
    EXPECT_FALSE(fs::exists(plugin(warudo)));

    // A control character makes the path itself invalid, which has its own text. The relative path
    // and the network path below are well formed but count as unsafe, and a plain folder without
    // Warudo's files is reported as not being Warudo.
    auto broken = setup(warudo.string() + "\n");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message(), install::kTextInvalidPath);
    auto relative = setup("Warudo");
    EXPECT_EQ(relative.error().message(), install::kTextUnsafe);
    auto network = setup("//server/share/Warudo");
    EXPECT_EQ(network.error().message(), install::kTextUnsafe);
    auto empty_folder = setup(root_.path().string());
    EXPECT_EQ(empty_folder.error().message(), install::kTextNotWarudo);

    // A Playground that is a link is not a safe place to write.
    const fs::path other = root_.path() / "other";
    root_.write("other/Warudo.exe", "MZ");
    root_.write("other/Warudo_Data/Managed/Warudo.Core.dll", "MZ");
    fs::create_directories(root_.path() / "elsewhere");
    fs::create_directories(other / "Warudo_Data/StreamingAssets");
    fs::create_directory_symlink(root_.path() / "elsewhere", other / "Warudo_Data/StreamingAssets/Playground");
    // The folder has both program files, so the link is the only thing wrong with it. The check
    // after this shows that nothing was written through it.
    EXPECT_EQ(setup(other.string()).error().message(), install::kTextNoPlayground);
    EXPECT_TRUE(fs::is_empty(root_.path() / "elsewhere"));
}

TEST_F(WarudoInstallTest, AFileThatIsNotOursIsNeverOverwritten) {
    const fs::path warudo = make_warudo("Warudo");
    // Without the ownership header the file belongs to someone else, and it must be unchanged
    // after the refusal.
    write(plugin(warudo), "// someone else's plug-in\n");
    auto foreign = setup(warudo.string());
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().message(), install::kTextForeign);
    EXPECT_EQ(read(plugin(warudo)), "// someone else's plug-in\n");

    // The header alone does not make a file ours: with 300,000 characters after it, the file is
    // refused with a different text.
    write(plugin(warudo), std::string(warudo::kOwnershipHeader) + std::string(300'000, 'x'));
    EXPECT_EQ(setup(warudo.string()).error().message(), install::kTextNotOurs);

    fs::remove(plugin(warudo));
    // The target carries the right header, so its content would pass. It is the link that is
    // refused, and the target keeps its bytes.
    root_.write("target.cs", std::string(warudo::kOwnershipHeader) + "\n");
    fs::create_symlink(root_.path() / "target.cs", plugin(warudo));
    EXPECT_EQ(setup(warudo.string()).error().message(), install::kTextLink);
    EXPECT_EQ(read(root_.path() / "target.cs"), std::string(warudo::kOwnershipHeader) + "\n");
    // None of the three refusals has left a receipt behind.
    EXPECT_FALSE(install::read_install_record(*state_)->has_value());
}

TEST_F(WarudoInstallTest, APortBelow1024FailsWithoutTouchingTheFile) {
    const fs::path warudo = make_warudo("Warudo");
    // 1023 is the highest port that is refused. The port comes from the settings in the state, and
    // it is checked before anything is written.
    state_->lock()->settings.warudo_port = 1023;
    auto failed = setup(warudo.string());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), "warudo_setup_failed");
    EXPECT_FALSE(fs::exists(plugin(warudo)));
}

TEST_F(WarudoInstallTest, DiscoveryReadsSteamLibrariesAndRunningWarudoOnce) {
    const fs::path steam = root_.path() / "home/.steam/steam";
    const fs::path library = root_.path() / "Games";
    make_warudo("home/.steam/steam/steamapps/common/Warudo");
    make_warudo("Games/steamapps/common/Warudo");
    // The list names the main Steam folder again and the second library.
    root_.write("home/.steam/steam/steamapps/libraryfolders.vdf",
                "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                    library.string() + "\"\n\t}\n}\n");
    // The two folders are each named twice: the Steam one as a root and as library 0, the other as
    // library 1 and by its running program. Each is returned once, and the running one comes
    // first.
    locator_.roots = {steam};
    locator_.running = {library / "steamapps/common/Warudo/Warudo.exe"};
    const auto found = install::find_warudo_folders(locator_);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], library / "steamapps/common/Warudo");
    EXPECT_EQ(found[1], steam / "steamapps/common/Warudo");

    // A blank folder falls back to discovery; nothing found is its own text.
    ASSERT_TRUE(setup("   ").ok());
    // When several folders are found, setup takes the first, here the one whose Warudo is running.
    EXPECT_TRUE(fs::exists(plugin(found[0])));
    locator_ = FakeLocator{};
    EXPECT_EQ(setup(std::nullopt).error().message(), install::kTextNotFound);
}

TEST(WarudoLocatorText, LibraryListsAndCommandLines) {
    std::string vdf;
    // The list escapes its backslashes, so each path has two in the text and one after reading. 33
    // entries go in and 32 come out, which is the most that are taken.
    for (int i = 0; i < 33; ++i) vdf += "  \"path\"  \"D:\\\\Steam" + std::to_string(i) + "\"\n";
    const auto libraries = install::library_paths(vdf);
    ASSERT_EQ(libraries.size(), 32u);
    EXPECT_EQ(libraries[0].string(), "D:\\Steam0");

    // Arguments in a command line are separated by NUL bytes, so each string is given its length.
    // Wine maps drive Z: to the root directory, so that path can be translated, while a path on C:
    // gives none. The file name must match as a whole, so NotWarudo.exe is no match.
    struct Case {
        std::string cmdline;
        std::optional<std::string> path;
    } cases[] = {
        {std::string("Z:\\home\\mai\\Warudo\\Warudo.exe\0-screen-fullscreen\0", 47), "/home/mai/Warudo/Warudo.exe"},
        {std::string("/usr/bin/wine\0C:\\Games\\Warudo\\Warudo.exe\0", 41), std::nullopt},
        {std::string("/home/mai/Warudo/Warudo.exe\0", 28), "/home/mai/Warudo/Warudo.exe"},
        {std::string("/usr/bin/NotWarudo.exe\0", 23), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = install::warudo_from_command_line(c.cmdline);
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.path) << c.cmdline;
    }
}

// ---- Updater ----------------------------------------------------------------------

TEST_F(WarudoInstallTest, AnOlderOwnPluginIsUpdatedConfirmedOrRolledBack) {
    const fs::path warudo = make_warudo("Warudo");
    ASSERT_TRUE(setup(warudo.string()).ok());
    const std::string current = read(plugin(warudo));
    // Only the version differs. The header and the key are still those of this installation, so
    // the file counts as its own.
    const std::string older = with_version(current, "1.0.7");
    write(plugin(warudo), older);
    ASSERT_TRUE(store::put_setting_text(*store_, install::kReceiptSettingsKey, "\"\"").ok());

    auto checked = updater::check_and_update(*state_, locator_);
    EXPECT_EQ(checked.error().code(), "warudo_update_location");  // no receipt and nothing discovered
    locator_.roots = {};
    locator_.running = {warudo / "Warudo.exe"};
    checked = updater::check_and_update(*state_, locator_);
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    EXPECT_TRUE(*checked);
    EXPECT_EQ(update_state(), "updating");
    EXPECT_EQ(read(plugin(warudo)), current);
    auto receipt = install::read_install_record(*state_);
    ASSERT_TRUE(receipt.ok() && *receipt);
    // The receipt keeps the whole text of the replaced file, which is what a roll-back writes
    // back.
    EXPECT_EQ((*receipt)->previous, older);

    // Not confirmed in time: the older file comes back and the update is not tried again.
    ASSERT_TRUE(updater::roll_back(*state_).ok());
    EXPECT_EQ(read(plugin(warudo)), older);
    EXPECT_EQ(state_->lock()->warudo_update.value("reason", ""), "warudo_update_rolled_back");
    // The failure is remembered, so the same update is refused instead of being written and rolled
    // back again and again.
    EXPECT_EQ(updater::check_and_update(*state_, locator_).error().code(), "warudo_update_rolled_back");

    // A new install clears the failed mark; the next check writes again and a
    // bridge reporting the version confirms it.
    write(plugin(warudo), older);
    ASSERT_TRUE(store::put_setting_text(*store_, install::kReceiptSettingsKey, "\"\"").ok());
    ASSERT_TRUE(*updater::check_and_update(*state_, locator_));
    // A bridge still reporting 1.0.7 is running the old code and confirms nothing. Only the
    // version that was written counts.
    EXPECT_FALSE(*updater::verify_installed(*state_, "1.0.7"));
    ASSERT_TRUE(*updater::verify_installed(*state_, "1.0.8"));
    EXPECT_EQ(update_state(), "current");
    EXPECT_FALSE((*install::read_install_record(*state_))->previous.has_value());
    // Confirmation has dropped the previous text, so rolling back now succeeds without changing
    // the file.
    ASSERT_TRUE(updater::roll_back(*state_).ok());
    EXPECT_EQ(read(plugin(warudo)), current);
}

TEST_F(WarudoInstallTest, TheUpdaterLeavesNewerChangedAndForeignPluginsAlone) {
    const fs::path warudo = make_warudo("Warudo");
    ASSERT_TRUE(setup(warudo.string()).ok());
    const std::string current = read(plugin(warudo));
    ASSERT_TRUE(store::put_setting_text(*store_, install::kReceiptSettingsKey, "\"\"").ok());
    locator_.running = {warudo / "Warudo.exe"};

    // 1.1.0 is above the 1.0.8 on offer, so the check succeeds, returns false and leaves the file
    // as it is.
    write(plugin(warudo), with_version(current, "1.1.0"));
    EXPECT_FALSE(*updater::check_and_update(*state_, locator_));
    EXPECT_EQ(update_state(), "newer");
    EXPECT_EQ(read(plugin(warudo)), with_version(current, "1.1.0"));

    // The version is the current one but the text is not, so somebody has edited the file. That is
    // an error, and the edit is not silently overwritten.
    write(plugin(warudo), current + "// changed\n");
    EXPECT_EQ(updater::check_and_update(*state_, locator_).error().code(), "warudo_update_modified");

    // A pre-release comes before its release, so 1.0.8-beta is older than 1.0.8 and is replaced.
    write(plugin(warudo), with_version(current, "1.0.8-beta"));
    EXPECT_TRUE(*updater::check_and_update(*state_, locator_));
    EXPECT_EQ(read(plugin(warudo)), current);

    // Another installation's plug-in does not count.
    std::string theirs = current;
    const std::string mine = key();
    // Only the key changes, to another one of the same length. The header and version still fit,
    // so it is the key that ties a plug-in to this installation, and the folder is treated as if
    // nothing had been found.
    theirs.replace(theirs.find(mine), mine.size(), std::string(64, 'c'));
    write(plugin(warudo), theirs);
    ASSERT_TRUE(store::put_setting_text(*store_, install::kReceiptSettingsKey, "\"\"").ok());
    EXPECT_EQ(updater::check_and_update(*state_, locator_).error().code(), "warudo_update_location");
}

TEST_F(WarudoInstallTest, AReceiptThatDoesNotOpenStopsTheJob) {
    ASSERT_TRUE(warudo::pairing_key(*state_, true).ok());
    // A receipt that is present but cannot be opened is not taken for a missing one. Both the
    // check and the roll-back stop, because neither can tell what was installed.
    ASSERT_TRUE(store::put_setting_text(*store_, install::kReceiptSettingsKey, "\"AAAA.BBBB.CCCC\"").ok());
    auto checked = updater::check_and_update(*state_, locator_);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().code(), "warudo_receipt_unreadable");
    EXPECT_EQ(updater::roll_back(*state_).error().code(), "warudo_receipt_unreadable");
}

TEST(WarudoVersions, OrderBySemanticVersioning) {
    // Each entry must come before the next. The list covers numbers compared as numbers (beta.2
    // before beta.11), a number before a word (alpha.1 before alpha.beta), a shorter list before a
    // longer one, and a pre-release before its release.
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.8-beta", "1.0.8", "1.1.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = updater::parse_version(ordered[i]), b = updater::parse_version(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        EXPECT_LT(updater::compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    }
    // Build metadata after the plus sign does not affect the order, so the two are equal.
    EXPECT_EQ(updater::compare_versions(*updater::parse_version("1.0.8+build.5"), *updater::parse_version("1.0.8")), 0);
    // A missing part, a leading zero in a number, an empty pre-release and letters in place of
    // numbers give no version at all, so a garbled one is never compared.
    for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "a.b.c", ""}) EXPECT_FALSE(updater::parse_version(bad)) << bad;
}

}  // namespace
}  // namespace korvanel::throwing_sticker::testing

namespace korvanel::throwing_sticker::testing {
namespace {
TEST(WarudoLocatorLinux, ReadsThisMachinesProcessesWithoutHarm) {
    const auto locator = warudo::install::linux_locator();
    // This looks at the real processes of the machine, which may start and end during the scan, so
    // it is repeated and what it finds cannot be predicted. Only the limit of eight results is
    // checked, and that both calls return.
    for (int i = 0; i < 3; ++i) {
        const auto running = locator->running_warudo();
        EXPECT_LE(running.size(), 8u);
        const auto found = warudo::install::find_warudo_folders(*locator);
        (void)found;
    }
}
}  // namespace
}  // namespace korvanel::throwing_sticker::testing
