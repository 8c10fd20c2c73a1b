/*
 * Replaces the installed program with a staged release from a helper process, and puts the
 * previous one back when the new one does not prove healthy. A JSON plan names the folders,
 * versions and launch arguments; apply_update reads the command line and install does the work in
 * order: check, wait for the old program's lock, back up, copy, start, probe. While copying, an
 * InstallJournal collects what was replaced or created, and restore_previous_release uses it to
 * undo the copy. When install returns an error, recover reads the plan afresh and tries to get a
 * program running again. A single failure file in the updates folder carries the outcome to later
 * runs.
 */
#include "system/apply_update.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/app_config.h"
#include "core/descriptor_io.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "core/time.h"
#include "platform/atomic_file.h"
#include "platform/folder_lock.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "system/atomic_write.h"
#include "system/semver.h"
#include "system/update_archive.h"
#include "system/updater.h"

namespace korvanel::system {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLockWait = 75s;
constexpr auto kPause = 250ms;
// With a pause of 250 ms after each failed try, 160 tries give the old process about 40 seconds to
// release its file.
constexpr int kRenameAttempts = 160;
constexpr auto kHealthWait = 60s;
constexpr auto kHealthRequestLimit = 30s;
constexpr std::size_t kMaxSmallFile = 1024 * 1024;
constexpr std::string_view kFailureFile = "last-install-failure.json";

Error os_error(std::string what, const std::error_code& ec) {
    return Error("system_error", what + ": " + ec.message());
}

Result<std::string> read_small_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("system_error", "cannot read " + file.string() + ": " + std::strerror(errno));
    // Asks for one byte more than the limit, so a file of exactly 1,048,576 bytes passes and one
    // of 1,048,577 is seen as too large without reading the rest. A shorter file ends in eof,
    // which is not bad(), and gcount gives its true length.
    std::string text(kMaxSmallFile + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return Error("system_error", "cannot read " + file.string());
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxSmallFile) return Error("system_error", file.string() + " is too large");
    return text;
}

// Looks at the entry itself, so a dangling symlink counts as present. A path whose status cannot
// be read counts as absent.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The paths one install works on, all under the canonical root.
struct Layout {
    fs::path root;
    fs::path updates;
    fs::path program;
    fs::path rollback;
    fs::path backup_program;
    fs::path backup_identity;
    fs::path backup_files;
};

// The root is made canonical, which requires it to exist, and the other paths are built from it.
// Backup names carry the old version: for 1.2.0 they are Korvanel-v1.2.0, release-v1.2.0.json and
// files-v1.2.0, all under data/updates/rollback.
Result<Layout> layout_of(const UpdatePlan& plan) {
    std::error_code ec;
    Layout l;
    l.root = fs::canonical(plan.root, ec);
    if (ec) return os_error("cannot resolve " + plan.root, ec);
    l.updates = l.root / "data" / "updates";
    l.program = l.root / std::string(kProgramFileName);
    l.rollback = l.updates / "rollback";
    l.backup_program = l.rollback / backup_program_name(plan.old_version);
    l.backup_identity = l.rollback / ("release-v" + plan.old_version + ".json");
    l.backup_files = l.rollback / ("files-v" + plan.old_version);
    return l;
}

Result<UpdatePlan> read_plan(const fs::path& plan_file) {
    KV_TRY(std::string text, read_small_file(plan_file));
    KV_TRY(UpdatePlan plan, parse_update_plan(text));
    KV_TRY_STATUS(validate_update_plan(plan));
    return plan;
}

// Every staged file must be the one the download extracted and listed.
Status verify_staged_files(const fs::path& staged) {
    KV_TRY(StagedDigests expected, read_staged_digests(staged));
    std::size_t seen = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (ec) break;
        if (type == fs::file_type::symlink) return Error::coded("update_staging_link_forbidden");
        if (type == fs::file_type::directory) continue;
        const std::string rel = fs::relative(it->path(), staged, ec).generic_string();
        if (ec) break;
        // The lookup uses the path relative to the staging folder with forward slashes, so the
        // list must name files the same way. A file that is not listed fails just as a changed one
        // does.
        auto listed = expected.find(rel);
        if (listed == expected.end()) return Error::coded("update_staging_hash_mismatch");
        KV_TRY(std::string digest, file_sha256(it->path()));
        if (digest != listed->second) return Error::coded("update_staging_hash_mismatch");
        ++seen;
    }
    if (ec) return os_error("cannot read " + staged.string(), ec);
    // The loop catches extra and altered files; this catches missing ones. Each file found was
    // listed and is counted once, so with three listed and two on disk, 2 differs from 3 and the
    // release is refused.
    if (seen != expected.size()) return Error::coded("update_staging_hash_mismatch");
    return ok_status();
}

