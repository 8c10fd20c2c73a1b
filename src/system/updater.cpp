#include "system/updater.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include "core/async/io_runtime.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "core/time.h"
#include "platform/atomic_file.h"
#include "platform/process.h"
#include "system/apply_update.h"
#include "system/atomic_write.h"
#include "system/crash_marker.h"
#include "system/semver.h"
#include "system/update_archive.h"
#include "system/update_manifest.h"

namespace korvanel::system {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUserAgent = "Korvanel/5.1.0 update-client";
constexpr auto kConnectLimit = 8s;
constexpr auto kManifestLimit = 90s;
// The archive may take long on a slow link: what is limited is the wait for
// the next byte, not the whole transfer.
constexpr auto kArchiveInactivityLimit = 90s;
constexpr std::size_t kMaxManifestBytes = 131'072;
constexpr auto kShutdownDelay = 700ms;
constexpr std::string_view kUpdaterFailureFile = "last-install-failure.json";


std::string now_text() { return time::format_rfc3339_shortest(time::now_utc_precise(), time::Offset::plus_zero); }

// One operation at a time, waited for without blocking a thread: a channel
// with room for one message is a mutex whose lock is a send.
using OperationChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

struct PendingUpdate {
    SignedUpdate manifest;
    std::optional<fs::path> staged;
};

class Updater {
public:
    explicit Updater(async::IoRuntime& io)
        : io_(io),
          client(io, net::HttpClientOptions{.user_agent = std::string(kUserAgent), .default_headers = {}}),
          operations_(io.executor(), 1) {}

    async::IoRuntime& io_;
    fs::path root;
    fs::path updates;
    fs::path instance_path;
    std::string manifest_url;
    bool packaged = false;
    net::HttpClient client;

    mutable std::shared_mutex status_mutex;
    UpdaterStatus status;
    mutable std::shared_mutex pending_mutex;
    std::optional<PendingUpdate> pending;

    OperationChannel operations_;

    template <typename F>
    void edit_status(F&& f) {
        std::unique_lock lock(status_mutex);
        f(status);
    }
    UpdaterStatus status_copy() const {
        std::shared_lock lock(status_mutex);
        return status;
    }
    std::optional<PendingUpdate> pending_copy() const {
        std::shared_lock lock(pending_mutex);
        return pending;
    }
    void set_pending(std::optional<PendingUpdate> next) {
        std::unique_lock lock(pending_mutex);
        pending = std::move(next);
    }
};

namespace {

// Held for a whole check, download or install; released however the
// operation ends (a closed connection included).
class OperationLock {
public:
    explicit OperationLock(Updater& u) : u_(&u) {}
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;
    ~OperationLock() {
        if (u_ != nullptr) u_->operations_.try_receive([](boost::system::error_code) {});
    }

private:
    Updater* u_;
};

asio::awaitable<std::unique_ptr<OperationLock>> lock_operations(Updater& u) {
    co_await u.operations_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return std::make_unique<OperationLock>(u);
}

std::optional<std::string> read_install_failure(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto doc = parse_json_document(bytes.str());
    if (!doc.ok()) return std::nullopt;
    auto reader = JsonReader::open(*doc, "struct UpdateFailure");
    if (!reader.ok()) return std::nullopt;
    std::string occurred_at, target, message;
    if (!reader->required("occurredAt", occurred_at).ok() || !reader->required("targetVersion", target).ok() ||
        !reader->required("message", message).ok() || !reader->finish().ok()) {
        return std::nullopt;
    }
    return message;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Copies the running program next to the plan under a temporary name and
// renames it into place, so that an older helper copy still running is
// never written into.
Status copy_running_program(const fs::path& target) {
    KV_TRY(fs::path exe, platform::executable_path());
    return install_file(exe, target);
}

// The archive as it arrives: the part file (renamed over the archive only
// once whole and checked), the digest and the count.
struct ArchiveSink {
    fs::path archive;
    fs::path part;
    std::optional<platform::AtomicFileWriter> file;
    EVP_MD_CTX* sha = nullptr;
    std::uint64_t received = 0;
    std::uint64_t expected = 0;
    bool head_seen = false;
    ~ArchiveSink() {
        if (sha != nullptr) EVP_MD_CTX_free(sha);
    }
};

std::uint8_t progress_of(std::uint64_t received, std::uint64_t size) {
    const std::uint64_t scaled = received > UINT64_MAX / 100 ? UINT64_MAX : received * 100;
    const std::uint64_t percent = scaled / (size == 0 ? 1 : size);
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 99));
}

}  // namespace

