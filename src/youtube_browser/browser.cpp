#include "youtube_browser/browser.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/task.h"

namespace korvanel::youtube_browser {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxTargets = 64;
constexpr auto kStartupTargetLimit = std::chrono::seconds(5);
constexpr auto kStartupTargetRetry = std::chrono::milliseconds(50);
constexpr auto kHideLimit = std::chrono::seconds(2);
constexpr auto kHideRetry = std::chrono::milliseconds(20);

Error err(std::string code, std::string message) { return Error(std::move(code), std::move(message)); }
Error startup_unavailable(const std::string& why) { return err("youtube_browser_startup_target_unavailable", why); }

const Json* target_infos(const Json& result) {
    if (!result.is_object()) return nullptr;
    const auto it = result.find("targetInfos");
    if (it == result.end() || !it->is_array() || it->size() > kMaxTargets) return nullptr;
    return &*it;
}

std::string string_of(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- The handle ----------------------------------------------------------------------

OwnedBrowser::OwnedBrowser(std::shared_ptr<DevToolsConnection> connection, OwnedProcess process, BrowserLease lease,
                           bool visible, BrowserFamily family)
    : connection_(std::move(connection)),
      record_(Record{std::move(process), std::move(lease)}),
      visible_(visible),
      family_(family),
      hidden_(!visible) {}

std::optional<std::string> OwnedBrowser::startup_target() const {
    std::lock_guard lk(startup_mu_);
    return startup_target_;
}

void OwnedBrowser::set_startup_target(std::string id) {
    std::lock_guard lk(startup_mu_);
    startup_target_ = std::move(id);
}

std::optional<OwnedBrowser::Record> OwnedBrowser::take_record() {
    std::lock_guard lk(process_mu_);
    std::optional<Record> out = std::move(record_);
    record_.reset();
    return out;
}

void OwnedBrowser::put_back_record(Record record) {
    std::lock_guard lk(process_mu_);
    record_ = std::move(record);
}

bool OwnedBrowser::has_record() const {
    std::lock_guard lk(process_mu_);
    return record_.has_value();
}

bool OwnedBrowser::process_running() const {
    std::lock_guard lk(process_mu_);
    return record_ && record_->process.running();
}

int OwnedBrowser::pid() const {
    std::lock_guard lk(process_mu_);
    return record_ ? record_->process.pid() : 0;
}

bool is_process_running(const OwnedBrowser& browser) { return browser.process_running(); }

bool is_alive(const OwnedBrowser& browser) { return browser.connection()->alive() && browser.process_running(); }

// ---- Calls -----------------------------------------------------------------------------

asio::awaitable<Result<Json>> call(std::shared_ptr<OwnedBrowser> browser, std::string method, Json params,
                                   std::optional<std::string> session_id) {
    if (!is_alive(*browser)) co_return err("youtube_browser_disconnected", "the owned browser is not running");
    co_return co_await browser->connection()->send(std::move(method), std::move(params), std::move(session_id));
}

asio::awaitable<Result<Json>> call_with_timeout(std::shared_ptr<OwnedBrowser> browser, Clock::duration limit,
                                                std::string method, Json params,
                                                std::optional<std::string> session_id) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto request = call(std::move(browser), method, std::move(params), std::move(session_id));
    auto timer = async::sleep_for(limit);
    auto outcome = co_await async::on_strand(std::move(request) || std::move(timer));
    if (outcome.index() == 1) co_return err("youtube_browser_call_timeout", method + " did not finish in time");
    co_return std::move(std::get<0>(outcome));
}

asio::awaitable<Result<Json>> evaluate(std::shared_ptr<OwnedBrowser> browser, const PageScript& script,
                                       std::string session_id) {
    if (!is_alive(*browser)) co_return err("youtube_browser_disconnected", "the owned browser is not running");
    Json params = {{"expression", script.expression()}, {"returnByValue", true}, {"awaitPromise", true}};
    co_return co_await browser->connection()->send("Runtime.evaluate", std::move(params), std::move(session_id),
                                                   CommandScope::page_script);
}

// ---- Targets -------------------------------------------------------------------------

bool is_valid_target_id(std::string_view id) {
    if (id.empty() || id.size() > 256) return false;
    for (const unsigned char c : id) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    // C1 controls as UTF-8 (U+0080..U+009F): C2 80..C2 9F.
    for (std::size_t i = 0; i + 1 < id.size(); ++i) {
        if (static_cast<unsigned char>(id[i]) == 0xC2 && static_cast<unsigned char>(id[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(id[i + 1]) <= 0x9F) {
            return false;
        }
    }
    return true;
}

Result<std::vector<std::string>> page_target_ids(const Json& result) {
    const Json* infos = target_infos(result);
    if (infos == nullptr) return startup_unavailable("the browser's target list is unusable");
    std::vector<std::string> ids;
    for (const auto& info : *infos) {
        if (string_of(info, "type") != "page") continue;
        const auto it = info.find("targetId");
        if (it == info.end() || !it->is_string() || !is_valid_target_id(it->get_ref<const std::string&>())) {
            return startup_unavailable("the browser's target list holds an unusable page id");
        }
        const std::string& id = it->get_ref<const std::string&>();
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
            return startup_unavailable("the browser's target list names a page twice");
        }
        ids.push_back(id);
    }
    return ids;
}

std::optional<std::string> single_blank_page(const Json& result) {
    const Json* infos = target_infos(result);
    if (infos == nullptr) return std::nullopt;
    const Json* page = nullptr;
    for (const auto& info : *infos) {
        if (string_of(info, "type") != "page") continue;
        if (page != nullptr) return std::nullopt;
        page = &info;
    }
    if (page == nullptr || string_of(*page, "url") != "about:blank") return std::nullopt;
    const std::string id = string_of(*page, "targetId");
    if (!is_valid_target_id(id)) return std::nullopt;
    return id;
}

namespace {

asio::awaitable<Status> close_other_pages(std::shared_ptr<OwnedBrowser> browser, const std::vector<std::string>& pages,
                                          const std::string& keep) {
    for (const auto& id : pages) {
        if (id == keep) continue;
        Json params = {{"targetId", id}};
        auto closed = co_await call(browser, "Target.closeTarget", std::move(params));
        if (!closed.ok()) co_return closed.error();
    }
    co_return ok_status();
}

}  // namespace

asio::awaitable<Status> open_startup_target(std::shared_ptr<OwnedBrowser> browser) {
    const auto deadline = Clock::now() + kStartupTargetLimit;
    std::optional<std::string> created;
    for (;;) {
        auto targets = co_await call(browser, "Target.getTargets", Json::object());
        if (!targets.ok()) co_return targets.error();
        if (auto blank = single_blank_page(*targets)) {
            if (!browser->visible()) {
                Status hidden = co_await hide_window(browser, *blank);
                if (!hidden.ok()) co_return hidden.error();
            }
            browser->set_startup_target(*blank);
            co_return ok_status();
        }
        auto pages = page_target_ids(*targets);
        if (!pages.ok()) co_return pages.error();
        if (!pages->empty()) {
            if (created) {
                if (std::find(pages->begin(), pages->end(), *created) == pages->end()) {
                    co_return startup_unavailable("the start-up page went away");
                }
            } else {
                Json params = {{"url", "about:blank"}, {"background", true}};
                auto made = co_await call(browser, "Target.createTarget", std::move(params));
                if (!made.ok()) co_return made.error();
                const std::string id = string_of(*made, "targetId");
                if (!is_valid_target_id(id) || std::find(pages->begin(), pages->end(), id) != pages->end()) {
                    co_return startup_unavailable("the browser gave an unusable start-up page");
                }
                created = id;
            }
            Status closed = co_await close_other_pages(browser, *pages, *created);
            if (!closed.ok()) co_return closed.error();
        }
        if (Clock::now() >= deadline) co_return startup_unavailable("no single blank page appeared in time");
        co_await async::sleep_for(kStartupTargetRetry);
    }
}

asio::awaitable<Status> close_page_targets(std::shared_ptr<OwnedBrowser> browser) {
    auto targets = co_await call(browser, "Target.getTargets", Json::object());
    if (!targets.ok()) co_return targets.error();
    auto pages = page_target_ids(*targets);
    if (!pages.ok()) co_return pages.error();
    Status closed = co_await close_other_pages(browser, *pages, std::string());
    co_return closed;
}

// ---- Windows -------------------------------------------------------------------------

asio::awaitable<Result<std::int64_t>> window_for_target(std::shared_ptr<OwnedBrowser> browser, std::string target_id) {
    if (target_id.empty() || target_id.size() > 256 || target_id.find('\0') != std::string::npos) {
        co_return err("youtube_browser_target_invalid", "the target id is unusable");
    }
    Json params = {{"targetId", target_id}};
    auto reply = co_await call(browser, "Browser.getWindowForTarget", std::move(params));
    if (!reply.ok()) co_return reply.error();
    const auto it = reply->is_object() ? reply->find("windowId") : reply->end();
    if (!reply->is_object() || it == reply->end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) {
        co_return err("youtube_browser_window_unavailable", "the browser named no usable window");
    }
    co_return it->get<std::int64_t>();
}

namespace {

Status guard_to(OwnedBrowser& browser, bool hidden) {
    std::lock_guard lk(browser.process_mutex());
    auto& record = browser.record_locked();
    if (!record) return err("youtube_browser_disconnected", "the owned browser is closed");
    return process::set_window_guard(record->process, hidden);
}

}  // namespace

asio::awaitable<Status> show_window(std::shared_ptr<OwnedBrowser> browser, std::string target_id) {
    browser->clear_hidden();
    auto window = co_await window_for_target(browser, target_id);
    if (!window.ok()) co_return window.error();
    if (Status shown = guard_to(*browser, false); !shown.ok()) co_return shown;
    Json params = {{"windowId", *window}, {"bounds", {{"windowState", "normal"}}}};
    auto bounds = co_await call(browser, "Browser.setWindowBounds", std::move(params));
    if (!bounds.ok()) {
        (void)guard_to(*browser, true);
        co_return bounds.error();
    }
    Json activate = {{"targetId", target_id}};
    auto active = co_await call(browser, "Target.activateTarget", std::move(activate));
    if (!active.ok()) co_return active.error();
    co_return ok_status();
}

asio::awaitable<Status> hide_window(std::shared_ptr<OwnedBrowser> browser, std::string target_id) {
    auto window = co_await window_for_target(browser, target_id);
    if (!window.ok()) co_return window.error();
    if (Status hidden = guard_to(*browser, true); !hidden.ok()) co_return hidden;
    const auto deadline = Clock::now() + kHideLimit;
    for (;;) {
        platform::WindowPass pass;
        bool running = false;
        bool headless = false;
        {
            std::lock_guard lk(browser->process_mutex());
            auto& record = browser->record_locked();
            if (!record) co_return err("youtube_browser_disconnected", "the owned browser is closed");
            running = record->process.running();
            headless = record->process.headless();
            auto counted = process::apply_window_visibility(record->process, platform::WindowPassMode::count);
            if (!counted.ok()) co_return counted.error();
            pass = *counted;
        }
        // Without a display the browser has no window that could show.
        if (running && headless) co_return ok_status();
        if (running && pass.windows > 0 && pass.visible == 0) co_return ok_status();
        if (Clock::now() >= deadline) co_return err("youtube_browser_window_hide_failed", "the browser's window stayed visible");
        co_await async::sleep_for(kHideRetry);
    }
}

// ---- Attach --------------------------------------------------------------------------

AttachedTarget::AttachedTarget(std::string target_id, std::string session_id, std::shared_ptr<OwnedBrowser> browser,
                               asio::any_io_executor executor)
    : target_id_(std::move(target_id)),
      session_id_(std::move(session_id)),
      browser_(std::move(browser)),
      executor_(std::move(executor)) {}

AttachedTarget::~AttachedTarget() {
    browser_->release_reader();
    if (executor_) {
        auto detach = detach_target(browser_, session_id_);
        asio::co_spawn(executor_, std::move(detach), asio::detached);
    }
}

asio::awaitable<Result<std::shared_ptr<AttachedTarget>>> attach_target(std::shared_ptr<OwnedBrowser> browser,
                                                                       std::string target_id, bool hide_first) {
    auto fail = [&](Error e) -> Result<std::shared_ptr<AttachedTarget>> {
        browser->release_reader();
        return e;
    };
    if (hide_first) {
        Status hidden = co_await hide_window(browser, target_id);
        if (!hidden.ok()) co_return fail(hidden.error());
    }
    Json params = {{"targetId", target_id}, {"flatten", true}};
    auto reply = co_await call(browser, "Target.attachToTarget", std::move(params));
    if (!reply.ok()) co_return fail(reply.error());
    const std::string session = string_of(*reply, "sessionId");
    if (!is_valid_target_id(session)) co_return fail(err("youtube_browser_attach_failed", "the browser gave no usable session"));
    auto executor = co_await asio::this_coro::executor;
    co_return std::make_shared<AttachedTarget>(std::move(target_id), session, browser, executor);
}

asio::awaitable<void> detach_target(std::shared_ptr<OwnedBrowser> browser, std::string session_id) {
    Json params = {{"sessionId", session_id}};
    auto detached = co_await call(browser, "Target.detachFromTarget", std::move(params));
    (void)detached;
}

}  // namespace korvanel::youtube_browser