Status wait_for_folder_lock(const fs::path& lock_file) {
    auto opened = platform::FolderLock::open(lock_file);
    if (!opened.ok()) return Error("cannot open " + lock_file.string(), "cannot open " + lock_file.string()).with_cause(opened.error());
    platform::FolderLock lock = std::move(opened).value();
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        // An error from the attempt itself ends the wait at once; only a lock that is held
        // elsewhere leads to another round. The deadline is tested after an attempt, so the lock
        // is tried at least once.
        KV_TRY(platform::LockAttempt attempt, lock.try_lock());
        // Released at once when the lock goes out of scope: taking it only
        // proves that the old program has let go.
        if (attempt == platform::LockAttempt::locked) return ok_status();
        if (std::chrono::steady_clock::now() >= deadline) return Error::coded("update_wait_for_instance_lock_timeout");
        std::this_thread::sleep_for(kPause);
    }
}

Status move_program_aside(const Layout& l) {
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
        const Status moved = platform::move_into_place(l.program, l.backup_program);
        if (moved.ok()) return ok_status();
        // An error without a system code becomes EIO, which is not among the codes retried below,
        // so it fails at once instead of using up the 40 seconds.
        const int err = platform::system_code_of(moved.error()).value_or(EIO);
        // The old process may still hold its file a moment after its lock.
        if (err != EACCES && err != EBUSY && err != ETXTBSY && err != EPERM) {
            return Error("system_error", "cannot move " + l.program.string() + ": " + std::strerror(err));
        }
        std::this_thread::sleep_for(kPause);
    }
    return Error::coded("update_wait_for_app_timeout");
}

// Copies the staged release into the root, noting in `journal` what each
// file replaced or created so that a rollback can undo all of it.
Status copy_staged_release(const fs::path& staged, const Layout& l, InstallJournal& journal) {
    std::error_code ec;
    // A folder is visited before its contents, so created_folders lists parents ahead of children.
    // restore_previous_release depends on that order when it walks the list backwards.
    for (fs::recursive_directory_iterator it(staged, ec), end; it != end; it.increment(ec)) {
        if (ec) return os_error("cannot read " + staged.string(), ec);
        const auto type = it->symlink_status(ec).type();
        if (ec) return os_error("cannot read " + it->path().string(), ec);
        if (type == fs::file_type::symlink) return Error::coded("update_staging_link_forbidden");
        const fs::path rel = fs::relative(it->path(), staged, ec);
        if (ec) return os_error("cannot read " + it->path().string(), ec);
        std::string first = rel.begin()->string();
        // Lowercases the first path component so that "Data/x" is refused like "data/x". An update
        // must not write over the user's data, logs or settings.
        for (char& c : first) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (is_managed_runtime_path(rel) || first == "data" || first == "logs" || first == ".env") {
            return Error::coded("update_staging_contains_runtime_data");
        }
        const fs::path dest = l.root / rel;
        // Only folders that were absent are journalled; one that was there before the install must
        // survive a rollback.
        if (type == fs::file_type::directory) {
            if (!exists_no_follow(dest)) {
                fs::create_directories(dest, ec);
                if (ec) return os_error("cannot create " + dest.string(), ec);
                journal.created_folders.push_back(rel);
            }
            continue;
        }
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return os_error("cannot create " + dest.parent_path().string(), ec);
        // The program is left out of the journal: its old copy was moved to the rollback folder
        // earlier, and restore_previous_release moves that one back separately.
        if (rel == fs::path(std::string(kProgramFileName))) {
            KV_TRY_STATUS(install_file(it->path(), dest));  // the old one waits in rollback/
            continue;
        }
        if (exists_no_follow(dest)) {
            // The order matters. The old file is backed up and journalled before it is
            // overwritten, so if the second copy fails, the rollback already knows about it.
            // Journalling before the backup exists would make the rollback look for a file that is
            // not there.
            KV_TRY_STATUS(install_file(dest, journal.backup_folder / rel));
            journal.replaced.push_back(rel);
            KV_TRY_STATUS(install_file(it->path(), dest));
        } else {
            KV_TRY_STATUS(install_file(it->path(), dest));
            journal.created_files.push_back(rel);
        }
    }
    return ok_status();
}

