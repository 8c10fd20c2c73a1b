#include "youtube_browser/login/login.h"

#include "youtube_browser/launch_failure.h"

#include "core/async/channel.h"
#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "platform/window_system.h"

namespace korvanel::youtube_browser::login {

namespace {

Error login_err(std::string code, std::string message) { return Error(std::move(code), std::move(message)); }

std::mutex& factory_mutex() {
    static std::mutex mu;
    return mu;
}
login_return::ProbeFactory& factory_slot() {
    static login_return::ProbeFactory slot;
    return slot;
}

// The body of one stop, run as a task of its own so that a caller that is
// abandoned while it waits never leaves the sign-in browser half closed.
asio::awaitable<Status> stop_now(async::IoRuntime& io, std::shared_ptr<LoginHandle> handle, bool force) {
    auto held = co_await handle->stop_lock.lock();
    std::optional<LoginBrowser> taken;
    {
        std::lock_guard lk(handle->process_mutex);
        taken.swap(handle->process);
    }
    if (!taken) {
        if (handle->stop_pending.load()) {
            co_return login_err("youtube_browser_login_stop_worker_failed", "nothing to stop although a stop is pending");
        }
        co_return ok_status();
    }
    handle->watcher.stop->store(true);
    auto holder = std::make_shared<std::optional<LoginBrowser>>(std::move(taken));
    std::optional<Status> closed;
    try {
        auto job = [holder, force]() -> Status {
            Status st = process::close_login_browser((*holder)->process, force);
            // Released here, off the io threads: the job closes and the lease goes.
            if (st.ok()) holder->reset();
            return st;
        };
        closed.emplace(co_await io.run_blocking(std::move(job)));
    } catch (const std::exception& e) {
        co_return login_err("youtube_browser_login_stop_worker_failed", std::string("the sign-in stop did not finish: ") + e.what());
    }
    if (!closed->ok()) {
        if (*holder) {
            std::lock_guard lk(handle->process_mutex);
            handle->process = std::move(**holder);
        }
        co_return *closed;
    }
    handle->stop_pending.store(false);
    co_return ok_status();
}

}  // namespace

bool LoginHandle::running() {
    std::lock_guard lk(process_mutex);
    return process && process->process.running();
}

void set_probe_factory_for_tests(login_return::ProbeFactory factory) {
    std::lock_guard lk(factory_mutex());
    factory_slot() = std::move(factory);
}

login_return::ProbeFactory probe_factory() {
    {
        std::lock_guard lk(factory_mutex());
        if (factory_slot()) return factory_slot();
    }
    return login_return::default_probe_factory(platform::session_window_system());
}

Result<std::shared_ptr<LoginHandle>> start_sign_in(const std::filesystem::path& data_root) {
    KV_TRY(auto browser, start_login_browser(data_root));
    auto flags = login_return::start_watcher(browser.process.pid(), probe_factory());
    if (!flags.ok()) {
        (void)process::stop_owned_job(browser.process);
        const auto family = browser.lease.choice ? std::optional(browser.lease.choice->family) : std::nullopt;
        return family ? with_family(flags.error(), *family) : flags.error();
    }
    auto handle = std::make_shared<LoginHandle>();
    handle->process = std::move(browser);
    handle->watcher = *flags;
    return handle;
}

asio::awaitable<Status> stop_login(async::IoRuntime& io, std::shared_ptr<LoginHandle> handle, bool force) {
    auto [sender, receiver] = async::make_channel<Status>(1);
    auto body = [](async::IoRuntime& io, std::shared_ptr<LoginHandle> handle, bool force,
                   async::Sender<Status> answer) -> asio::awaitable<void> {
        auto stopping = stop_now(io, std::move(handle), force);
        Status st = co_await std::move(stopping);
        (void)answer.try_send(std::move(st));
    };
    (void)async::spawn(io.io(), body(io, std::move(handle), force, std::move(sender)));
    auto answer = co_await receiver.receive();
    if (!answer) co_return login_err("youtube_browser_login_stop_worker_failed", "the sign-in stop gave no answer");
    co_return std::move(*answer);
}

asio::awaitable<Status> wait_login(async::IoRuntime& io, std::shared_ptr<LoginHandle> handle,
                                   std::chrono::milliseconds poll) {
    while (handle->running() && !handle->watcher.returned->load()) co_await async::sleep_for(poll);
    co_return co_await stop_login(io, std::move(handle), false);
}

}  // namespace korvanel::youtube_browser::login