std::string update_status_text(const UpdaterStatus& s) {
    Json j = {
        {"configured", s.configured},
        {"distribution", s.distribution},
        {"currentVersion", s.current_version},
        {"displayVersion", s.display_version},
        {"channel", s.channel},
        {"phase", s.phase},
        {"latestVersion", optional_text(s.latest_version)},
        {"publishedAt", optional_text(s.published_at)},
        {"notes", optional_text(s.notes)},
        {"critical", s.critical},
        {"minimumVersion", optional_text(s.minimum_version)},
        {"downloadedBytes", s.downloaded_bytes},
        {"totalBytes", s.total_bytes},
        {"progressPercent", s.progress_percent},
        {"checkedAt", optional_text(s.checked_at)},
        {"error", optional_text(s.error)},
        {"installFailure", optional_text(s.install_failure)},
    };
    return write_sorted(j);
}

std::string update_error_message(std::string_view message) {
    static constexpr std::string_view kBlocked =
        "Windows Security đã chặn file cập nhật. Korvanel hiện tại chưa bị thay đổi. Hãy báo file bị nhận nhầm cho nhà "
        "phát triển rồi thử lại sau.";
    static constexpr std::string_view kUnsigned = "Bản cập nhật không có chữ ký hợp lệ. Korvanel đã từ chối cài đặt.";
    static constexpr std::string_view kDamaged = "File cập nhật không toàn vẹn. Hãy thử tải lại sau.";
    static constexpr std::string_view kBadVersionInfo = "Thông tin phiên bản từ máy chủ cập nhật không hợp lệ.";
    static constexpr std::string_view kManualUpgrade =
        "Bản cập nhật này không cài tự động được từ phiên bản hiện tại. Hãy tải và cài bản mới theo cách thủ công.";
    static constexpr std::string_view kUnreachable =
        "Không thể kết nối máy chủ cập nhật. Phiên bản hiện tại vẫn hoạt động bình thường.";

    // Messages whose words would pick an unrelated text by the rules below
    // ("cannot connect" for a bad archive or a bad manifest value).
    struct Exact {
        std::string_view message;
        std::string_view text;
    };
    static constexpr Exact kExact[] = {
        {"update_manual_upgrade_required", kManualUpgrade},
        {"update_release_identity_mismatch", kDamaged},
        {"managed_path_escape", kDamaged},
        {"update_extract_task_failed", kDamaged},
        {"update_sha256_invalid", kBadVersionInfo},
        {"update_notes_too_large", kBadVersionInfo},
        {"update_published_at_invalid", kBadVersionInfo},
        {"update_download_url_invalid", kBadVersionInfo},
        {"update_download_url_must_be_public_https", kBadVersionInfo},
    };
    for (const Exact& e : kExact) {
        if (message == e.message) return std::string(e.text);
    }

    std::string lower(message);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto has = [](std::string_view text, std::initializer_list<std::string_view> words) {
        for (auto w : words) {
            if (text.find(w) != std::string_view::npos) return true;
        }
        return false;
    };
    if (has(lower, {"os error 225", "contains a virus", "potentially unwanted", "virus detected"})) {
        return std::string(kBlocked);
    }
    if (has(message, {"signature", "public_key"})) return std::string(kUnsigned);
    if (has(message, {"hash", "size", "archive"})) return std::string(kDamaged);
    if (has(message, {"manifest", "version", "channel"})) return std::string(kBadVersionInfo);
    return std::string(kUnreachable);
}

