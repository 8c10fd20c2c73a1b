/*
 * Installs the pinned resolver and JavaScript programs into one folder and reports the progress.
 * request_engine_install marks the status and spawns run_engine_install, which takes a permit and
 * runs InstallTask::install: download, digest check and extraction per archive into a staging
 * folder, then the marker file, then the swap into place. The disk decides what counts as
 * installed, through installed_at, while the status in memory covers running and failed attempts.
 * The engine's mutex guards that status and the task handle.
 */
#include "donation_music/engine/engine.h"

#include <boost/asio/awaitable.hpp>

#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "core/crypto.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/net/http_client.h"
#include "platform/atomic_file.h"

namespace korvanel::donation_music::engine {

namespace {

constexpr std::string_view kTarget = "donation_music::engine";
// Applies to each archive separately: 67108864 bytes, all held in memory until extraction.
constexpr std::size_t kMaxArchiveBytes = 64u * 1024 * 1024;

// The two releases the engine revision names, as Linux builds from the
// projects' release downloads. The digests and the progress total are
// placeholders until a release of this program pins the real archives:
// until then every install ends with "music_engine_checksum_failed".
constexpr std::uint64_t kTotalBytes = 60688088;
// `directory` is the folder the archive is unpacked into and `program` the file expected directly
// inside it; install and installed_at both build their paths from the two.
struct Pin {
    std::string_view directory;
    std::string_view program;
    std::string_view url;
    std::string_view sha256;
};
constexpr Pin kPins[] = {
    {"resolver", "yt-dlp", "https://github.com/yt-dlp/yt-dlp/releases/download/2026.08.19/yt-dlp_linux.zip",
     "0000000000000000000000000000000000000000000000000000000000000000"},
    {"javascript", "deno", "https://github.com/denoland/deno/releases/download/v2.9.6/deno-x86_64-unknown-linux-gnu.zip",
     "0000000000000000000000000000000000000000000000000000000000000000"},
};


// symlink_status does not follow links, so a link to a regular file does not count. A missing path
// gives false, not an error.
bool is_plain_file(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(p, ec);
    return !ec && st.type() == std::filesystem::file_type::regular;
}

// The marker alone is not enough: an engine folder that has lost one of its programs counts as not
// installed, and a new install may then replace it.
bool installed_at(const std::filesystem::path& dir, const EnginePins& pins) {
    if (!is_plain_file(dir / "installed")) return false;
    for (const auto& a : pins.archives) {
        if (!is_plain_file(dir / a.directory / a.program)) return false;
    }
    return true;
}

// Removes the staging directory however the task ends.
struct StagingGuard {
    // Empty means there is nothing to remove; install clears it when the folder is not its own or
    // has been moved into place.
    std::filesystem::path path;
    ~StagingGuard() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

EnginePins production_pins() {
    EnginePins pins;
    for (const auto& p : kPins) {
        pins.archives.push_back({std::string(p.directory), std::string(p.program), std::string(p.url),
                                 std::string(p.sha256)});
    }
    pins.total_bytes = kTotalBytes;
    return pins;
}

OrderedJson to_ordered_json(const EngineInstallStatus& s) {
    OrderedJson out = OrderedJson::object();
    out["state"] = s.state;
    out["downloadedBytes"] = s.downloaded_bytes;
    out["totalBytes"] = s.total_bytes;
    out["error"] = s.error ? OrderedJson(*s.error) : OrderedJson(nullptr);
    return out;
}

MusicEngine::MusicEngine(const std::filesystem::path& data_root, EnginePins pins)
    : parent_(data_root / "music-engine"), directory_(parent_ / std::string(kEngineRevision)), pins_(std::move(pins)) {
    // Set at construction, so a status read before any install already shows the total.
    status_.total_bytes = pins_.total_bytes;
}

MusicEngine::~MusicEngine() = default;

EngineInstallStatus MusicEngine::stored_status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void MusicEngine::stop() {
    std::unique_ptr<async::TaskHandle> task;
    {
        std::lock_guard lock(mutex_);
        // The handle is moved out under the lock and aborted after it is released, since the
        // task's own write and finish take the same mutex. A second call finds no handle and does
        // nothing.
        task = std::move(task_);
    }
    if (task) task->abort();
}

std::shared_ptr<MusicEngine> engine_directory(const std::filesystem::path& data_root) {
    return std::make_shared<MusicEngine>(data_root);
}

bool engine_paths(const MusicEngine& engine) { return installed_at(engine.directory(), engine.pins()); }

// Outside a running install the disk overrides the stored state: after a restart, or after a
// failure, a complete folder is reported as "ready" with the full byte count. The correction is
// made on the copy, not in the engine.
EngineInstallStatus engine_status(const MusicEngine& engine) {
    EngineInstallStatus copy = engine.stored_status();
    if (copy.state != "installing" && copy.state != "extracting" && engine_paths(engine)) {
        copy.state = "ready";
        copy.downloaded_bytes = copy.total_bytes;
        copy.error.reset();
    }
    return copy;
}

Status verify_archive_digest(std::string_view bytes, std::string_view pinned) {
    const std::string digest = crypto::sha256_hex(bytes);
    if (digest.size() != pinned.size() || digest != pinned) return Error::coded("music_engine_checksum_failed");
    return ok_status();
}

// Matches the "install-" prefix that install gives its staging folders. A folder in use has the
// same prefix, so this must not run during an install. A missing parent folder ends it quietly.
void remove_stale_staging(const MusicEngine& engine) {
    std::error_code ec;
    std::filesystem::directory_iterator it(engine.parent(), ec);
    if (ec) return;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("install-")) continue;
        std::error_code remove_ec;
        // remove_all does not follow a link: a link named so goes, not its target.
        std::filesystem::remove_all(entry.path(), remove_ec);
        if (remove_ec) log::warn(kTarget, "stale engine staging folder not removed", {{"error", remove_ec.message()}});
    }
}

// The shared pointer keeps the engine alive for as long as the coroutine runs; `io` is a plain
// pointer, so the runtime has to outlive the task.
struct InstallTask {
    std::shared_ptr<MusicEngine> engine;
    async::IoRuntime* io;