struct InstanceProbe {
    std::string url;
    std::uint32_t pid = 0;
};

// Each kind of failure gives nullopt, since the file may be absent or incomplete while the new
// program starts; the health loop simply looks again. A pid above 32 bits is refused because the
// cast below would turn it into a different number.
std::optional<InstanceProbe> read_instance_probe(const fs::path& file) {
    auto text = read_small_file(file);
    if (!text.ok()) return std::nullopt;
    auto doc = parse_json_document(*text);
    if (!doc.ok()) return std::nullopt;
    auto r = JsonReader::open(*doc, "struct UpdateInstanceProbe");
    if (!r.ok()) return std::nullopt;
    InstanceProbe probe;
    std::uint64_t pid = 0;
    if (!r->required("url", probe.url).ok() || !r->required("pid", pid).ok() || pid > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    probe.pid = static_cast<std::uint32_t>(pid);
    return probe;
}

// Only this machine's plain http is ever asked: the file is not trusted to
// send the helper anywhere else.
bool is_loopback_http(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || parsed->has_userinfo()) return false;
    if (parsed->host_type() == boost::urls::host_type::ipv4) return (parsed->host_ipv4_address().to_uint() >> 24) == 127;
    if (parsed->host_type() == boost::urls::host_type::ipv6) return parsed->host_ipv6_address().is_loopback();
    return false;
}

// A zero timeout makes this a poll. A wait that fails counts as still running, which leaves the
// decision to the health check and its deadline.
bool has_exited(int pid) {
    auto ended = platform::wait_detached(pid, std::chrono::milliseconds(0));
    return ended.ok() && ended->has_value();
}

// True once the new program (this pid) answers /health with the version.
bool new_program_is_healthy(int pid, const fs::path& instance_path, const std::string& version) {
    net::HttpClient client;
    // The deadline is tested between rounds, so a request begun shortly before the 60 seconds are
    // over can run beyond them.
    const auto deadline = std::chrono::steady_clock::now() + kHealthWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (has_exited(pid)) return false;
        // The pid must match because an instance file left by the old program may still be there,
        // and its address says nothing about the new one.
        if (auto probe = read_instance_probe(instance_path);
            probe && probe->pid == static_cast<std::uint32_t>(pid) && is_loopback_http(probe->url)) {
            std::string url = probe->url;
            if (!url.empty() && url.back() == '/') url.pop_back();
            net::HttpRequest req;
            req.url = url + "/health";
            req.timeout = kHealthRequestLimit;
            req.connect_timeout = kHealthRequestLimit;
            req.max_body_bytes = 64 * 1024;
            auto answer = client.perform(std::move(req));
            if (answer.ok() && answer->status >= 200 && answer->status <= 299) {
                auto body = parse_json(answer->body);
                if (body.ok() && body->is_object()) {
                    // A success status alone is not enough; the version must equal the plan's,
                    // which shows that the new release is the one answering.
                    auto v = body->find("version");
                    if (v != body->end() && v->is_string() && v->get<std::string>() == version) return true;
                }
            }
        }
        std::this_thread::sleep_for(kPause);
    }
    return false;
}

// Returns an error in either case, so run_helper goes on to recover. A failed restore is reported
// in place of the error that led to it, as it is the more serious of the two.
Status restore_and_then(const Layout& l, const InstallJournal& journal, Error first) {
    Status restored = restore_previous_release(l.root, l.backup_program, l.backup_identity, journal);
    if (!restored.ok()) return restored.error();
    return first;
}

