#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "platform/system_error_linux.h"

namespace korvanel::platform {

struct SignalWatch::Impl {
    int sfd = -1;
    int stop_fd = -1;
    sigset_t previous{};
    std::thread watcher;
};

namespace {

struct SignalEntry {
    int number;
    StopSignal kind;
};
constexpr SignalEntry kWatched[] = {{SIGINT, StopSignal::interrupt}, {SIGTERM, StopSignal::terminate}};

}  // namespace

Result<std::unique_ptr<SignalWatch>> SignalWatch::install(std::function<void(StopSignal)> on_signal) {
    auto impl = std::make_unique<Impl>();
    sigset_t set;
    sigemptyset(&set);
    for (const auto& e : kWatched) sigaddset(&set, e.number);
    // Blocked here, the signals stay pending until the watcher reads them
    // from the signalfd; threads created after this inherit the mask.
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, &impl->previous); rc != 0) {
        return Error("signal_watch_failed", "cannot block SIGINT/SIGTERM").with_cause(detail::system_error(rc, "sigmask"));
    }
    impl->sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (impl->sfd < 0 || impl->stop_fd < 0) {
        const int err = errno;
        if (impl->sfd >= 0) ::close(impl->sfd);
        if (impl->stop_fd >= 0) ::close(impl->stop_fd);
        ::pthread_sigmask(SIG_SETMASK, &impl->previous, nullptr);
        return Error("signal_watch_failed", "cannot watch SIGINT/SIGTERM").with_cause(detail::system_error(err, "signalfd"));
    }
    impl->watcher = std::thread([sfd = impl->sfd, stop = impl->stop_fd, cb = std::move(on_signal)] {
        for (;;) {
            pollfd fds[2] = {{sfd, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            signalfd_siginfo info{};
            if (::read(sfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            for (const auto& e : kWatched) {
                if (static_cast<int>(info.ssi_signo) == e.number) cb(e.kind);
            }
        }
    });
    return std::make_unique<SignalWatch>(std::move(impl));
}

SignalWatch::SignalWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalWatch::~SignalWatch() {
    if (!impl_) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->stop_fd, &one, sizeof one);
    if (impl_->watcher.joinable()) impl_->watcher.join();
    ::close(impl_->sfd);
    ::close(impl_->stop_fd);
    ::pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

}  // namespace korvanel::platform