    void write(std::string_view state, std::uint64_t downloaded) const {
        std::lock_guard lock(engine->mutex_);
        engine->status_.state = std::string(state);
        engine->status_.downloaded_bytes = downloaded;
        engine->status_.error.reset();
    }

    // The final status and the permit change together under the status
    // lock: a request that sees the final state finds the permit free, so a
    // retry asked for at that moment is neither lost nor left "installing".
    void finish(std::optional<std::string> failure) const {
        std::lock_guard lock(engine->mutex_);
        if (failure) {
            engine->status_.state = "failed";
            engine->status_.error = std::move(failure);
        } else {
            engine->status_.state = "ready";
            engine->status_.downloaded_bytes = engine->status_.total_bytes;
            engine->status_.error.reset();
        }
        engine->permit_taken_.store(false);
    }

    // Of several tasks at once, one turns the flag from false to true and the rest get false.
    // finish gives the permit back, so each path after a successful take has to end there.
    bool take_permit() const {
        bool expected = false;
        return engine->permit_taken_.compare_exchange_strong(expected, true);
    }

    boost::asio::awaitable<Status> install() const;
};

// Free coroutines take the task by value: it then lives in their frame.
boost::asio::awaitable<void> run_engine_install(InstallTask task);

boost::asio::awaitable<Status> InstallTask::install() const {
    const auto& pins = engine->pins();
    write("installing", 0);
    std::error_code ec;
    std::filesystem::create_directories(engine->parent(), ec);
    if (ec) co_return Error::coded("music_engine_install_failed");
    StagingGuard staging{engine->parent() / ("install-" + new_uuid_v4())};
    // create_directory returns false without an error if the folder already exists, so both
    // results are tested.
    if (!std::filesystem::create_directory(staging.path, ec) || ec) {
        staging.path.clear();  // not ours: never remove what another made
        co_return Error::coded("music_engine_install_failed");
    }

    const net::HttpClient client(*io);
    // Runs on across the archives, while `buffer` starts empty for each one; the progress
    // therefore counts towards the overall total.
    std::uint64_t received = 0;
    for (const auto& archive : pins.archives) {
        std::string buffer;
        net::HttpRequest request;
        request.url = archive.url;
        request.require_https = true;
        request.connect_timeout = std::chrono::seconds(10);
        request.timeout = std::chrono::seconds(180);
        request.follow_redirects = true;
        request.max_redirects = 10;
        request.on_response_head = [](long status, const net::HeaderList&) -> Status {
            if (status >= 400 && status <= 599) return Error::coded("music_engine_download_failed");
            return ok_status();
        };
        // The callback holds references to locals of this coroutine, which stay valid because the
        // send is awaited within the same loop pass. The limit is tested before the append, so the
        // buffer does not grow past it.
        request.on_body_chunk = [this, &buffer, &received](std::string_view chunk) -> Status {
            if (buffer.size() + chunk.size() > kMaxArchiveBytes) return Error::coded("music_engine_download_failed");
            buffer.append(chunk);
            received += chunk.size();
            write("installing", received);
            return ok_status();
        };
        auto sending = client.send(std::move(request));
        auto sent = co_await std::move(sending);
        if (!sent.ok()) co_return Error::coded("music_engine_download_failed");
        // Comes before extraction, so bytes that do not match the pin are never unpacked.
        if (auto digest = verify_archive_digest(buffer, archive.sha256); !digest.ok()) co_return digest.error();
        write("extracting", received);
        const std::filesystem::path destination = staging.path / archive.directory;
        // Takes over the buffer and copies the path, so the job owns its data on the blocking
        // pool; `buffer` must not be read after this.
        auto extract = [bytes = std::move(buffer), destination] {
            return extract_engine_archive(bytes, destination);
        };
        auto extracting = io->run_blocking(std::move(extract));
        const Status extracted = co_await std::move(extracting);
        if (!extracted.ok()) co_return extracted.error();
    }
    for (const auto& archive : pins.archives) {
        const auto program = staging.path / archive.directory / archive.program;
        if (!is_plain_file(program)) co_return Error::coded("music_engine_install_failed");
        // Only the two programs may run; every other extracted file stays 0644.
        std::filesystem::permissions(program, std::filesystem::perms(0755), ec);
        if (ec) co_return Error::coded("music_engine_install_failed");
    }
    // On disk before the folder takes the engine's place: the marker is what
    // says the install finished.
    if (Status marked = platform::write_file_atomically(staging.path / "installed", kEngineRevision, {.mode = 0644});
        !marked.ok()) {
        co_return Error::coded("music_engine_install_failed").with_cause(marked.error());
    }
    const auto existing = std::filesystem::symlink_status(engine->directory(), ec);
    if (existing.type() != std::filesystem::file_type::not_found) {
        // A folder left by an interrupted or damaged install would block
        // every install for ever; one that is installed is never touched.
        if (existing.type() != std::filesystem::file_type::directory || installed_at(engine->directory(), pins)) {
            co_return Error::coded("music_engine_install_failed");
        }
    }
    // One step: a cut-off leaves the damaged folder or the new engine.
    if (auto placed = platform::replace_folder(staging.path, engine->directory()); !placed.ok()) {
        co_return Error::coded("music_engine_install_failed").with_cause(placed.error());
    }
    // The folder is now the engine's, so the guard must not act on the staging path.
    staging.path.clear();
    co_return ok_status();
}

boost::asio::awaitable<void> run_engine_install(InstallTask task) {
    if (!task.take_permit()) co_return;
    // Looked at again with the permit held, as another install may have finished since the request
    // made the same test.
    if (engine_paths(*task.engine)) {
        task.finish(std::nullopt);
        co_return;
    }
    Status outcome = ok_status();
    try {
        auto installing = task.install();
        outcome = co_await std::move(installing);
    } catch (const std::exception&) {
        // Stopped at shutdown: the staging folder went with the frame.
        task.finish(std::string("music_engine_install_failed"));
        throw;
    }
    if (!outcome.ok()) {
        log::warn(kTarget, "music engine install failed", {{"code", outcome.error().code()}});
        task.finish(outcome.error().code());
    } else {
        task.finish(std::nullopt);
    }
}

void request_engine_install(const std::shared_ptr<MusicEngine>& engine, async::IoRuntime& io, bool retry_failed) {
    if (engine_paths(*engine)) return;
    {
        std::lock_guard lock(engine->mutex_);
        auto& s = engine->status_;
        // A failure stays until a caller asks for a retry, so routine requests do not repeat a
        // failing download.
        if (s.state == "failed" && !retry_failed) return;
        if (s.state == "installing" || s.state == "extracting") return;
        // Set under the same lock as the tests above, before the task is spawned, so a second
        // request arriving now returns early.
        s.state = "installing";
        s.error.reset();
        s.downloaded_bytes = 0;
    }
    auto body = run_engine_install(InstallTask{engine, &io});
    // Spawned without the lock, because the task locks the same mutex. The handle is stored
    // afterwards so that stop can abort the task.
    auto handle = std::make_unique<async::TaskHandle>(async::spawn(io.executor(), std::move(body)));
    std::lock_guard lock(engine->mutex_);
    engine->task_ = std::move(handle);
}

}  // namespace korvanel::donation_music::engine