// Everything from reading the plan to keeping (or undoing) the new program.
Status install(const fs::path& plan_file) {
    KV_TRY(UpdatePlan plan, read_plan(plan_file));
    KV_TRY(Layout l, layout_of(plan));
    std::error_code ec;
    // Symlinks are resolved before the path is checked against the updates folder, so the check
    // judges the folder that will really be read.
    const fs::path staged = fs::canonical(plan.staging, ec);
    if (ec) return os_error("cannot resolve " + plan.staging, ec);
    KV_TRY_STATUS(resolve_managed_path(l.updates, staged));
    KV_TRY_STATUS(check_release_identity(staged / "release.json", plan.new_version, "stable"));
    KV_TRY_STATUS(verify_staged_files(staged));

    const fs::path instance_folder = fs::path(plan.instance_path).parent_path();
    // A bare file name has no parent, and the lock would then be looked for in the helper's
    // working folder. The lock file lies beside the instance file.
    if (instance_folder.empty()) return Error::coded("update_instance_path_invalid");
    KV_TRY_STATUS(wait_for_folder_lock(instance_folder / "korvanel.lock"));

    // The backups are prepared while the program is still in its place, so an error up to here
    // leaves the installed release as it was.
    fs::create_directories(l.rollback, ec);
    if (ec) return os_error("cannot create " + l.rollback.string(), ec);
    if (exists_no_follow(l.root / "release.json")) KV_TRY_STATUS(install_file(l.root / "release.json", l.backup_identity));
    if (exists_no_follow(l.backup_program)) {
        fs::remove(l.backup_program, ec);
        if (ec) return os_error("cannot delete " + l.backup_program.string(), ec);
    }
    // Backups left by an earlier attempt from the same old version are cleared, so the folder
    // holds just what this install replaces.
    fs::remove_all(l.backup_files, ec);
    if (ec) return os_error("cannot delete " + l.backup_files.string(), ec);
    // From here until the copy succeeds the root may have no program, so later failures must go
    // through a restore.
    KV_TRY_STATUS(move_program_aside(l));

    InstallJournal journal;
    journal.backup_folder = l.backup_files;
    if (Status copied = copy_staged_release(staged, l, journal); !copied.ok()) {
        return restore_and_then(l, journal, copied.error());
    }
    auto started = start_program(l.program, l.root, plan.launch_args);
    if (!started.ok()) return restore_and_then(l, journal, started.error());

    if (new_program_is_healthy(*started, plan.instance_path, plan.new_version)) {
        // A successful update clears the record of an earlier failure. An error in deleting it is
        // ignored, since the new program is already running.
        fs::remove(l.updates / kFailureFile, ec);
        return ok_status();
    }
    // The new program is ended before its files are replaced, so that it does not keep running
    // over the restored release or beside the previous program.
    platform::end_detached(*started, SIGKILL);
    KV_TRY_STATUS(restore_previous_release(l.root, l.backup_program, l.backup_identity, journal));
    KV_TRY_STATUS(record_install_failure(l.updates, plan.new_version));
    auto previous = start_program(l.program, l.root, plan.launch_args);
    if (!previous.ok()) return Error::coded("cannot restart previous Korvanel").with_cause(previous.error());
    // The rollback counts as handled. Returning an error would send run_helper into recover, which
    // would record the failure and start the previous program a second time.
    return ok_status();
}

// After a failure: the previous program back in place, the failure recorded
// and the previous program started, as far as each is possible.
Status recover(const fs::path& plan_file, const Error& failure) {
    // The plan is read again because install may have failed at any point, including on the plan
    // itself. Without a valid plan the root is unknown and nothing can be put back.
    auto text = read_small_file(plan_file);
    if (!text.ok()) return text.error();
    auto plan = parse_update_plan(*text);
    if (!plan.ok()) return Error::coded("cannot read failed update plan").with_cause(plan.error());
    KV_TRY_STATUS(validate_update_plan(*plan));
    KV_TRY(Layout l, layout_of(*plan));
    // The backup is moved only into an empty place. When a restore has already returned the
    // program, or it was never moved aside, the file there is kept.
    if (!exists_no_follow(l.program) && exists_no_follow(l.backup_program)) {
        if (auto moved = platform::move_into_place(l.backup_program, l.program); !moved.ok()) {
            return Error("system_error", "cannot restore " + l.program.string()).with_cause(moved.error());
        }
    }
    KV_TRY_STATUS(record_install_failure(l.updates, plan->new_version));
    if (exists_no_follow(l.program)) {
        auto started = start_program(l.program, l.root, plan->launch_args);
        if (!started.ok()) return started.error();
        // Success here means that a program was started. The install's own error is then not
        // returned; what remains of it is the failure file.
        return ok_status();
    }
    return Error::coded("update failed and recovery executable is missing: " + failure.full_text());
}