Result<std::shared_ptr<Updater>> update_client(const AppConfig& config, async::IoRuntime& io) {
    auto u = std::make_shared<Updater>(io);
    u->packaged = config.packaged;
    u->root = config.root;
    u->updates = config.root / "data" / "updates";
    u->instance_path = config.instance_path;
    if (!config.packaged) {
        std::string location = config.update_manifest_url;
        while (!location.empty() && std::isspace(static_cast<unsigned char>(location.back()))) location.pop_back();
        std::size_t start = 0;
        while (start < location.size() && std::isspace(static_cast<unsigned char>(location[start]))) ++start;
        location.erase(0, start);
        if (!location.empty()) KV_TRY_STATUS(parse_https_url(location, "update_manifest_url"));
        u->manifest_url = std::move(location);
    }
    UpdaterStatus& s = u->status;
    s.configured = !u->manifest_url.empty();
    s.distribution = u->packaged ? "microsoft_store" : "portable";
    s.current_version = std::string(kProgramVersion);
    s.display_version = std::string(kProgramVersion);
    s.phase = s.configured ? "idle" : "disabled";
    if (!u->packaged) {
        if (auto failure = read_install_failure(u->updates / kUpdaterFailureFile)) {
            s.install_failure = std::move(*failure);
            s.phase = "error";
        }
    }
    return u;
}

UpdaterStatus update_status(const Updater& u) { return u.status_copy(); }

asio::awaitable<UpdaterStatus> check_for_update(Updater& u) {
    auto held = co_await lock_operations(u);
    if (u.manifest_url.empty()) co_return u.status_copy();
    u.edit_status([](UpdaterStatus& s) {
        s.phase = "checking";
        s.error.reset();
    });

    auto run = [&u]() -> asio::awaitable<Result<std::optional<SignedUpdate>>> {
        net::HttpRequest req;
        req.method = "GET";
        req.url = u.manifest_url;
        req.headers = {{"Cache-Control", "no-cache"}};
        req.connect_timeout = kConnectLimit;
        req.timeout = kManifestLimit;
        req.max_body_bytes = kMaxManifestBytes;
        auto answer = co_await u.client.send(std::move(req));
        if (!answer.ok()) {
            const std::string& code = answer.error().code();
            if (code == "response_too_large") co_return Error::coded("update_manifest_too_large");
            if (code == "response_read_failed") co_return Error::coded("cannot read update manifest").with_cause(answer.error());
            co_return Error::coded("cannot fetch update manifest").with_cause(answer.error());
        }
        if (answer->status == 404) co_return std::optional<SignedUpdate>();
        if (answer->status < 200 || answer->status > 299) co_return Error::coded("update manifest server returned an error");
        KV_CO_TRY(UpdateManifest manifest, parse_update_manifest(answer->body));
        KV_CO_TRY_STATUS(verify_update_manifest(manifest));
        const SemVer running = *parse_semver(kProgramVersion);
        const SemVer offered = *parse_semver(manifest.signed_update.version);
        if (!manifest.signed_update.minimum_version.empty()) {
            const SemVer minimum = *parse_semver(manifest.signed_update.minimum_version);
            if (compare_semver(running, minimum) < 0) co_return Error::coded("update_manual_upgrade_required");
        }
        (void)offered;
        co_return std::optional<SignedUpdate>(std::move(manifest.signed_update));
    };
    auto outcome = co_await run();
    if (!outcome.ok()) {
        const std::string text = update_error_message(outcome.error().message());
        u.edit_status([&](UpdaterStatus& s) {
            s.phase = "error";
            s.error = text;
        });
        co_return u.status_copy();
    }
    if (!outcome->has_value()) {
        u.set_pending(std::nullopt);
        u.edit_status([](UpdaterStatus& s) {
            s.phase = "up_to_date";
            s.latest_version.reset();
            s.published_at.reset();
            s.notes.reset();
            s.minimum_version.reset();
            s.critical = false;
            s.progress_percent = 0;
            s.downloaded_bytes = 0;
            s.total_bytes = 0;
            s.checked_at = now_text();
            s.error.reset();
        });
        co_return u.status_copy();
    }
    SignedUpdate release = std::move(**outcome);
    const bool available = compare_semver(*parse_semver(release.version), *parse_semver(kProgramVersion)) > 0;
    u.set_pending(available ? std::optional<PendingUpdate>(PendingUpdate{release, std::nullopt}) : std::nullopt);
    u.edit_status([&](UpdaterStatus& s) {
        s.phase = available ? "available" : "up_to_date";
        s.latest_version = release.version;
        s.published_at = release.published_at;
        s.notes = release.notes;
        s.critical = release.critical;
        s.minimum_version =
            release.minimum_version.empty() ? std::nullopt : std::optional<std::string>(release.minimum_version);
        s.total_bytes = release.size_bytes;
        s.downloaded_bytes = 0;
        s.progress_percent = 0;
        s.checked_at = now_text();
        s.error.reset();
        s.install_failure.reset();
    });
    std::error_code ec;
    fs::remove(u.updates / kUpdaterFailureFile, ec);
    co_return u.status_copy();
}

