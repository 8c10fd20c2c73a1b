// The descriptor loops go on across signals: a handler installed without
// SA_RESTART makes a blocked read or write return EINTR, as the desktop
// tray's and the speech workers' handlers may.
#include "core/descriptor_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace korvanel::descriptor_io {
namespace {

using namespace std::chrono_literals;

// Atomic because the handler adds to it on the worker thread while the test thread reads it.
std::atomic<int> g_interruptions{0};
void count_interruption(int) { g_interruptions.fetch_add(1); }

class Interrupted : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: blocked calls answer EINTR
        // Keeps the earlier action so TearDown can put it back; the handler is process-wide and
        // would otherwise outlive the test.
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
        ASSERT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
        g_interruptions = 0;
    }
    void TearDown() override {
        for (int& fd : ends_) {
            if (fd >= 0) ::close(fd);
        }
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }
    // Signals `thread` a few times while it waits in a read or write.
    static void interrupt(std::thread& thread) {
        // The pauses let the thread block again between signals and keep the signals apart, since
        // a second SIGUSR1 merges with one still pending.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(20ms);
            ::pthread_kill(thread.native_handle(), SIGUSR1);
        }
    }
    void close_end(int which) {
        ::close(ends_[which]);
        // Marked closed so TearDown does not close the number again, when it might belong to
        // another descriptor.
        ends_[which] = -1;
    }

    // Index 0 is the read end and 1 the write end, as pipe2 fills them.
    int ends_[2] = {-1, -1};
    struct sigaction previous_ {};
};

TEST_F(Interrupted, ReadToEndGetsEveryByteAcrossSignals) {
    ReadAll all;
    std::thread reader([&] { all = read_to_end(ends_[0], 1024); });
    interrupt(reader);
    ASSERT_TRUE(write_all(ends_[1], "first ").bytes == 6);
    interrupt(reader);
    ASSERT_TRUE(write_all(ends_[1], "second").bytes == 6);
    // The reader waits for the end of the stream, so the write end must be closed before the join
    // or the join would hang.
    close_end(1);
    reader.join();
    EXPECT_GE(g_interruptions.load(), 10);
    EXPECT_TRUE(all.ok()) << all.error;
    EXPECT_EQ(all.bytes, "first second");
}

TEST_F(Interrupted, WriteAllPutsEveryByteThroughAFullPipeAcrossSignals) {
    // A pipe this small cannot take the 256 KiB text, so the writer blocks until the other side
    // drains it.
    ASSERT_GT(::fcntl(ends_[1], F_SETPIPE_SZ, 4096), 0);
    const std::string big(256 * 1024, 'k');
    Moved moved;
    std::thread writer([&] {
        moved = write_all(ends_[1], big);
        // Closing here gives the reader its end of file once the text is through.
        close_end(1);
    });
    // Signals go out before anything is drained, so they reach a writer stuck partway through its
    // text.
    interrupt(writer);
    const ReadAll drained = read_to_end(ends_[0], big.size() + 1);
    writer.join();
    EXPECT_FALSE(moved.failed()) << moved.error;
    EXPECT_EQ(moved.bytes, big.size());
    EXPECT_EQ(drained.bytes, big);
}

TEST(DescriptorIo, ReadsStopAtTheEndAndAtTheLimit) {
    char path[] = "/tmp/korvanel-descriptor-io-XXXXXX";
    // The name is removed right after creation; the open descriptor keeps the file alive until it
    // is closed.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(write_all(fd, "0123456789").bytes, 10u);

    char buf[16] = {};
    // Sixteen bytes are asked for at offset 6 and four remain; a short count at the end is not a
    // failure.
    const Moved tail = read_full_at(fd, buf, sizeof buf, 6);
    EXPECT_FALSE(tail.failed());
    EXPECT_EQ(std::string(buf, tail.bytes), "6789");  // the end came first

    ::lseek(fd, 0, SEEK_SET);
    // Limit 4 on ten bytes keeps the first four and sets the flag; a limit equal to the size reads
    // everything.
    const ReadAll limited = read_to_end(fd, 4);
    EXPECT_TRUE(limited.too_large);
    EXPECT_EQ(limited.bytes, "0123");

    ::lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(read_to_end(fd, 10).bytes, "0123456789");
    ::close(fd);

    // The descriptor is closed by now, so each call must report the system's error number.
    EXPECT_EQ(write_all(fd, "x").error, EBADF);
    EXPECT_EQ(read_full(fd, buf, 1).error, EBADF);
    EXPECT_EQ(read_to_end(fd, 1).error, EBADF);
}

}  // namespace
}  // namespace korvanel::descriptor_io
