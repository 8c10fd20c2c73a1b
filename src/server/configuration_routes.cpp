/*
 * Exports the configuration as a password-sealed file and brings one back in two steps: preview
 * opens an uploaded package and parks it in the slot under a new id, then restore stages that
 * package and raises shutdown shortly after. Cancel, expiry or a later preview clears a package
 * that was not restored. Export, preview, restore and cancel hold the slot's busy flag for their
 * whole run and answer 409 when it is taken; the status and the left-out list are read without it.
 * Slow work runs through run_blocking on copies and shared pointers.
 */
#include "server/configuration_routes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "alert_runtime/alert_runtime.h"
#include "configuration_package/configuration_package.h"
#include "configuration_package/restore.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/storage_space.h"
#include "core/text.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/supervision.h"
#include "server/blocking.h"
#include "server/multipart.h"
#include "server/state.h"
#include "store/dashboard_snapshot.h"
#include "throwing_sticker/feature.h"
#include "throwing_sticker/status.h"

namespace korvanel::server::configuration_routes {

namespace {

namespace asio = boost::asio;
namespace cp = configuration_package;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "korvanel::server::configuration_routes";
namespace said = cp::refusals;
// Counted on the steady clock, so setting the system time neither shortens nor extends it.
constexpr auto kPreparedLifetime = std::chrono::seconds(600);
// One second past the lifetime, so the deadline has passed when the timer fires: a package
// prepared at 0 s is refused by restore from 600 s and cleared at about 601 s.
constexpr auto kExpiryDelay = std::chrono::seconds(601);
// The gap between restore's answer and the shutdown signal, which gives the response time to go
// out before the server begins to stop.
constexpr auto kRestartDelay = std::chrono::milliseconds(800);

}  // namespace

// A package already opened with its password, waiting for the id that preview handed out. It stays
// in memory until it is staged, cancelled or expired, so restore needs no second upload or
// password.
struct PreparedPackage {
    std::string id;
    cp::ConfigurationPackage package;
    // The first moment that counts as expired: both preview and restore treat a time equal to the
    // deadline as too late.
    Clock::time_point deadline;
};

// What the last export left out, under the id its answer gave: the list
// can run to thousands of files, so it is read from its own route rather
// than carried in the answer's head.
struct ExportReport {
    std::string id;
    std::vector<cp::LeftOut> left_out;
};

}  // namespace korvanel::server::configuration_routes

namespace korvanel::server {

// The one slot of the running server, owned by its state. `busy` is its
// lock: routes only try it (a second request gets 409 at once), and whoever
// holds it may touch `prepared`; the mutex only makes that hand-over visible
// across threads. The last export's report is read and replaced under the
// mutex alone.
struct ConfigurationSlot {
    std::atomic<bool> busy{false};
    std::mutex mutex;
    std::optional<configuration_routes::PreparedPackage> prepared;
    // Holds one report at a time: the next successful export replaces it, and the earlier id then
    // gets a 404.
    std::optional<configuration_routes::ExportReport> last_export;
};

// The slot's type is complete only in this file. The shared_ptr made here carries the matching
// deleter, so other holders can do with a forward declaration.
std::shared_ptr<ConfigurationSlot> make_configuration_slot() { return std::make_shared<ConfigurationSlot>(); }

}  // namespace korvanel::server