Status run_helper(int argc, char** argv) {
    KV_TRY(bool packaged, is_store_edition());
    if (packaged) return Error("update_packaged", std::string(kPackagedRefusal));
    if (argc < 3) return Error::coded("missing update plan");
    const fs::path plan_file = argv[2];
    Status installed = install(plan_file);
    if (installed.ok()) return installed;
    return recover(plan_file, installed.error());
}

}  // namespace

std::string helper_file_name(std::string_view new_version) { return "Korvanel-Updater-v" + std::string(new_version); }
std::string backup_program_name(std::string_view old_version) { return "Korvanel-v" + std::string(old_version); }

Result<std::string> update_plan_json(const UpdatePlan& plan) {
    OrderedJson j;
    j["schemaVersion"] = plan.schema_version;
    j["root"] = plan.root;
    j["staging"] = plan.staging;
    j["instancePath"] = plan.instance_path;
    j["oldVersion"] = plan.old_version;
    j["newVersion"] = plan.new_version;
    j["launchArgs"] = plan.launch_args;
    try {
        // dump throws on text that is not valid UTF-8, and a file path may hold such bytes; the
        // exception becomes an ordinary error here.
        return j.dump(2);
    } catch (const std::exception&) {
        return Error("path_invalid_utf8", "path contains invalid UTF-8 characters");
    }
}

Result<UpdatePlan> parse_update_plan(std::string_view text) {
    KV_TRY(JsonDocument doc, parse_json_document(text));
    KV_TRY(JsonReader r, JsonReader::open(doc, "struct UpdatePlan"));
    UpdatePlan plan;
    std::uint64_t schema = 0;
    KV_TRY_STATUS(r.required("schemaVersion", schema));
    // Checked before narrowing: 4294967297 would otherwise be cut to 1 and pass as the supported
    // schema version.
    if (schema > 0xFFFFFFFFull) return r.field_error("schemaVersion", "json_wrong_type", "invalid value, expected u32");
    plan.schema_version = static_cast<std::uint32_t>(schema);
    KV_TRY_STATUS(r.required("root", plan.root));
    KV_TRY_STATUS(r.required("staging", plan.staging));
    KV_TRY_STATUS(r.required("instancePath", plan.instance_path));
    KV_TRY_STATUS(r.required("oldVersion", plan.old_version));
    KV_TRY_STATUS(r.required("newVersion", plan.new_version));
    KV_TRY_STATUS(r.optional("launchArgs", plan.launch_args));
    KV_TRY_STATUS(r.finish());
    return plan;
}

// The update must be strictly newer: from 1.4.0 to 1.4.0 compares as 0 and is refused. The order
// of the tests matters, because the parsed versions are dereferenced on the strength of the
// channel checks before them.
Status validate_update_plan(const UpdatePlan& plan) {
    if (plan.schema_version != 1 || !version_matches_channel("stable", plan.old_version) ||
        !version_matches_channel("stable", plan.new_version) ||
        compare_semver(*parse_semver(plan.new_version), *parse_semver(plan.old_version)) <= 0) {
        return Error::coded("update_plan_invalid");
    }
    return ok_status();
}

// nullopt tells the caller that this is not a helper run. Exceptions derived from std::exception,
// which some filesystem calls can throw, are turned into a failed Status.
std::optional<Status> apply_update(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "--apply-update") return std::nullopt;
    try {
        return run_helper(argc, argv);
    } catch (const std::exception& e) {
        return Status(Error("apply_update_failed", e.what()));
    }
}

Result<bool> is_store_edition() {
    KV_TRY(auto location, main::resolve_package_location());
    return location.has_value();
}

