// The owned profile root on disk: where it may live, who may open it, the
// lock, the logout marker and its forgetting, the browser choice, and the
// user secret layer its owner record rests on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "harness/temp_root.h"
#include "platform/user_secret.h"
#include "youtube_browser/youtube_browser.h"

namespace korvanel::youtube_browser {
namespace {

namespace fs = std::filesystem;
using testing::TempRoot;

// Each test gets its own data root, its own folder for the user's key and its own list of
// installed browsers. The last two travel through environment variables of the process, so
// TearDown clears them to keep them out of later tests.
class OwnedProfile : public ::testing::Test {
protected:
    void SetUp() override {
        data = root.path() / "streamer" / "data";
        fs::create_directories(data);
        xdg = root.path() / "xdg";
        ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        install("chrome=/usr/bin/true,edge=/usr/bin/false");
    }
    void TearDown() override {
        ::unsetenv("KORVANEL_TEST_BROWSERS");
        ::unsetenv("XDG_DATA_HOME");
    }
    // The table is a comma-separated list of family=program. A test may call this again halfway
    // through to change which browsers count as installed.
    static void install(const std::string& table) { ::setenv("KORVANEL_TEST_BROWSERS", table.c_str(), 1); }
    fs::path owned() const { return data / "youtube-web-session"; }
    // Takes the lease and gives it back on return, since it is a local variable. The helper can so
    // be called repeatedly, and it also serves to create the root where there is none yet.
    std::string code_of_lock() {
        auto lease = profile::lock(data, true);
        return lease.ok() ? std::string("ok") : lease.error().code();
    }
    // A file that cannot be opened reads as an empty string, so a comparison with expected text
    // fails instead of throwing.
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempRoot root;
    fs::path data;
    fs::path xdg;
};

// The inner block is the lifetime of the lease: inside it a second attempt is refused as busy, and
// right after it the same attempt succeeds, so it was the lease and nothing else that stood in the
// way.
TEST_F(OwnedProfile, AFreshRootIsOursAloneAndLockedWhileLeased) {
    {
        auto lease = profile::lock(data, true);
        ASSERT_TRUE(lease.ok()) << lease.error().full_text();
        // There are two layers to check: the call may succeed and still hold no lease.
        ASSERT_TRUE(lease->has_value());
        struct stat st {};
        ASSERT_EQ(::stat(owned().c_str(), &st), 0);
        // The mask leaves just the permission bits, without the file type that `st_mode` also
        // carries.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(fs::exists(owned() / "owner.dpapi"));
        EXPECT_TRUE(fs::exists(owned() / "session.lock"));
        EXPECT_EQ(read(owned() / "owner.dpapi").find("youtube-web-session"), std::string::npos)
            << "the owner text is sealed, not stored in the clear";
        // A second lease (another copy of the program) is refused at once.
        EXPECT_EQ(code_of_lock(), "youtube_browser_profile_busy");
    }
    EXPECT_EQ(code_of_lock(), "ok");
    // The user's key sits outside the data root, for the user alone.
    struct stat key {};
    ASSERT_EQ(::stat((xdg / "korvanel" / "user-secret.key").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    EXPECT_EQ(key.st_size, 32);
    // A folder opened up by someone is closed again.
    ::chmod(owned().c_str(), 0755);
    // The chmod above gave others access to the folder. Taking the lease does not refuse such a
    // folder but sets it back to 0700, as the stat below shows.
    EXPECT_EQ(code_of_lock(), "ok");
    struct stat st {};
    ::stat(owned().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Two different failures are kept apart: "invalid" when the record can be judged and does not
// belong here, "unavailable" when this user's key to open it is lacking.
TEST_F(OwnedProfile, ARootTakenElsewhereCannotBeOpened) {
    ASSERT_EQ(code_of_lock(), "ok");
    // Copied to another data root: the sealed path names the old place.
    const fs::path other = root.path() / "copy" / "data";
    fs::create_directories(other);
    fs::copy(owned(), other / "youtube-web-session", fs::copy_options::recursive);
    auto copied = profile::lock(other, true);
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().code(), "youtube_browser_profile_owner_invalid");
    // Another user's data folder holds another key (or none): nothing opens.
    ::setenv("XDG_DATA_HOME", (root.path() / "other-user").c_str(), 1);
    EXPECT_EQ(code_of_lock(), "youtube_browser_profile_owner_unavailable");
    // The startup probe reports the same trouble through its fields instead of failing, and claims
    // no profile in a root it cannot open.
    const auto probe = profile::probe_at_startup(data);
    EXPECT_EQ(probe.error_code, "youtube_browser_profile_owner_unavailable");
    EXPECT_FALSE(probe.profile_present);
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    // An empty or oversized owner record is no record.
    for (const std::size_t size : {std::size_t{0}, std::size_t{16'385}}) {
        std::ofstream(owned() / "owner.dpapi", std::ios::trunc) << std::string(size, 'k');
        EXPECT_EQ(code_of_lock(), "youtube_browser_profile_owner_invalid") << size;
    }
}


// Only a logout mends a root copied from elsewhere: it goes whole, with what
// an earlier cut-off removal left set aside, unless a browser holds it.
TEST_F(OwnedProfile, ALogoutRemovesACopiedRootWhole) {
    ASSERT_EQ(code_of_lock(), "ok");
    const fs::path other = root.path() / "copy" / "data";
    fs::create_directories(other);
    fs::copy(owned(), other / "youtube-web-session", fs::copy_options::recursive);
    // The copy gets a profile folder, a folder set aside by an earlier removal and, beside them, a
    // file that has nothing to do with browsers. The last one shows where the removal has to stop.
    fs::create_directories(other / "youtube-web-session" / "profile" / "Default");
    fs::create_directories(other / "youtube-web-session.refused-0011223344556677" / "profile");
    std::ofstream(other / "notes.txt") << "kept";
    // The marker can be written even though the copied root cannot be leased; the logout has to be
    // able to begin in just that state.
    ASSERT_TRUE(profile::write_logout_marker(other).ok());
    {
        // Held by a browser of another copy: refused, nothing removed.
        auto held = ::open((other / "youtube-web-session" / "session.lock").c_str(), O_RDWR);
        ASSERT_GE(held, 0);
        // An flock belongs to the open file and not to the process, so this separate descriptor
        // conflicts with the one the code opens, even inside the same program. LOCK_NB makes a
        // lock that is already taken fail here instead of hanging the test.
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(profile::forget_owned_profiles(other).error().code(), "youtube_browser_profile_busy");
        EXPECT_TRUE(fs::exists(other / "youtube-web-session" / "profile"));
        ::close(held);
    }
    auto forgot = profile::forget_owned_profiles(other);
    ASSERT_TRUE(forgot.ok()) << forgot.error().full_text();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(other)) left.push_back(entry.path().filename().string());
    // The complete listing is compared, so a leftover root, set-aside folder or marker would show
    // up by name.
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
    // The next lease there makes a fresh root of its own; ours is untouched.
    EXPECT_TRUE(profile::lock(other, true).ok());
    EXPECT_EQ(code_of_lock(), "ok");
}
TEST_F(OwnedProfile, TheDataRootMustBeAPlainPlaceOfItsOwn) {
    struct Case {
        fs::path root;
        std::string code;
    };
    fs::create_directories(root.path() / "home" / ".config" / "google-chrome" / "Default");
    fs::create_directories(root.path() / "real");
    fs::create_symlink(root.path() / "real", root.path() / "via-link");
    fs::create_directories(root.path() / "browserish");
    // Chromium-based browsers keep a file of this name in their user data folder. It is enough to
    // have a folder with an ordinary name taken for somebody's own browser profile.
    std::ofstream(root.path() / "browserish" / "Local State") << "{}";
    // The cases fail for different reasons, so the exact code matters. The path with ".." is
    // refused as written, although it would resolve to a plain place, and a missing folder is
    // reported rather than created.
    const Case cases[] = {
        {"/data", "youtube_browser_profile_unsafe_root"},
        {"relative/data", "youtube_browser_profile_unsafe_root"},
        {root.path() / "x" / ".." / "data", "youtube_browser_profile_unsafe_root"},
        {root.path() / "home" / ".config" / "google-chrome" / "Default", "youtube_browser_personal_profile_forbidden"},
        {root.path() / "browserish", "youtube_browser_personal_profile_forbidden"},
        {root.path() / "via-link", "youtube_browser_profile_reparse_forbidden"},
        {root.path() / "missing", "youtube_browser_profile_path_invalid"},
    };
    for (const auto& c : cases) {
        auto checked = profile::check_root(c.root);
        ASSERT_FALSE(checked.ok()) << c.root;
        EXPECT_EQ(checked.error().code(), c.code) << c.root;
    }
    // The same folder that was refused through the link is accepted under its own name, so the
    // link was the reason and not the place.
    EXPECT_TRUE(profile::check_root(root.path() / "real").ok());
}

TEST_F(OwnedProfile, LinksInsideAProfileStopItsUse) {
    ASSERT_EQ(code_of_lock(), "ok");
    auto chosen = profile_choice::choose(data, {});
    ASSERT_TRUE(chosen.ok()) << chosen.error().full_text();
    // The path is copied out first, because the next line replaces the result. Assigning an error
    // there destroys the lease it held, and without that the later calls could meet their own
    // test's lock.
    const fs::path profile = chosen->profile_folder;
    chosen = Error("released", "");

    fs::create_directories(profile / "Default");
    std::ofstream(profile / "Default" / "Cookies") << "c";
    fs::create_symlink("/etc/passwd", profile / "Default" / "Preferences");
    EXPECT_EQ(profile_choice::choose(data, {}).error().code(), "youtube_browser_profile_reparse_forbidden");
    fs::remove(profile / "Default" / "Preferences");
    // A hard link is no symbolic link but a second name for the same file, here outside the root.
    // It has a code of its own, and removing the outer name makes the profile usable again.
    fs::create_hard_link(profile / "Default" / "Cookies", root.path() / "stolen-cookies");
    EXPECT_EQ(profile_choice::choose(data, {}).error().code(), "youtube_browser_profile_link_forbidden");
    fs::remove(root.path() / "stolen-cookies");

    // The links a killed browser leaves are its own and are cleared, unless
    // a browser still holds them.
    fs::create_symlink("nosuchhost-1", profile / "SingletonLock");
    fs::create_symlink("/tmp/gone/SingletonSocket", profile / "SingletonSocket");
    EXPECT_TRUE(profile_choice::choose(data, {}).ok());
    // `is_symlink` looks at the link itself. `exists` would follow it and report false for a
    // dangling link whether or not it had been cleared.
    EXPECT_FALSE(fs::is_symlink(profile / "SingletonLock"));
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // Now the lock names this host and this running process, so it looks held. It is not cleared,
    // and the general rule against links applies to it.
    fs::create_symlink(std::string(host) + "-" + std::to_string(::getpid()), profile / "SingletonLock");
    EXPECT_EQ(profile_choice::choose(data, {}).error().code(), "youtube_browser_profile_reparse_forbidden");
}

TEST_F(OwnedProfile, AnInterruptedForgetKeepsTheLogoutPending) {
    {
        // The block releases the lease before the probe and the logout below work on the same
        // root.
        auto chosen = profile_choice::choose(data, {});
        ASSERT_TRUE(chosen.ok()) << chosen.error().full_text();
        std::ofstream(chosen->profile_folder / "Cookies") << "signed in";
    }
    auto present = profile::probe_at_startup(data);
    EXPECT_TRUE(present.profile_present);
    EXPECT_FALSE(present.error_code);
    EXPECT_TRUE(present.browser_installed);
    EXPECT_GE(present.generation, 1u);
    // The accepted range is 1 to 2 to the power of 48, both ends included; 0 is never the
    // generation of a profile that exists.
    EXPECT_LE(present.generation, std::uint64_t{1} << 48);

    // The marker goes down first; a logout stopped after it leaves it there.
    ASSERT_TRUE(profile::write_logout_marker(data).ok());
    // Writing the marker a second time succeeds, so a logout that was cut off can simply be
    // started again.
    ASSERT_TRUE(profile::write_logout_marker(data).ok());
    EXPECT_EQ(profile_choice::choose(data, {}).error().code(), "youtube_browser_profile_logout_pending");
    const auto pending = profile::probe_at_startup(data);
    // With the marker down, the probe reports a failed logout and still finds the profile: the
    // marker alone removes nothing, it only blocks the use of what is there.
    EXPECT_EQ(pending.error_code, "youtube_web_session_logout_failed");
    EXPECT_TRUE(pending.logout_outstanding);
    EXPECT_TRUE(pending.profile_present);

    ASSERT_TRUE(profile::forget_owned_profiles(data).ok());
    EXPECT_FALSE(fs::exists(owned() / "profile"));
    EXPECT_FALSE(fs::exists(owned() / "browser.json"));
    EXPECT_FALSE(fs::exists(owned() / "logout.pending"));
    // In a root of its own the logout removes the profile, the browser choice and the marker but
    // keeps the owner record, unlike a copied root, which goes whole. The root can so be used
    // again at once, as the last line shows.
    EXPECT_TRUE(fs::exists(owned() / "owner.dpapi"));
    const auto after = profile::probe_at_startup(data);
    EXPECT_FALSE(after.error_code);
    EXPECT_FALSE(after.profile_present);
    EXPECT_TRUE(profile_choice::choose(data, {}).ok());
}

TEST_F(OwnedProfile, ForgettingNeverFollowsALinkOutOfTheRoot) {
    {
        auto chosen = profile_choice::choose(data, {});
        ASSERT_TRUE(chosen.ok());
    }
    const fs::path outside = root.path() / "precious";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    fs::create_directories(owned() / "profile-edge");
    // The link lies inside a folder that the logout is meant to delete. A removal that followed it
    // would take `keep.txt` along, which is why that file is checked after each attempt.
    fs::create_symlink(outside, owned() / "profile-edge" / "escape");
    ASSERT_TRUE(profile::write_logout_marker(data).ok());
    auto forgot = profile::forget_owned_profiles(data);
    ASSERT_FALSE(forgot.ok());
    EXPECT_EQ(forgot.error().code(), "youtube_browser_profile_reparse_forbidden");
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    // The marker stays when the removal was refused, so the logout remains pending and is not
    // taken for done.
    EXPECT_TRUE(fs::exists(owned() / "logout.pending"));
    // A profile folder that is itself a link is refused without touching its target.
    fs::remove(owned() / "profile-edge" / "escape");
    // The link itself was removed just before, so this deletes an ordinary folder and makes room
    // for a link of the same name.
    fs::remove_all(owned() / "profile-edge");
    fs::create_symlink(outside, owned() / "profile-edge");
    EXPECT_EQ(profile::forget_owned_profiles(data).error().code(), "youtube_browser_profile_reparse_forbidden");
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(OwnedProfile, TheFirstInstalledFamilyTakesThePlainProfileFolder) {
    auto chosen = profile_choice::choose(data, {});
    ASSERT_TRUE(chosen.ok());
    // The `true` goes with the plain folder `profile`; the other choices in these tests have
    // `false` and a folder that carries the family's name.
    EXPECT_EQ(chosen->choice, (Choice{BrowserFamily::chrome, true}));
    EXPECT_EQ(chosen->profile_folder, owned() / "profile");
    // With nothing stored before, the choice is written at once, without a call of save_choice.
    EXPECT_EQ(read(owned() / "browser.json"), R"({"family":"chrome","legacy":true})");
}

TEST_F(OwnedProfile, AFailedFamilyMakesRoomForAnotherInItsOwnFolder) {
    {
        auto first = profile_choice::choose(data, {});
        ASSERT_TRUE(first.ok());
    }
    // The second argument lists the families to pass over. Chrome is stored and installed but
    // excluded, so edge is taken, and in its own folder, because the plain one belongs to the
    // stored choice.
    auto retry = profile_choice::choose(data, {BrowserFamily::chrome});
    ASSERT_TRUE(retry.ok());
    EXPECT_EQ(retry->choice, (Choice{BrowserFamily::edge, false}));
    EXPECT_EQ(retry->profile_folder, owned() / "profile-edge");
    // browser.json changes only once the other family has really started.
    EXPECT_EQ(read(owned() / "browser.json"), R"({"family":"chrome","legacy":true})");
    ASSERT_TRUE(profile_choice::save_choice(*retry).ok());
    EXPECT_EQ(read(owned() / "browser.json"), R"({"family":"edge","legacy":false})");
    // Gives up the lease, so that the next call is judged by the browsers that are left and not by
    // a held lock. With both installed families excluded, none remains.
    retry = Error("released", "");
    EXPECT_EQ(profile_choice::choose(data, {BrowserFamily::chrome, BrowserFamily::edge}).error().code(),
              "youtube_browser_supported_browser_not_installed");
}

TEST_F(OwnedProfile, AStoredChoiceOfAGoneBrowserMovesToAnInstalledOne) {
    ASSERT_EQ(code_of_lock(), "ok");
    std::ofstream(owned() / "browser.json") << R"({"family":"edge","legacy":false})";
    install("opera=/usr/bin/true");
    auto chosen = profile_choice::choose(data, {});
    ASSERT_TRUE(chosen.ok()) << chosen.error().full_text();
    EXPECT_EQ(chosen->choice, (Choice{BrowserFamily::opera, false}));
    EXPECT_EQ(chosen->profile_folder, owned() / "profile-opera");
    // The stored edge choice is left as it was: moving to opera for this run does not rewrite the
    // file by itself.
    EXPECT_EQ(read(owned() / "browser.json"), R"({"family":"edge","legacy":false})");
}

TEST_F(OwnedProfile, AnOldPlainProfileBelongsToChromeOrEdge) {
    ASSERT_EQ(code_of_lock(), "ok");
    fs::create_directories(owned() / "profile");
    // Opera comes first in the table and would win in an empty root. A plain `profile` folder
    // without a stored choice can only go to chrome or edge, so edge is taken and marked as its
    // owner.
    install("opera=/usr/bin/true,edge=/usr/bin/false");
    auto chosen = profile_choice::choose(data, {});
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen->choice, (Choice{BrowserFamily::edge, true}));
    EXPECT_EQ(chosen->profile_folder, owned() / "profile");
}

TEST_F(OwnedProfile, BrowserJsonIsReadStrictly) {
    ASSERT_EQ(code_of_lock(), "ok");
    const std::string exact = R"({"family":"edge","legacy":false})";
    struct Case {
        std::string text;
        bool ok;
    };
    // The exact text is 32 characters long, so 992 spaces bring it to 1024, which is accepted, and
    // one more is refused although the JSON is the same. The other entries are well-formed JSON
    // too, but with an unknown family, a missing, extra or repeated member, or a wrong type.
    const Case cases[] = {
        {exact + std::string(1024 - exact.size(), ' '), true},
        {exact + std::string(1025 - exact.size(), ' '), false},
        {R"({"family":"firefox","legacy":false})", false},
        {R"({"family":"edge"})", false},
        {R"({"family":"edge","legacy":false,"extra":1})", false},
        {R"({"family":"edge","legacy":false,"legacy":true})", false},
        {R"({"family":"edge","legacy":"no"})", false},
        {R"(["edge",false])", false},
    };
    for (const auto& c : cases) {
        // The stream is a temporary and closes at the end of this statement, so the text is on
        // disk before the choice reads it.
        std::ofstream(owned() / "browser.json", std::ios::trunc) << c.text;
        auto chosen = profile_choice::choose(data, {});
        EXPECT_EQ(chosen.ok(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(chosen.error().code(), "youtube_browser_profile_browser_invalid") << c.text;
        }
    }
}

TEST(UserSecret, OpensOnlyForTheSameUserAndDescription) {
    TempRoot root;
    ::setenv("XDG_DATA_HOME", (root.path() / "me").c_str(), 1);
    // A failed attempt to open must not create a key as a side effect. With no key present the
    // answer is "unavailable", while the five-character input further down is "invalid" for its
    // own shape.
    EXPECT_EQ(platform::user_secret::unprotect("KVUS1" + std::string(40, 'x'), "d").error().code(),
              "user_secret_unavailable")
        << "no key is made for opening";
    auto sealed = platform::user_secret::protect("refresh-token", "Korvanel YouTube token");
    ASSERT_TRUE(sealed.ok()) << sealed.error().full_text();
    EXPECT_EQ(sealed->find("refresh-token"), std::string::npos);
    EXPECT_EQ(*platform::user_secret::unprotect(*sealed, "Korvanel YouTube token"), "refresh-token");
    // The description is bound into the sealed text: the same key with another description does
    // not open it.
    EXPECT_EQ(platform::user_secret::unprotect(*sealed, "Korvanel owned browser profile").error().code(),
              "user_secret_open_failed");
    std::string altered = *sealed;
    // Flips a single bit of the last byte, which keeps the length and shape intact. Opening must
    // notice the change and may not return altered text.
    altered.back() = static_cast<char>(altered.back() ^ 1);
    EXPECT_EQ(platform::user_secret::unprotect(altered, "Korvanel YouTube token").error().code(), "user_secret_open_failed");
    EXPECT_EQ(platform::user_secret::unprotect("short", "x").error().code(), "user_secret_invalid");

    // A key others could read is no secret: it is refused, not used.
    const auto key = root.path() / "me" / "korvanel" / "user-secret.key";
    ::chmod(key.c_str(), 0644);
    EXPECT_EQ(platform::user_secret::unprotect(*sealed, "Korvanel YouTube token").error().code(), "user_secret_unavailable");
    ::chmod(key.c_str(), 0600);
    fs::rename(key, root.path() / "moved.key");
    // The key is the same file with its proper permissions, but now reached through a link, and
    // that alone has it refused.
    fs::create_symlink(root.path() / "moved.key", key);
    EXPECT_EQ(platform::user_secret::unprotect(*sealed, "Korvanel YouTube token").error().code(), "user_secret_unavailable");
    // Removes the link and not the key it points to; the rename after it puts the real file back.
    fs::remove(key);
    fs::rename(root.path() / "moved.key", key);

    ::setenv("XDG_DATA_HOME", (root.path() / "someone-else").c_str(), 1);
    EXPECT_EQ(platform::user_secret::unprotect(*sealed, "Korvanel YouTube token").error().code(), "user_secret_unavailable");
    ASSERT_TRUE(platform::user_secret::protect("x", "y").ok());
    // The folder now has a key, made by the protect call above, but a different one. The code
    // therefore changes from "unavailable" to "open failed": a key was found and did not fit.
    EXPECT_EQ(platform::user_secret::unprotect(*sealed, "Korvanel YouTube token").error().code(), "user_secret_open_failed");
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace korvanel::youtube_browser