namespace korvanel::server::configuration_routes {

namespace {

using Slot = ConfigurationSlot;

std::shared_ptr<Slot> slot_of(ServerState& state) { return state.configuration; }

// Tries the busy flag once and clears it on destruction. As a local of a coroutine it stays held
// across each co_await and is released on whichever co_return is taken. A flag allows that release
// on a different thread from the one that took it, which std::mutex does not. The shared pointer
// keeps the flag alive until then.
class SlotLock {
public:
    explicit SlotLock(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {
        bool expected = false;
        held_ = slot_->busy.compare_exchange_strong(expected, true);
    }
    ~SlotLock() {
        // A lock that failed to get the flag must leave it alone, or it would free the slot while
        // its real holder is still working.
        if (held_) slot_->busy.store(false);
    }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;
    bool held() const { return held_; }

private:
    std::shared_ptr<Slot> slot_;
    bool held_ = false;
};

// The same 409 covers a slot in use, a prepared package still waiting and a staged restore that
// has not been applied yet.
ApiError busy() { return api_error(409, "configuration_busy", std::string(said::kBusy)); }
ApiError unreadable() { return api_error(400, "configuration_invalid", std::string(said::kUnreadable)); }

// {"member": text} or [text]: exactly that one member.
std::variant<std::string, Response> read_single_text(const Request& request, std::string_view member) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
    auto document = parse_json_document(request.body);
    if (!document.ok()) return json_shape_refusal(document.error().message());
    const Json& value = document->value;
    const std::string name(member);
    if (value.is_array()) {
        if (value.size() != 1) return json_shape_refusal("invalid length " + std::to_string(value.size()) +
                                                         ", expected an array of 1 element");
        if (!value[0].is_string()) return json_shape_refusal(name + ": invalid type, expected a string");
        return value[0].get<std::string>();
    }
    if (!value.is_object()) return json_shape_refusal("invalid type, expected an object");
    // Unknown names are refused before a missing one: with `password` expected, {"pass":"x"} is
    // answered as an unknown field, not as a missing field.
    for (const auto& [key, v] : value.items()) {
        if (key != member) return json_shape_refusal("unknown field `" + key + "`, expected `" + name + "`");
    }
    // The parsed value keeps one entry per key, so {"id":"a","id":"b"} can only be recognised
    // through the document, which remembers duplicates.
    if (document->has_duplicate("", member)) return json_shape_refusal("duplicate field `" + name + "`");
    if (!value.contains(name)) return json_shape_refusal("missing field `" + name + "`");
    if (!value[name].is_string()) return json_shape_refusal(name + ": invalid type, expected a string");
    return value[name].get<std::string>();
}

// Named by UTC time to the second. The stamp is 15 characters and its terminator, well within the
// buffer, and the name has no spaces or quotes, so it can stand unquoted in the
// content-disposition header.
std::string export_file_name() {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    return "Korvanel-settings-" + std::string(text) + ".korvanel";
}

std::optional<Json> current_connector_settings(runtime::AppRuntime& runtime) {
    auto supervision = runtime::connectors::supervision_of(runtime);
    // Without supervision the export gets nullopt instead of an empty object, so it can tell the
    // two apart.
    if (!supervision) return std::nullopt;
    return Json::parse(runtime::connectors::to_json_text(supervision->settings()));
}

// Started once for each prepared package. The weak pointer keeps a ten-minute sleep from holding
// the slot alive after the server's state is gone, and the id is copied because the request ends
// long before the timer.
Awaitable<void> expire_prepared_package(std::weak_ptr<Slot> weak, std::string id) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kExpiryDelay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Waits for the lock rather than skipping: a request holding it now
    // ends within its own work.
    while (auto slot = weak.lock()) {
        SlotLock lock(slot);
        if (lock.held()) {
            std::lock_guard guard(slot->mutex);
            // The id is compared because the slot may hold a newer package. If A is cancelled at
            // 100 s and B is prepared at 200 s, A's timer finds B at 601 s and leaves it for B's
            // own timer at 801 s.
            if (slot->prepared && slot->prepared->id == id) slot->prepared.reset();
            co_return;
        }
        timer.expires_after(std::chrono::milliseconds(200));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Takes the signal by value, so the detached coroutine needs neither the request nor the server
// state when its timer fires.
Awaitable<void> restart_after_restore(async::ShutdownSignal sender) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kRestartDelay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    sender.raise();
}

// Which part of the live show would a restart cut off; none when quiet.
Result<bool> event_is_live(runtime::AppRuntime& runtime) {
    Json throwing = nullptr;
    if (const auto sticker = throwing_sticker::throwing_sticker_of(runtime)) {
        throwing = throwing_sticker::status_json(*sticker);
    }
    // A timer that cannot be read is an error, not a quiet show: restore then stops instead of
    // restarting on a guess.
    KV_TRY(auto timer, store::timer_state_now(*runtime.store, runtime.session_id));
    if (timer.mode == "running") return true;
    if (!runtime::alerts::queue_snapshot(runtime).items.empty()) return true;
    // An absent feature leaves `throwing` null, and both that and a missing field count as false.
    auto flag = [&](const char* name) { return throwing.is_object() && throwing.value(name, Json(false)) == true; };
    // Counts only as a whole number above zero: {"queued":2} is live, while 0, a list or a missing
    // field is not.
    const bool queued = throwing.is_object() && throwing.contains("queued") && throwing["queued"].is_number_integer() &&
                        throwing["queued"].get<std::int64_t>() > 0;
    return flag("active") || flag("calibrating") || queued;
}

}  // namespace

namespace {

// What outlives the export job: the sealed bytes for the answer's body and the list for the slot.
// The package itself is dropped with the job.
struct Exported {
    std::string file;
    std::vector<cp::LeftOut> left_out;
};

// The export's answer says how many folder files it left out and under
// which id their list is read (GET /api/configuration/export/left-out/{id}):
// two short fields, whatever the folders hold.
constexpr std::string_view kLeftOutCountHeader = "x-korvanel-left-out-count";
constexpr std::string_view kExportIdHeader = "x-korvanel-export-id";

// The refusals a streamer can act on say their own cause; anything else
// gets the one sentence that lists what to check.
ApiError export_refusal(const Error& error) {
    static constexpr std::string_view kOwnSentence[] = {cp::kPasswordCode,         cp::kLinkedCode,
                                                        cp::kAssetTooLargeCode,    cp::kPackageTooLargeCode,
                                                        cp::kPackedTooLargeCode,   cp::kMediaMissingCode,
                                                        cp::kMediaUnusableCode};
    for (const std::string_view code : kOwnSentence) {
        // Listed codes go out with their own message and reason. For the others the detail stays
        // in the log below.
        if (error.code() == code) return with_reason_of(api_error(400, std::string(code), error.message()), error);
    }
    log::warn(kTarget, "Configuration export failed", {{"error", error.message()}});
    return bad_request(said::kExportFailed);
}

}  // namespace

Awaitable<Reply> export_package(ServerState& state, Request& request) {
    auto input = read_single_text(request, "password");
    if (auto* refusal = std::get_if<Response>(&input)) co_return std::move(*refusal);
    std::string password = std::move(std::get<std::string>(input));
    // The destructor clears the password on every way out of the handler, early refusals included.
    // It holds a reference, so `password` has to be declared before it and thus be destroyed after
    // it.
    struct Wipe {
        std::string& s;
        ~Wipe() { cp::wipe(s); }
    } wipe_password{password};
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto slot = slot_of(state);
    SlotLock lock(slot);
    if (!lock.held()) co_return busy();
    auto runtime = state.runtime;
    const AppConfig config = runtime->config;
    // A staged restore is still to be applied, so export, preview and a further restore are all
    // refused until it is done.
    if (cp::restore::has_pending_restore(config)) co_return busy();
    const auto connector = current_connector_settings(*runtime);
    // The job owns its copy of the password: the request may be gone before the job ends.
    auto job = [runtime, config, connector, pass = password]() mutable -> Result<Exported> {
        // `pass` belongs to the closure, which is mutable so that the copy can be overwritten.
        // This also covers the early returns inside the KV_TRY macros.
        struct Wipe {
            std::string& s;
            ~Wipe() { cp::wipe(s); }
        } wipe_copy{pass};
        // The password's rule first: nothing is collected for a package
        // that could not be sealed.
        KV_TRY_STATUS(cp::check_password(pass));
        KV_TRY(auto package, cp::export_package(config, *runtime->store, runtime->session_id, connector));
        KV_TRY(auto file, cp::write_package(package, pass));
        return Exported{std::move(file), std::move(package.left_out)};
    };
    // The optional lets the result be made inside the try block and used after it; restore and
    // preview follow the same pattern.
    std::optional<Result<Exported>> written;
    try {
        written.emplace(co_await run_blocking(std::move(job)));
    } catch (...) {
        co_return unreadable();
    }
    if (!written->ok()) co_return export_refusal(written->error());
    const std::string id = new_uuid_v4();
    auto& left_out = (*written)->left_out;
    // In the order of their paths, for a streamer to find a file among hundreds.
    std::sort(left_out.begin(), left_out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    // Taken before the list is moved into the slot, since the header still needs the number.
    const std::size_t count = left_out.size();
    {
        // The busy flag is not enough here: export_left_out reads this report without taking it,
        // so the mutex is what keeps the two apart.
        std::lock_guard guard(slot->mutex);
        slot->last_export = ExportReport{id, std::move(left_out)};
    }
    Response response;
    response.set_header("content-type", "application/octet-stream");
    response.set_header("content-disposition", "attachment; filename=" + export_file_name());
    response.set_header(std::string(kLeftOutCountHeader), std::to_string(count));
    response.set_header(std::string(kExportIdHeader), id);
    response.body = std::move((*written)->file);
    co_return response;
}

Awaitable<Reply> export_left_out(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const std::string* id = request.param("id");
    auto slot = slot_of(state);
    Json list = Json::array();
    {
        // Only the mutex is taken, so the list can be read while an export or preview is running.
        // Nothing may be awaited inside this block, as the coroutine could resume on another
        // thread with the mutex held.
        std::lock_guard guard(slot->mutex);
        // The null test comes first because the comparison, and the answer below, dereference the
        // id.
        if (id == nullptr || !slot->last_export || slot->last_export->id != *id) {
            co_return api_error(404, std::string(said::kLeftOutGone.code), std::string(said::kLeftOutGone.sentence));
        }
        for (const auto& file : slot->last_export->left_out) {
            list.push_back(Json{{"path", file.path}, {"code", file.code}, {"message", file.message}});
        }
    }
    co_return json_response(Json{{"id", *id}, {"leftOut", std::move(list)}});
}

Awaitable<Reply> status(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const AppConfig config = state.runtime->config;
    // Runs without the slot, so the status can be asked for while another request holds it.
    auto job = [config] { return cp::restore::read_status(config); };
    auto answer = co_await run_blocking(std::move(job));
    if (!answer.ok()) co_return bad_request(said::kStatusUnreadable);
    co_return json_response(*answer);
}

Awaitable<Reply> preview(ServerState& state, Request& request) {
    const auto boundary = multipart::boundary_of(request);
    if (!boundary) co_return multipart::boundary_refusal();
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto slot = slot_of(state);
    SlotLock lock(slot);
    if (!lock.held()) co_return busy();
    const AppConfig config = state.runtime->config;
    if (cp::restore::has_pending_restore(config)) co_return busy();
    {
        std::lock_guard guard(slot->mutex);
        // A waiting package blocks a new one until it is restored, cancelled or expired. An
        // expired one is cleared here, so an upload at 600.5 s need not wait for the timer at 601
        // s.
        if (slot->prepared) {
            if (Clock::now() < slot->prepared->deadline) co_return busy();
            slot->prepared.reset();
        }
    }

    auto parts = multipart::read_parts(request.body, *boundary);
    if (!parts.ok()) co_return unreadable();
    std::optional<std::string> package_bytes, password;
    for (auto& part : *parts) {
        // Each part is accepted once and in either order. A second `package` or `password` fails
        // its test and falls through to the refusal, as does any other name.
        if (part.name == "package" && !package_bytes) {
            if (part.data.size() > cp::kMaxFileSize) co_return bad_request(said::kFileTooLarge);
            package_bytes = std::move(part.data);
        } else if (part.name == "password" && !password) {
            if (part.data.size() > cp::kPasswordMaxBytes) co_return bad_request(said::kFileTooLarge);
            auto text = multipart::text_value(part);
            // The text is a separate copy by now, so the part's bytes are cleared before the copy
            // is judged.
            cp::wipe(part.data);
            if (!text.ok() || !text::is_valid_utf8(*text)) co_return unreadable();
            password = std::move(*text);
        } else {
            co_return unreadable();
        }
    }
    if (!package_bytes || !password) co_return unreadable();

    auto job = [slot, bytes = std::move(*package_bytes), pass = std::move(*password)]() mutable -> Result<Json> {
        auto read = cp::read_package(bytes, pass);
        // Cleared before the result is looked at, so a package that could not be read leaves no
        // password behind in `pass` either.
        cp::wipe(pass);
        if (!read.ok()) return read.error();
        const std::string id = new_uuid_v4();
        Json summary = cp::preview(*read);
        summary["id"] = id;
        // Locked only now, so the mutex is not held while the package is being read. The lifetime
        // likewise starts here and not with the upload.
        std::lock_guard guard(slot->mutex);
        slot->prepared = PreparedPackage{id, std::move(*read), Clock::now() + kPreparedLifetime};
        return summary;
    };
    std::optional<Result<Json>> summary;
    try {
        summary.emplace(co_await run_blocking(std::move(job)));
    } catch (...) {
        co_return unreadable();
    }
    if (!summary->ok()) {
        log::info(kTarget, "Configuration package refused", {{"error", summary->error().message()}});
        co_return unreadable();
    }
    // Detached, so the answer does not wait for the expiry. The id comes from the summary because
    // the package itself is already in the slot.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, expire_prepared_package(slot, (**summary)["id"].get<std::string>()), asio::detached);
    co_return json_response(**summary);
}

Awaitable<Reply> restore(ServerState& state, Request& request) {
    auto input = read_single_text(request, "id");
    if (auto* refusal = std::get_if<Response>(&input)) co_return std::move(*refusal);
    const std::string id = std::get<std::string>(input);
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto slot = slot_of(state);
    SlotLock lock(slot);
    if (!lock.held()) co_return busy();
    auto runtime = state.runtime;
    const AppConfig config = runtime->config;
    if (cp::restore::has_pending_restore(config)) co_return busy();
    {
        // Only checks: the package stays in the slot, so a refusal for a live show leaves the same
        // id usable until the deadline. The deadline is not tested again after this, and a slow
        // live check does not void the restore.
        std::lock_guard guard(slot->mutex);
        if (!slot->prepared || slot->prepared->id != id || Clock::now() >= slot->prepared->deadline) {
            co_return bad_request(said::kExpired);
        }
    }
    auto live_job = [runtime] { return event_is_live(*runtime); };
    auto live = co_await run_blocking(std::move(live_job));
    if (!live.ok()) co_return internal_error(live.error());
    if (*live) co_return api_error(409, "configuration_live_busy", std::string(said::kLiveBusy));

    auto stage_job = [slot, config]() -> Status {
        std::optional<PreparedPackage> prepared;
        {
            std::lock_guard guard(slot->mutex);
            // Takes the package out under the mutex and stages it after the lock is released. It
            // is used up even when staging fails, so another attempt needs a new preview. Cancel
            // and the expiry timer cannot empty the slot first, because the handler still holds
            // the busy flag.
            prepared.swap(slot->prepared);
        }
        if (!prepared) return Error("configuration_restore_failed", "no prepared package");
        return cp::restore::stage_restore(config, prepared->package, prepared->id);
    };
    std::optional<Status> staged;
    try {
        staged.emplace(co_await run_blocking(std::move(stage_job)));
    } catch (...) {
        co_return unreadable();
    }
    if (!staged->ok()) {
        // A full disk is said as every other write refused for space says it.
        if (storage_space::is_out_of_space(staged->error())) co_return internal_error(staged->error());
        log::warn(kTarget, "Configuration restore could not be staged", {{"error", staged->error().message()}});
        co_return bad_request(said::kStagingFailed);
    }
    if (state.shutdown) {
        // Started only after staging succeeded, and detached so that the answer below is sent
        // during the delay.
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, restart_after_restore(state.shutdown->sender()), asio::detached);
    }
    co_return json_response(Json{{"restarting", true}});
}

Awaitable<Reply> cancel(ServerState& state, Request& request) {
    auto input = read_single_text(request, "id");
    if (auto* refusal = std::get_if<Response>(&input)) co_return std::move(*refusal);
    const std::string id = std::get<std::string>(input);
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto slot = slot_of(state);
    SlotLock lock(slot);
    if (!lock.held()) co_return busy();
    {
        std::lock_guard guard(slot->mutex);
        // An id that is unknown, expired or already used changes nothing and still gets ok, so a
        // repeated cancel succeeds. A restore that has been staged is not undone here, since its
        // package has already left the slot.
        if (slot->prepared && slot->prepared->id == id) slot->prepared.reset();
    }
    co_return json_response(Json{{"ok", true}});
}

}  // namespace korvanel::server::configuration_routes