Status install_file(const fs::path& source, const fs::path& destination) {
    const fs::path folder = destination.parent_path();
    if (folder.empty()) return Error::coded("update_destination_has_no_parent");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return os_error("cannot create " + folder.string(), ec);
    // The source's permission bits, at most 0755 and at least the owner's
    // read and write.
    const auto perms = fs::status(source, ec).permissions();
    // A source of 0444 becomes 0644, and 0777 becomes 0755; set-uid and similar bits are masked
    // off. When the permissions cannot be read, the copy is private to its owner.
    const unsigned mode = ec ? 0600u : (static_cast<unsigned>(perms) & 0755u) | 0600u;
    const auto copy_failed = [&](const std::string& why) {
        return Error("system_error", "cannot copy " + source.string() + " to " + destination.string() + ": " + why);
    };
    platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return copy_failed(std::strerror(errno));
    // Written aside and renamed over the destination: a reader sees the old
    // file or the new one, and a crash here leaves one of them whole.
    KV_TRY(auto out, platform::AtomicFileWriter::open(destination, {.mode = mode}));
    std::vector<char> block(256 * 1024);
    for (;;) {
        const long n = descriptor_io::read_some(in.get(), block.data(), block.size());
        if (n < 0) return copy_failed(std::strerror(errno));
        if (n == 0) break;
        KV_TRY_STATUS(out.write(std::string_view(block.data(), static_cast<std::size_t>(n))));
    }
    return out.commit();
}

Status restore_previous_release(const fs::path& root, const fs::path& backup_program, const fs::path& backup_identity,
                                const InstallJournal& journal) {
    std::error_code ec;
    // The program comes first, and failing to move it back ends the restore, since without it the
    // other files are of no use. Each later step over the journal goes on after a failure and the
    // first error is returned, so one bad file does not keep the rest from being restored.
    const fs::path program = root / std::string(kProgramFileName);
    if (auto moved = platform::move_into_place(backup_program, program); !moved.ok()) {
        return Error::coded("cannot restore previous Korvanel").with_cause(moved.error());
    }
    if (exists_no_follow(backup_identity)) KV_TRY_STATUS(install_file(backup_identity, root / "release.json"));

    Status first;
    for (auto it = journal.replaced.rbegin(); it != journal.replaced.rend(); ++it) {
        Status s = install_file(journal.backup_folder / *it, root / *it);
        if (!s.ok() && first.ok()) first = s;
    }
    // Removing a file that is already gone is not an error for fs::remove, so it does not fail the
    // restore.
    for (const fs::path& rel : journal.created_files) {
        fs::remove(root / rel, ec);
        if (ec && first.ok()) first = os_error("cannot delete " + (root / rel).string(), ec);
    }
    // Only folders the install made, and only when nothing else is in them.
    for (auto it = journal.created_folders.rbegin(); it != journal.created_folders.rend(); ++it) {
        std::error_code ignored;
        fs::remove(root / *it, ignored);
    }
    return first;
}

// Used for both the new and the previous program. The child gets its own session and no stream
// shared with the helper, so it can outlive it.
Result<int> start_program(const fs::path& program, const fs::path& root, const std::vector<std::string>& args) {
    platform::SpawnOptions spawn;
    spawn.program = program;
    spawn.args = args;
    spawn.working_folder = root;
    spawn.env_overrides = {{"KORVANEL_NO_BROWSER", "1"}};
    spawn.new_session = true;
    spawn.stdin_from_null = true;
    spawn.stdout_file = "/dev/null";
    spawn.stderr_file = "/dev/null";
    auto pid = platform::spawn_detached(spawn);
    if (!pid.ok()) return Error::coded("cannot start Korvanel").with_cause(pid.error());
    return *pid;
}

Status record_install_failure(const fs::path& updates_folder, std::string_view target_version) {
    OrderedJson j;
    j["occurredAt"] = time::format_rfc3339_shortest(time::now_utc_precise(), time::Offset::plus_zero);
    j["targetVersion"] = std::string(target_version);
    j["message"] = std::string(kInstallFailureMessage);
    // The file name is fixed, so each failure replaces the one before.
    return write_file_atomically(updates_folder / kFailureFile, write_ordered_pretty(j));
}

}  // namespace korvanel::system
