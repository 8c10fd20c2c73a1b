// The durable writes: what a write cut off part-way, a dropped writer, a
// refused move or a failed folder swap leaves behind.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <set>

#include "harness/temp_root.h"
#include "platform/pinned_folder.h"

namespace korvanel::platform {
namespace {

namespace fs = std::filesystem;
using korvanel::testing::TempRoot;

// Hidden names are listed too, so a leftover temporary shows up whatever it is called. Comparing
// whole sets proves that nothing else is in the folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Uses lstat, so a link would be measured itself and not its target. The mask 07777 keeps the
// setuid, setgid and sticky bits, so a stray one makes the comparison fail.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Runs `body` in a child whose files may not grow past 4 KiB, so that the
// temporary file's write fails part-way as on a full disk (SIGXFSZ ignored:
// the write answers EFBIG instead). The child's exit code says whether the
// call reported the failure.
bool fails_when_the_disk_fills(const std::function<bool()>& body) {
    // The limit is set in a child because it would otherwise hold for the rest of the test
    // program, whose process could not raise the hard limit again without privileges.
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{4096, 4096};
        // _exit ends the child without running exit handlers or flushing buffers copied from the
        // parent. Code 2 marks a failed setup, so the parent does not take it for a reported
        // failure.
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Only a normal exit with code 0 counts. A child killed by a signal, one whose call claimed
    // success (1) and one that could not set the limit (2) all give false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One way of writing a file, run against the size limit. The name becomes part of the gtest name,
// so it may hold only letters, digits and underscores.
struct CutOffCase {
    const char* name;
    bool target_exists;
    // True when the call reported the failure.
    std::function<bool(const fs::path& target, const std::string& big)> write;
};

class CutOffWrite : public ::testing::TestWithParam<CutOffCase> {};

TEST_P(CutOffWrite, LeavesTheOldFileWholeAndNoTemporary) {
    TempRoot root;
    const auto target = root.path() / "settings.json";
    if (GetParam().target_exists) root.write("settings.json", "old content");
    // 64 KiB is sixteen times the 4096 bytes the child may write to one file, so no way of writing
    // can finish.
    const std::string big(64 * 1024, 'x');
    EXPECT_TRUE(fails_when_the_disk_fills([&] { return GetParam().write(target, big); }));
    if (GetParam().target_exists) {
        EXPECT_EQ(root.read("settings.json"), "old content");
        // Checks the listing as well as the content: a half-written temporary would leave the old
        // file intact but show up here.
        EXPECT_EQ(names_in(root.path()), std::set<std::string>{"settings.json"});
    } else {
        // With no earlier file, a failed write must leave the folder empty, without even a short
        // target.
        EXPECT_TRUE(names_in(root.path()).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CutOffWrite,
    ::testing::Values(
        CutOffCase{"whole", true,
                   [](const fs::path& t, const std::string& big) { return !write_file_atomically(t, big).ok(); }},
        CutOffCase{"named_temporary", true,
                   [](const fs::path& t, const std::string& big) {
                       // A temporary with a fixed name is visible in the folder while it is
                       // written, so here the cleanup after the failure has to remove it.
                       AtomicWriteOptions o;
                       o.temp_name = ".settings.part";
                       return !write_file_atomically(t, big, o).ok();
                   }},
        CutOffCase{"new_file", false,
                   [](const fs::path& t, const std::string& big) { return !write_new_file_atomically(t, big).ok(); }},
        CutOffCase{"in_pieces", true,
                   [](const fs::path& t, const std::string& big) {
                       // Pieces of 1024 bytes: four fill the 4096 allowed, so the failure comes in
                       // the middle of a series of writes and not in a single call.
                       auto w = AtomicFileWriter::open(t);
                       // False means that no write failure was reported, so a writer that cannot
                       // even open fails the test instead of passing it for the wrong reason.
                       if (!w.ok()) return false;
                       for (std::size_t at = 0; at < big.size(); at += 1024) {
                           // After a failed piece the commit has to fail too; otherwise a caller
                           // who overlooked the error would publish a file with a part missing.
                           if (!w->write(std::string_view(big).substr(at, 1024)).ok()) return !w->commit().ok();
                       }
                       // Reached only if all 64 pieces were reported as written, which the limit
                       // rules out.
                       return false;
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// A writer killed part-way (the program ended by the system, the power
// gone) leaves nothing half-written under any name.
struct KilledCase {
    const char* name;
    bool target_exists;
};

// Unlike the cut-off writes, no error path or destructor gets to run here, so the writer cannot
// clean up after itself.
class KilledWrite : public ::testing::TestWithParam<KilledCase> {};

TEST_P(KilledWrite, LeavesTheOldFileWholeAndNothingElse) {
    TempRoot root;
    const auto target = root.path() / "settings.json";
    if (GetParam().target_exists) root.write("settings.json", "old content");
    const pid_t child = ::fork();
    if (child == 0) {
        auto w = AtomicFileWriter::open(target);
        // SIGKILL cannot be caught, so the process stops with the content written and not
        // committed. If opening or writing fails, the child exits with 1 instead.
        if (w.ok() && w->write(std::string(64 * 1024, 'x')).ok()) ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Makes sure the child really died by the signal; after a normal exit the checks below would
    // prove nothing about a killed writer.
    ASSERT_TRUE(WIFSIGNALED(status));
    if (GetParam().target_exists) {
        EXPECT_EQ(root.read("settings.json"), "old content");
        EXPECT_EQ(names_in(root.path()), std::set<std::string>{"settings.json"});
    } else {
        // Nothing may be left even under a temporary name, so the uncommitted content must not
        // have had one.
        EXPECT_TRUE(names_in(root.path()).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, KilledWrite,
                         ::testing::Values(KilledCase{"over_a_file", true}, KilledCase{"new_file", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AtomicFileWriter, NothingShowsBeforeCommitAndADroppedWriterLeavesNoTrace) {
    TempRoot root;
    const auto target = root.path() / "archive.zip";
    root.write("archive.zip", "old");
    {
        // The block ends the writer's life without a commit. The checks inside cover the time
        // while content is pending, those after it the cleanup.
        auto w = AtomicFileWriter::open(target);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->write("new ").ok());
        ASSERT_TRUE(w->write("bytes").ok());
        // The content waits beside the target without a name of its own.
        EXPECT_EQ(names_in(root.path()), std::set<std::string>{"archive.zip"});
        EXPECT_EQ(root.read("archive.zip"), "old");
    }
    EXPECT_EQ(names_in(root.path()), std::set<std::string>{"archive.zip"});
    EXPECT_EQ(root.read("archive.zip"), "old");
}

// The mode asked for is the file's, whatever the umask; the writer commits
// once.
TEST(AtomicFileWriter, CommitKeepsTheModeAskedForAndHappensOnce) {
    TempRoot root;
    const auto target = root.path() / "tool";
    // A mask of 077 would cut 0755 down to 0700 if the mode were only passed at creation. It is
    // put back right after the open and before any assertion, so a failing one cannot leave the
    // strict mask to later tests.
    const mode_t previous = ::umask(077);
    AtomicWriteOptions o;
    o.mode = 0755;
    auto w = AtomicFileWriter::open(target, o);
    ::umask(previous);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write("#!/bin/sh\n").ok());
    ASSERT_TRUE(w->commit().ok());
    EXPECT_EQ(root.read("tool"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(target), 0755u);
    // A committed writer is finished: a second commit and further bytes both answer with an error.
    EXPECT_FALSE(w->commit().ok());
    EXPECT_FALSE(w->write("more").ok());
    EXPECT_EQ(names_in(root.path()), std::set<std::string>{"tool"});
}

// Two writers of one target at once (two saves of one document): each has a
// temporary of its own, so the target ends up as one of them, whole.
TEST(AtomicFile, TwoWritersOfOneTargetNeverShareATemporary) {
    TempRoot root;
    const auto target = root.path() / "state.json";
    // Both are opened before either writes, so their lifetimes overlap.
    auto a = AtomicFileWriter::open(target);
    auto b = AtomicFileWriter::open(target);
    ASSERT_TRUE(a.ok() && b.ok());
    // The lengths differ on purpose: in a shared temporary, 3000 b's written over 5000 a's would
    // leave 2000 a's at the end. With separate ones the later commit wins whole.
    ASSERT_TRUE(a->write(std::string(5000, 'a')).ok());
    ASSERT_TRUE(b->write(std::string(3000, 'b')).ok());
    ASSERT_TRUE(a->commit().ok());
    ASSERT_TRUE(b->commit().ok());
    EXPECT_EQ(root.read("state.json"), std::string(3000, 'b'));
    EXPECT_EQ(names_in(root.path()), std::set<std::string>{"state.json"});
}

TEST(AtomicFile, ANewFileIsWrittenOnlyWhereTheNameIsFree) {
    TempRoot root;
    const auto target = root.path() / "settings.key";
    AtomicWriteOptions o;
    o.mode = 0600;
    // True means the file was written, false that the name was taken. A taken name is a normal
    // answer, not an error, and the content already there stays.
    EXPECT_EQ(write_new_file_atomically(target, "first", o).value(), true);
    EXPECT_EQ(write_new_file_atomically(target, "second", o).value(), false);
    // A folder under the name counts as taken just like a file.
    fs::create_directory(root.path() / "taken");
    EXPECT_EQ(write_new_file_atomically(root.path() / "taken", "third", o).value(), false);
    EXPECT_EQ(root.read("settings.key"), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(root.path()), (std::set<std::string>{"settings.key", "taken"}));
}

TEST(MoveIntoPlace, AFinishedFileReplacesTheTargetWithItsMode) {
    TempRoot root;
    root.write("model.bin", "old");
    const auto part = root.write("model.bin.part", "downloaded");
    // The moved file brings its own mode along, so the result is 0640 whatever the replaced file
    // had.
    fs::permissions(part, fs::perms(0640));
    ASSERT_TRUE(move_into_place(part, root.path() / "model.bin").ok());
    EXPECT_EQ(root.read("model.bin"), "downloaded");
    EXPECT_EQ(mode_of(root.path() / "model.bin"), 0640u);
    EXPECT_EQ(names_in(root.path()), std::set<std::string>{"model.bin"});
}

TEST(MoveIntoPlace, AStagedFolderIsPublishedButNeverOverAFullOne) {
    TempRoot root;
    root.write("staging/a/marker", "1");
    // The name backup is still free, so the folder moves there with everything in it.
    ASSERT_TRUE(move_into_place(root.path() / "staging", root.path() / "backup").ok());
    EXPECT_EQ(root.read("backup/a/marker"), "1");
    root.write("second/b", "2");
    // Now backup holds a subfolder, and a rename cannot replace a folder that is not empty. The
    // refusal must leave both trees as they were, so that the caller can still use or remove the
    // staged one.
    const auto refused = move_into_place(root.path() / "second", root.path() / "backup");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), "move_into_place_failed");
    EXPECT_EQ(root.read("backup/a/marker"), "1");
    EXPECT_EQ(root.read("second/b"), "2");
    EXPECT_EQ(move_into_place(root.path() / "missing", root.path() / "x").error().code(), "move_into_place_failed");
}

// One state of the engine path before the swap; the test then expects the same result from each.
struct SwapCase {
    const char* name;
    std::function<void(const TempRoot&)> old_target;  // lays out what `engine` is before the swap
};

class ReplaceFolder : public ::testing::TestWithParam<SwapCase> {};

TEST_P(ReplaceFolder, TheStagedTreeTakesThePlaceWholeAndTheOldGoes) {
    TempRoot root;
    GetParam().old_target(root);
    root.write("engine.installing/bin/tool", "new");
    ASSERT_TRUE(replace_folder(root.path() / "engine.installing", root.path() / "engine").ok());
    // Exactly bin and nothing more: the new tree replaces the old one and is not merged into it.
    EXPECT_EQ(names_in(root.path() / "engine"), std::set<std::string>{"bin"});
    EXPECT_EQ(root.read("engine/bin/tool"), "new");
    // Looks at the name itself without following links, so even a dangling link left there would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path() / "engine.installing")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplaceFolder,
    ::testing::Values(SwapCase{"absent", [](const TempRoot&) {}},
                      SwapCase{"old_tree",
                               [](const TempRoot& r) {
                                   // One path that the staged tree also has and one that it lacks:
                                   // a merge would overwrite the first but leave old-only behind.
                                   r.write("engine/bin/tool", "old");
                                   r.write("engine/old-only/file", "old");
                               }},
                      SwapCase{"file", [](const TempRoot& r) { r.write("engine", "a file"); }},
                      // Only the link goes: what it points to is not ours to remove.
                      SwapCase{"link", [](const TempRoot& r) {
                                   r.write("elsewhere/keep", "kept");
                                   fs::create_directory_symlink(r.path() / "elsewhere", r.path() / "engine");
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplaceFolder, AFailedSwapLeavesTheOldFolder) {
    TempRoot root;
    root.write("engine/bin/tool", "old");
    root.write("elsewhere/keep", "kept");
    root.write("not-a-folder", "x");
    // A staged path that does not exist, and one that is a file. Both have to be refused with the
    // old engine in its place, and it is read again after each attempt.
    for (const char* staging : {"missing", "not-a-folder"}) {
        const auto swapped = replace_folder(root.path() / staging, root.path() / "engine");
        ASSERT_FALSE(swapped.ok()) << staging;
        EXPECT_EQ(swapped.error().code(), "replace_folder_failed");
        EXPECT_EQ(root.read("engine/bin/tool"), "old");
    }
    EXPECT_EQ(root.read("elsewhere/keep"), "kept");
}

// Global because a signal handler receives only the signal number and has no other way to reach
// the prepared write.
PreparedAtomicWrite g_prepared;
const char kMarker[] = "{\"signal\":\"SIGUSR1\"}";
// volatile sig_atomic_t is the type a handler may set portably. 0 means the handler has not run, 1
// that the write succeeded, 2 that it failed.
volatile std::sig_atomic_t g_written = 0;

// The size is reduced by one to leave out the closing zero byte, which sizeof counts for a
// character array.
void write_from_handler(int) { g_written = write_prepared_atomically(g_prepared, kMarker, sizeof kMarker - 1) ? 1 : 2; }

TEST(PreparedAtomicWrite, WritesFromASignalHandlerAndRefusesAPathThatDoesNotFit) {
    TempRoot root;
    root.write("pending-crash.json", "older marker");
    // The paths are worked out here, before the handler is installed, since a handler must not
    // allocate memory.
    ASSERT_TRUE(prepare_atomic_write(g_prepared, root.path() / "pending-crash.json", "pending-crash.json.signal.tmp"));
    auto* previous = std::signal(SIGUSR1, write_from_handler);
    // raise returns only after the handler has run, so g_written can be checked without waiting.
    std::raise(SIGUSR1);
    std::signal(SIGUSR1, previous);
    EXPECT_EQ(g_written, 1);
    EXPECT_EQ(root.read("pending-crash.json"), kMarker);
    EXPECT_EQ(mode_of(root.path() / "pending-crash.json"), 0600u);
    EXPECT_EQ(names_in(root.path()), std::set<std::string>{"pending-crash.json"});

    // A path of more than 5000 characters is refused at preparation, and a write through that
    // refused object answers false instead of going to a shortened path.
    PreparedAtomicWrite too_long;
    EXPECT_FALSE(prepare_atomic_write(too_long, root.path() / std::string(5000, 'a'), "t"));
    EXPECT_FALSE(write_prepared_atomically(too_long, "x", 1));
}

TEST(PinnedFolder, MoveAsideRenamesATreeInOneStepUnderAFreshName) {
    TempRoot root;
    root.write("profile/Default/Cookies", "c");
    auto pin = PinnedFolder::open_path(root.path());
    ASSERT_TRUE(pin.ok());
    // The second argument is only a prefix: the call adds 16 characters of its own and returns the
    // full new name, here 16 + 16 = 32 long.
    auto aside = pin->move_aside("profile", "profile.refused-");
    ASSERT_TRUE(aside.ok());
    EXPECT_TRUE(aside->starts_with("profile.refused-"));
    EXPECT_EQ(aside->size(), std::string("profile.refused-").size() + 16);
    EXPECT_EQ(names_in(root.path()), std::set<std::string>{*aside});
    EXPECT_EQ(root.read(fs::path(*aside) / "Default" / "Cookies"), "c");
    // The folder has already been moved away, so there is nothing left under the old name and the
    // call fails.
    EXPECT_FALSE(pin->move_aside("profile", "x-").ok());
}

// A replace through a held folder leaves no temporary when its write fails.
TEST(PinnedFolder, AFailedReplaceLeavesTheOldFileAndNoTemporary) {
    TempRoot root;
    root.write("choice.json", "old");
    const std::string big(64 * 1024, 'x');
    EXPECT_TRUE(fails_when_the_disk_fills([&] {
        auto pin = PinnedFolder::open_path(root.path());
        // Opening the folder must succeed for this to be true, so only a failure of the replace
        // itself counts.
        return pin.ok() && !pin->replace_file("choice.json", big, 0600).ok();
    }));
    EXPECT_EQ(root.read("choice.json"), "old");
    EXPECT_EQ(names_in(root.path()), std::set<std::string>{"choice.json"});
}

}  // namespace
}  // namespace korvanel::platform
