/*
 * Runs the operating-system helpers against the real system: random bytes, file writes, the folder
 * lock, process limits and masks, addresses and folders, child processes and stop signals. Results
 * are checked from outside where possible, by reading files back, calling stat or waiting for a
 * child, and refusals by their error code. Much of what is touched belongs to the whole process.
 * The descriptor limit is therefore changed only in a forked child, and the creation mask is put
 * back at the end of its test.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness/temp_root.h"

namespace korvanel::platform {
namespace {

namespace fs = std::filesystem;
using korvanel::testing::TempRoot;

// A file that cannot be opened reads as empty text, so a comparison with real content fails rather
// than crashes.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SecureRandom, FillsEveryByteAndDiffersBetweenDraws) {
    auto a = secure_random_bytes(64);
    auto b = secure_random_bytes(64);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a->size(), 64u);
    // Two equal draws of 64 random bytes are practically impossible, so equality would mean a
    // fixed or unfilled buffer.
    EXPECT_NE(*a, *b);
    // Asking for no bytes is a valid request, not an error.
    EXPECT_TRUE(secure_random_bytes(0).ok());
}

TEST(AtomicFile, ReplacesContentWithOwnerOnlyModeAndLeavesNoTemporary) {
    TempRoot root;
    const auto target = root.path() / "instance.json";
    ASSERT_TRUE(write_file_atomically(target, "old").ok());
    // The first write uses the default temporary, this one a name of its own, so both ways are
    // covered on one target.
    AtomicWriteOptions named;
    named.temp_name = ".instance-1.tmp";
    ASSERT_TRUE(write_file_atomically(target, "new content", named).ok());
    EXPECT_EQ(read_text(target), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // No mode was asked for, so 0600 is the default: only the owner may read or write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(root.path() / ".instance-1.tmp"));
    // Counts the entries, so a leftover of the first write is found as well, although its
    // temporary name is not known here.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, RefusesAPathWithoutFolderAndFailsInAMissingFolder) {
    // A bare name has no folder part in which a temporary could be placed, and it gets its own
    // code, apart from that of a folder that does not exist.
    EXPECT_EQ(write_file_atomically("bare-name", "x").error().code(), "atomic_write_no_parent");
    TempRoot root;
    EXPECT_EQ(write_file_atomically(root.path() / "missing" / "f", "x").error().code(), "atomic_write_failed");
    AtomicWriteOptions make_folders;
    make_folders.create_parent_folders = true;
    EXPECT_TRUE(write_file_atomically(root.path() / "made" / "f", "x", make_folders).ok());
}

TEST(AtomicFile, RefusingLinkedFoldersMakesRealFoldersAndNeverWritesThroughALink) {
    TempRoot root;
    fs::create_directories(root.path() / "real");
    fs::create_directory_symlink(root.path() / "real", root.path() / "linked");
    AtomicWriteOptions no_links;
    no_links.refuse_linked_folders = true;
    no_links.create_parent_folders = true;
    const auto deep = root.path() / "real" / "a" / "b" / "f";
    ASSERT_TRUE(write_file_atomically(deep, "first", no_links).ok());
    // The second write meets folders that already exist and a target that must be replaced; the
    // count below shows that only the target remains.
    ASSERT_TRUE(write_file_atomically(deep, "second", no_links).ok());
    EXPECT_EQ(read_text(deep), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(deep.parent_path()), fs::directory_iterator()), 1);
    // The link is once the direct parent and once further up, with a folder still to be made below
    // it. Checking only the last folder would miss the second case.
    for (const auto& through : {root.path() / "linked" / "f", root.path() / "linked" / "new" / "f"}) {
        EXPECT_EQ(write_file_atomically(through, "x", no_links).error().code(), "atomic_write_linked_folder");
    }
    // Looked up through the real folder, where a file or a new folder would appear if the link had
    // been followed before the refusal.
    EXPECT_FALSE(fs::exists(root.path() / "real" / "f"));
    EXPECT_FALSE(fs::exists(root.path() / "real" / "new"));
    EXPECT_TRUE(write_file_atomically(root.path() / "linked" / "f", "x").ok());  // only when asked
}

TEST(FolderLock, SecondHolderIsRefusedUntilTheFirstClosesAndTheFileIsNeverTouched) {
    TempRoot root;
    const auto path = root.path() / "korvanel.lock";
    { std::ofstream(path) << "keep"; }
    auto first = FolderLock::open(path);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(*first->try_lock(), LockAttempt::locked);
    {
        // The second handle is refused within the same process, so the lock has to belong to the
        // open handle. A classic fcntl record lock belongs to the process and would be granted
        // here.
        auto second = FolderLock::open(path);
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(*second->try_lock(), LockAttempt::held_by_other);
    }
    { auto released = std::move(*first); }
    // The first lock was moved into a local that ended with its block. That released it, so a new
    // handle can now take it.
    auto third = FolderLock::open(path);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third->try_lock(), LockAttempt::locked);
    // Opening and locking must neither truncate nor write the file.
    EXPECT_EQ(read_text(path), "keep");
    EXPECT_EQ(FolderLock::open(root.path() / "no" / "such" / "lock").error().code(), "folder_lock_open_failed");
}


// In a child, so this process keeps its own limit: the soft limit goes up to
// the hard one and no further, a second raise changes nothing, and the
// descriptors past the old soft limit can really be opened.
TEST(OpenFiles, RaiseLiftsTheSoftLimitToTheHardOne) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Soft limit 32, hard limit 96. Lowering the hard limit cannot be undone without
        // privileges. Each failing step has its own exit code from 10 to 14, since gtest
        // assertions in the child would not reach the parent.
        const rlimit low{32, 96};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
        const auto before = open_file_limit();
        if (!before.ok() || before->soft != 32 || before->hard != 96) ::_exit(11);
        const auto raised = raise_open_file_limit();
        if (!raised.ok() || raised->soft != 96 || raised->hard != 96) ::_exit(12);
        const auto again = raise_open_file_limit();
        if (!again.ok() || again->soft != 96) ::_exit(13);
        int last = -1;
        // dup takes the lowest free number. Under the old limit nothing above 31 could be opened,
        // and a failed call gives -1, so a last result of 32 or more proves that the raised limit
        // is in force.
        for (int i = 0; i < 60; ++i) last = ::dup(0);
        ::_exit(last >= 32 ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
// Group and other write go whatever mask the program is started under; a
// stricter mask keeps what it takes away, and a folder and a file made after
// it follow the mask in force.
TEST(CreationMask, TakesAwayOthersWriteAndKeepsAStricterMask) {
    struct Case {
        mode_t started;
        mode_t after;
    };
    // The expected mask is the started one with 0022 added: 0007 becomes 0027, while 0077 already
    // contains it and stays.
    constexpr Case cases[] = {{0000, 0022}, {0002, 0022}, {0020, 0022}, {0022, 0022},
                              {0027, 0027}, {0077, 0077}, {0277, 0277}, {0007, 0027}};
    TempRoot root("korvanel-creation-mask");
    const mode_t before = ::umask(022);
    for (const auto& c : cases) {
        ::umask(c.started);
        EXPECT_EQ(restrict_creation_mask(), static_cast<unsigned>(c.after)) << std::oct << c.started;
        // umask can only be read by setting it. Setting the expected value returns the mask in
        // force and changes nothing if the two agree.
        EXPECT_EQ(::umask(c.after), c.after) << std::oct << c.started;
        // The mask goes into the name in decimal, so 0027 gives folder-23; it only has to differ
        // from case to case.
        const fs::path folder = root.path() / ("folder-" + std::to_string(c.started));
        const fs::path file = root.path() / ("file-" + std::to_string(c.started));
        ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
        // O_EXCL makes sure the file is new, since the mask has no effect on an existing one. With
        // 0277 the file gets mode 0400 and can still be opened for writing, because the mode
        // applies to later opens.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        ::close(fd);
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        // For a mask of 0027 the folder gets 0750, and the file below gets 0640.
        EXPECT_EQ(st.st_mode & 0777, 0777 & ~c.after) << std::oct << c.started;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~c.after) << std::oct << c.started;
    }
    ::umask(before);
}

struct UrlCase {
    const char* url;
    bool openable;
};
class OpenUrl : public ::testing::TestWithParam<UrlCase> {};
TEST_P(OpenUrl, OnlyPlainHttpAndHttpsAddressesAreOpened) {
    EXPECT_EQ(is_openable_url(GetParam().url), GetParam().openable) << GetParam().url;
}
// The scheme may be in capitals, but something has to follow it. Spaces, line breaks, other
// schemes, text that starts like an option and the empty string are refused.
INSTANTIATE_TEST_SUITE_P(Table, OpenUrl,
                         ::testing::Values(UrlCase{"http://127.0.0.1:3000", true}, UrlCase{"https://example.com/a?b=c", true},
                                           UrlCase{"HTTP://127.0.0.1", true}, UrlCase{"file:///etc/passwd", false},
                                           UrlCase{"javascript:alert(1)", false}, UrlCase{"http://", false},
                                           UrlCase{"--help", false}, UrlCase{"http://a b", false},
                                           UrlCase{"http://a\nb", false}, UrlCase{"", false}));

// The same rule holds in open_url itself, so a caller that skips the check still gets a refusal.
TEST(OpenUrl, RefusedAddressIsNotStarted) { EXPECT_EQ(open_url("file:///etc").error().code(), "open_url_refused"); }

TEST(KnownFolders, XdgVariablesWinAndRelativeValuesAreIgnored) {
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/home/streamer", 1);
    ::setenv("XDG_DATA_HOME", "/data/xdg", 1);
    EXPECT_EQ(user_data_home(), fs::path("/data/xdg"));
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    // A relative value is treated as if the variable were not set, so the result falls back to
    // .local/share under HOME, the same as after unsetenv.
    EXPECT_EQ(user_data_home(), fs::path("/home/streamer/.local/share"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(user_data_home(), fs::path("/home/streamer/.local/share"));
    ::setenv("HOME", old_home.c_str(), 1);
}

TEST(Process, SpawnPassesArgvUnparsedWithWorkingFolderAndEnvironment) {
    TempRoot root;
    // The args follow the program name: after -c and the script, sh fills $0 and the odd text
    // becomes $1. The script prints it back, with the variable and the working folder, so one file
    // shows all three.
    SpawnOptions o;
    o.program = "/bin/sh";
    // The second argument would run a command if anything parsed it.
    o.args = {"-c", "printf '%s|%s|%s' \"$1\" \"$KV_TEST_VALUE\" \"$(pwd)\" > out.txt", "sh", "$(touch pwned); x"};
    o.working_folder = root.path();
    o.env_overrides = {{"KV_TEST_VALUE", "42"}};
    auto pid = spawn_detached(o);
    ASSERT_TRUE(pid.ok()) << pid.error().full_text();
    int status = 0;
    // The file is complete only once the shell has ended. A detached child is still a child of
    // this process, so waitpid can collect it.
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    // The folder is resolved first, because pwd may print the path with its links followed.
    EXPECT_EQ(read_text(root.path() / "out.txt"),
              "$(touch pwned); x|42|" + fs::canonical(root.path()).string());
    EXPECT_FALSE(fs::exists(root.path() / "pwned"));
    SpawnOptions relative;
    relative.program = "relative/prog";
    EXPECT_EQ(spawn_detached(relative).error().code(), "process_spawn_failed");
    auto exe = executable_path();
    ASSERT_TRUE(exe.ok());
    // Tied to the name of the built test program; renaming that target means changing this line.
    EXPECT_EQ(exe->filename(), "platform_test");
}

// A detached child is waited for up to a limit, ended on demand, and
// reaped once: a second wait finds no child.
TEST(Process, DetachedChildIsWaitedForWithinALimitAndEndedOnDemand) {
    auto start = [](std::vector<std::string> args) {
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = std::move(args);
        return spawn_detached(o).value();
    };
    const int quick = start({"-c", "exit 3"});
    auto ended = wait_detached(quick, std::chrono::seconds(10));
    ASSERT_TRUE(ended.ok() && ended->has_value());
    EXPECT_EQ((*ended)->code, 3);
    // The first wait collected the child, so asking again is an error and not an empty answer.
    EXPECT_EQ(wait_detached(quick, std::chrono::milliseconds(0)).error().code(), "process_wait_failed");

    const int slow = start({"-c", "sleep 30"});
    const auto before = std::chrono::steady_clock::now();
    auto running = wait_detached(slow, std::chrono::milliseconds(100));
    // An empty value in a successful result means that the child is still running when the limit
    // ends, so callers have to tell three outcomes apart: error, running and ended.
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    end_detached(slow, SIGKILL);
    // Even with no time to wait there is no child left, so end_detached must have collected it as
    // well as sent the signal.
    EXPECT_EQ(wait_detached(slow, std::chrono::milliseconds(0)).error().code(), "process_wait_failed");
}

TEST(Signals, TerminateAndInterruptReachTheCallbackOnTheWatcherThread) {
    // Atomic because the callback runs on the watcher's thread. Declared outside the block, so the
    // counters outlive the watch whose callback refers to them.
    std::atomic<int> interrupts{0}, terminates{0};
    {
        auto watch = SignalWatch::install([&](StopSignal s) {
            (s == StopSignal::interrupt ? interrupts : terminates)++;
        });
        ASSERT_TRUE(watch.ok());
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGINT);
        // Signals arrive on their own schedule, so this looks every 10 ms, at most 200 times or
        // about two seconds, and stops as soon as both are in.
        for (int i = 0; i < 200 && (interrupts == 0 || terminates == 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Read after the watch has ended; exactly one of each means that no signal was delivered twice
    // or taken for the other.
    EXPECT_EQ(interrupts.load(), 1);
    EXPECT_EQ(terminates.load(), 1);
}

}  // namespace
}  // namespace korvanel::platform