namespace {

// Steps 6 to 20 of a download; the caller turns a failure into the status.
asio::awaitable<Result<std::uint64_t>> receive_and_stage(Updater& u, PendingUpdate pending) {
    const SignedUpdate& release = pending.manifest;
    std::error_code ec;
    fs::create_directories(u.updates, ec);
    if (ec) co_return Error("system_error", "cannot create " + u.updates.string() + ": " + ec.message());
    KV_CO_TRY(SemVer parsed, parse_semver(release.version));
    const std::string v = parsed.canonical();
    auto sink = std::make_shared<ArchiveSink>();
    sink->part = u.updates / (".Korvanel-v" + v + ".zip.part");
    sink->expected = release.size_bytes;
    const fs::path archive = u.updates / ("Korvanel-v" + v + ".zip");
    sink->archive = archive;
    fs::remove(sink->part, ec);

    net::HttpRequest req;
    req.method = "GET";
    req.url = release.download_url;
    req.connect_timeout = kConnectLimit;
    req.inactivity_timeout = kArchiveInactivityLimit;
    req.on_response_head = [sink](long status, const net::HeaderList& headers) -> Status {
        sink->head_seen = true;
        if (status < 200 || status > 299) return Error::coded("update archive server returned an error");
        for (const auto& [name, value] : headers) {
            if (name != "content-length") continue;
            std::uint64_t announced = 0;
            try {
                announced = std::stoull(value);
            } catch (...) {
                return Error::coded("update_archive_size_mismatch");
            }
            if (announced > kMaxArchiveBytes || announced != sink->expected) return Error::coded("update_archive_size_mismatch");
        }
        // The earlier writer goes first: the new one takes the same part name.
        sink->file.reset();
        auto file = platform::AtomicFileWriter::open(sink->archive, {.mode = 0600, .temp_name = sink->part.filename().string()});
        if (!file.ok()) return Error("system_error", "cannot create " + sink->part.string()).with_cause(file.error());
        sink->file.emplace(std::move(*file));
        sink->sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(sink->sha, EVP_sha256(), nullptr);
        return ok_status();
    };
    Updater* raw = &u;
    req.on_body_chunk = [sink, raw](std::string_view chunk) -> Status {
        if (chunk.size() > kMaxArchiveBytes - std::min(sink->received, kMaxArchiveBytes) ||
            sink->received + chunk.size() > sink->expected) {
            return Error::coded("update_archive_too_large");
        }
        sink->received += chunk.size();
        EVP_DigestUpdate(sink->sha, chunk.data(), chunk.size());
        if (auto written = sink->file->write(chunk); !written.ok()) {
            return Error("system_error", "cannot write " + sink->part.string()).with_cause(written.error());
        }
        const std::uint64_t received = sink->received;
        const std::uint8_t percent = progress_of(received, sink->expected);
        raw->edit_status([&](UpdaterStatus& s) {
            s.downloaded_bytes = received;
            s.progress_percent = percent;
        });
        return ok_status();
    };
    auto answer = co_await u.client.send(std::move(req));
    if (!answer.ok()) {
        const Error& e = answer.error();
        const bool ours = e.code().starts_with("update") || e.code() == "system_error";
        if (ours) co_return e;
        if (!sink->head_seen) co_return Error::coded("cannot download update archive").with_cause(e);
        co_return Error::coded("update_download_interrupted").with_cause(e);
    }
    if (!sink->file) co_return Error::coded("cannot download update archive");
    if (sink->received != release.size_bytes) co_return Error::coded("update_archive_size_mismatch");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_DigestFinal_ex(sink->sha, md, &md_len);
    if (hex_encode(std::string_view(reinterpret_cast<const char*>(md), md_len)) != release.sha256) {
        co_return Error::coded("update_archive_hash_mismatch");
    }
    // Renamed over the old archive: there is always one whole file.
    if (auto placed = sink->file->commit(); !placed.ok()) {
        co_return Error("system_error", "cannot rename " + sink->part.string()).with_cause(placed.error());
    }

    const fs::path staged = u.updates / "staged" / v;
    KV_CO_TRY_STATUS(resolve_managed_path(u.updates, staged));
    fs::remove_all(staged, ec);
    if (ec) co_return Error("system_error", "cannot delete " + staged.string() + ": " + ec.message());
    fs::remove(staged_digests_path(staged), ec);

    Result<StagedDigests> extracted = Error("update_extract_task_failed", "update_extract_task_failed");
    try {
        auto job = [archive, staged, v] { return validate_update_archive(archive, staged, v, "stable"); };
        extracted = co_await u.io_.run_blocking(std::move(job));
    } catch (const std::exception&) {
        co_return Error::coded("update_extract_task_failed");
    }
    if (!extracted.ok()) co_return extracted.error();
    // The helper checks every staged file against this list before the swap.
    KV_CO_TRY_STATUS(write_file_atomically(staged_digests_path(staged), staged_digests_json(*extracted)));

    pending.staged = staged;
    u.set_pending(std::move(pending));
    co_return sink->received;
}

}  // namespace

asio::awaitable<Result<UpdaterStatus>> download_update(Updater& u) {
    if (u.packaged) co_return Error("update_packaged", std::string(kPackagedRefusal));
    auto held = co_await lock_operations(u);
    std::optional<PendingUpdate> pending = u.pending_copy();
    if (!pending) co_return Error::coded("update_not_available");
    if (pending->staged) co_return u.status_copy();
    u.edit_status([](UpdaterStatus& s) {
        s.phase = "downloading";
        s.downloaded_bytes = 0;
        s.progress_percent = 0;
        s.error.reset();
    });
    auto received = co_await receive_and_stage(u, std::move(*pending));
    if (!received.ok()) {
        const std::string text = update_error_message(received.error().message());
        u.edit_status([&](UpdaterStatus& s) {
            s.phase = "error";
            s.error = text;
        });
        co_return received.error();
    }
    u.edit_status([&](UpdaterStatus& s) {
        s.phase = "ready";
        s.downloaded_bytes = *received;
        s.progress_percent = 100;
        s.error.reset();
    });
    co_return u.status_copy();
}

asio::awaitable<Result<UpdaterStatus>> install_update(Updater& u, async::ShutdownSignal shutdown) {
    if (u.packaged) co_return Error("update_packaged", std::string(kPackagedRefusal));
    auto held = co_await lock_operations(u);
    std::optional<PendingUpdate> pending = u.pending_copy();
    if (!pending) co_return Error::coded("update_not_available");
    if (!pending->staged) co_return Error::coded("update_not_downloaded");
    const std::string v = pending->manifest.version;

    std::error_code ec;
    fs::create_directories(u.updates, ec);
    const fs::path helper = u.updates / helper_file_name(v);
    KV_CO_TRY_STATUS(copy_running_program(helper));

    UpdatePlan plan;
    plan.root = u.root.string();
    plan.staging = pending->staged->string();
    plan.instance_path = u.instance_path.string();
    plan.old_version = std::string(kProgramVersion);
    plan.new_version = v;
    KV_CO_TRY(plan.launch_args, platform::launch_arguments());
    KV_CO_TRY(std::string plan_text, update_plan_json(plan));
    const fs::path plan_file = u.updates / "install-plan.json";
    KV_CO_TRY_STATUS(write_file_atomically(plan_file, plan_text));

    platform::SpawnOptions spawn;
    spawn.program = helper;
    spawn.args = {"--apply-update", plan_file.string()};
    spawn.working_folder = u.root;
    spawn.new_session = true;
    spawn.stdin_from_null = true;
    spawn.stdout_file = "/dev/null";
    spawn.stderr_file = "/dev/null";
    auto started = platform::spawn_detached(spawn);
    if (!started.ok()) co_return Error::coded("cannot start update helper").with_cause(started.error());

    u.edit_status([](UpdaterStatus& s) {
        s.phase = "installing";
        s.error.reset();
    });
    // The answer goes out first; then the ordinary shutdown lets go of the
    // folder lock the helper waits for.
    auto executor = co_await asio::this_coro::executor;
    auto later = [shutdown]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, kShutdownDelay);
        co_await timer.async_wait(asio::use_awaitable);
        shutdown.raise();
    };
    asio::co_spawn(executor, later, asio::detached);
    co_return u.status_copy();
}

}  // namespace korvanel::system
