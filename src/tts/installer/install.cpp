/*
 * Installs the speech engine on its own thread and reports progress through the service's status.
 * start_install claims the "installing" state, gives up the current worker and spawns the thread,
 * whose body runs install_runtime and turns the outcome into a final status. The install goes in a
 * fixed order: runtime, voice pack, self-test, pruning, manifest, clean-up. A failed runtime pack
 * falls back to the pinned sources, while an error from the source install, voice pack, self-test
 * or manifest ends the run. Downloads and the self-test share the service's install_stop flag, so
 * one switch ends either.
 */
#include "tts/installer/install.h"

#include <pthread.h>

#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/numbers.h"
#include "platform/atomic_file.h"
#include "redaction/redaction.h"
#include "tts/installer/artefact_table.h"
#include "tts/installer/artefacts.h"
#include "tts/installer/completeness.h"
#include "tts/installer/download.h"
#include "tts/installer/lease.h"
#include "tts/installer/packs.h"
#include "tts/installer/python_runtime.h"
#include "tts/installer/scripts.h"
#include "tts/installer/voice_pack.h"
#include "tts/process/process.h"
#include "tts/process/worker.h"
#include "tts/service/service.h"
#include "tts/speech_files.h"

namespace korvanel::tts::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tts::installer";
constexpr std::string_view kVoicePackFailed = "Không cài được dữ liệu giọng của Engine AI Vocal";
// Paths below the engine root that install_runtime deletes once the runtime is in place. A missing
// one is no error.
constexpr std::string_view kOldLayoutFiles[] = {
    "models/speaker_encoder.onnx", "models/denoiser.onnx", "models/codec/moss_audio_tokenizer_encode.onnx",
    "models/codec/moss_audio_tokenizer_encode.data"};


// An existing folder counts as success, so a repeated install passes through here unchanged.
Status make_folder(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return Error("engine_folder_create_failed", p.string() + ": " + ec.message()).with_os_code(ec.value());
    return {};
}


void stage(service::TtsService& s, InstallStage st) {
    s.update_status([st](TtsInstallStatus& status) { enter_stage(status, st); });
}

// The status text while a download waits for its next attempt.
std::string retry_text(const std::string& error, std::uint64_t seconds) {
    // The code is searched for anywhere in the text, not just at its start. The number is read
    // after the last colon, so a text ending in ":429" gives 429, and one with no digits there
    // gives 0. The last colon exists because the code just found contains one.
    const auto at = error.find("download_http_status:");
    if (at != std::string::npos) {
        const auto colon = error.rfind(':');
        const unsigned status = static_cast<unsigned>(std::strtoul(error.c_str() + colon + 1, nullptr, 10));
        return retry_text_rate_limited(status, seconds);
    }
    // A broken stream and a wrong size share the "incomplete" wording. What remains, such as a
    // transport failure, counts as interrupted.
    if (error.find("download_stream_failed:") != std::string::npos ||
        error.find("download_size_mismatch:") != std::string::npos)
        return retry_text_incomplete(seconds);
    return retry_text_interrupted(seconds);
}

// Hooks that count this file's bytes on top of what earlier files brought.
DownloadHooks hooks_from(service::TtsService& s, std::uint64_t offset) {
    // The hooks hold the service by reference, so it must outlive the download they are passed to.
    // The offset is copied: with 100 bytes from earlier files and 40 of this one, the status shows
    // 140. The sleep hook is left empty here.
    DownloadHooks hooks;
    hooks.progress = [&s, offset](std::uint64_t bytes) {
        s.update_status([&](TtsInstallStatus& st) { set_downloaded(st, add_saturating(offset, bytes)); });
    };
    hooks.cancelled = [&s] { return s.install_stop.load(); };
    // The wait text replaces only the message, so the stage and the byte counts stay as they were.
    hooks.retry_notice = [&s](const std::string& error, std::chrono::seconds delay) {
        const std::string text = retry_text(error, static_cast<std::uint64_t>(delay.count()));
        s.update_status([&](TtsInstallStatus& st) { st.message = text; });
    };
    return hooks;
}

// Pinned files are requested without a bearer token, and their targets are taken relative to the
// engine root.
DownloadSpec spec_for(const PinnedFile& f, const fs::path& root) {
    return DownloadSpec{f.url, std::nullopt, root / f.target, f.bytes, f.sha256};
}

// The size feeds only the progress display, so a file that can't be measured counts as zero
// instead of ending the install.
std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// A local runtime pack is unpacked and run only when its digest is pinned.
Status runtime_pack_step(service::TtsService& s, const fs::path& archive, const InstallerArtefacts& table,
                         std::uint64_t leased_bytes) {
    KV_TRY(auto digest, sha256_file_hex(archive));
    bool pinned = false;
    for (const auto& d : table.runtime_pack_sha256) {
        // The table's digests are lowered before the comparison and may be in either case. The
        // computed digest is compared as it comes, so it must already be lower case.
        pinned = pinned || text::ascii_lower(d) == digest;
    }
    // Returned before anything is unpacked or the stage changes. install_runtime looks for this
    // exact code to record why it fell back to the sources.
    if (!pinned) return Error::coded("vieneu_runtime_pack_not_pinned");
    const std::uint64_t size = file_size_or_zero(archive);
    s.update_status([&](TtsInstallStatus& st) {
        runtime_pack_found(st, size, leased_bytes);
        enter_stage(st, InstallStage::installing_runtime_pack);
    });
    const fs::path& root = s.engine_root();
    // The callbacks receive the tree's path as an argument because the same tree is staged in one
    // place and ends in another. Python is therefore prepared for each location, and the embedded
    // scripts are written while the tree is staged.
    return install_runtime_pack(
        archive, root,
        [](const fs::path& staging) -> Status {
            KV_TRY_STATUS(write_embedded_scripts(staging));
            return prepare_portable_python(staging);
        },
        [](const fs::path& final_root) { return prepare_portable_python(final_root); },
        [](const fs::path& tree) { return install_is_complete(tree); },
        [&s](std::uint64_t unpacked) {
            s.update_status([&](TtsInstallStatus& st) { runtime_pack_unpacked(st, unpacked); });
        });
}

// Builds the runtime from pinned downloads. The order matters: the uv executable and the engine
// wheel must both be on disk before create_venv, which is given their paths.
Status source_install(service::TtsService& s, const net::HttpClient& client, const InstallerArtefacts& table) {
    const fs::path& root = s.engine_root();
    stage(s, InstallStage::downloading_runtime);
    KV_TRY_STATUS(make_folder(root / "tools"));
    KV_TRY_STATUS(download_file(client, spec_for(table.uv_archive, root), hooks_from(s, 0)));
    KV_TRY_STATUS(extract_uv_executable(root / table.uv_archive.target, root / "tools"));
    KV_TRY_STATUS(make_folder(root / "packages"));
    stage(s, InstallStage::downloading_sdk);
    // Each download starts counting where the previous one ended. With a uv archive of 20 bytes
    // and a wheel of 30, the wheel starts at 20 and the model files at 50.
    KV_TRY_STATUS(download_file(client, spec_for(table.engine_wheel, root), hooks_from(s, table.uv_archive.bytes)));
    std::vector<ModelDownload> rows;
    for (const auto& m : table.model_files) rows.push_back({m.url, m.target, m.bytes, m.sha256});
    const std::uint64_t before_models = table.uv_archive.bytes + table.engine_wheel.bytes;
    // The model download is handed over as a callback, so create_venv decides when it runs. The
    // callback refers to locals of this function and must not be kept after the call.
    return create_venv(s, root / "tools" / "uv", root / table.engine_wheel.target, table, [&]() -> Status {
        return download_model_files(client, root, rows, hooks_from(s, before_models));
    });
}

// Picks the voice data in order of preference: an archive in the voices folder, then what is
// installed if there is no lease or its revision matches, then the leased download. `ready` is set
// to true only when a pack is in place, and the caller must start it at false.
Status voice_pack_step(service::TtsService& s, const net::HttpClient& client, bool& ready) {
    const fs::path& root = s.engine_root();
    const auto installed = installed_voice_pack_revision(root / "rvc");
    const auto lease = s.lease.copy();
    auto install_archive = [&](const fs::path& archive) -> Status {
        stage(s, InstallStage::installing_rvc);
        KV_TRY(auto done, install_voice_pack_archive(archive, root));
        // The manifest is read back for the log line alone. If it can't be read, the revision is
        // logged as empty and the step still succeeds.
        auto manifest = read_rvc_manifest(done.manifest);
        log::debug(kTarget, "installed AI vocal voice data pack",
                   {{"revision", manifest.ok() ? manifest->revision : std::string()}});
        ready = true;
        return {};
    };
    if (const auto local = find_voice_pack(s.voices_dir())) {
        const std::uint64_t size = file_size_or_zero(*local);
        s.update_status([&](TtsInstallStatus& st) { local_voice_pack_used(st, size); });
        return install_archive(*local);
    }
    // Without a lease there is nothing to download. Having no voice pack is then not an error:
    // `ready` stays false and the self-test runs without a voice.
    if (!lease) {
        ready = installed.has_value();
        return {};
    }
    if (installed && *installed == lease->pack_revision) {
        ready = true;
        return {};
    }
    stage(s, InstallStage::downloading_rvc);
    const fs::path target = downloads_folder(root) / voice_pack_names[0];
    KV_TRY_STATUS(make_folder(target.parent_path()));
    // The offset comes from the status, not from the table, because the runtime may have come from
    // a pack, from the sources, or been kept as it was.
    const std::uint64_t offset = s.status().downloaded_bytes;
    KV_TRY_STATUS(download_file(client, DownloadSpec{lease->url, lease->token, target, lease->bytes, lease->sha256},
                                hooks_from(s, offset)));
    return install_archive(target);
}

// Runs the installed worker once as a child process and judges it by both its printed answer and
// the audio file it writes.
Status self_test(service::TtsService& s, bool voice_pack_ready_now, const InstallerArtefacts& table) {
    const fs::path& root = s.engine_root();
    const fs::path wave = root / "self-test.wav";
    std::error_code ec;
    // A wave left by an earlier run has to go first, or check_self_test could accept old audio for
    // a worker that wrote none. A missing file sets no error here.
    fs::remove(wave, ec);
    if (ec) return Error("self_test_cleanup_failed", wave.string() + ": " + ec.message()).with_os_code(ec.value());
    platform::ChildSpawn cmd;
    cmd.program = venv_python_path(root);
    cmd.args = {"-u",
                (root / "worker.py").string(),
                "--mode",
                "self-test",
                "--model-dir",
                (root / "models").string(),
                "--backend",
                "onnx",
                "--voices-file",
                (root / "bundled-voices.json").string(),
                "--voice-provenance-file",
                (root / "vocal-provenance.json").string(),
                "--voices-dir",
                s.voices_dir().string(),
                "--rvc-pack-dir",
                (root / "rvc").string(),
                "--output",
                wave.string()};
    // The voice and the enhancer are demanded only when a voice pack is ready, so an install
    // without one can still pass.
    if (voice_pack_ready_now) cmd.args.insert(cmd.args.end(), {"--self-test-voice", table.self_test_voice, "--require-enhancer"});
    worker_environment(cmd, root);
    // The output is parsed afterwards, so it is kept whole up to the parser's own limit. The
    // cancel pointer refers to the service's flag, which lets a stopping program end the test.
    KV_TRY(auto out, process::run_contained(s.diagnostics(), "self_test", cmd,
                                            {.stdout_whole_cap = process::parsed_output_limit, .cancel = &s.install_stop}));
    return check_self_test(out, wave);
}

Status write_manifest(const fs::path& root) {
    const fs::path target = root / "install-manifest.json";
    const std::string text =
        install_manifest_text(time::format_rfc3339_shortest(time::now_utc_precise(), time::Offset::plus_zero));
    // The atomic write keeps an interrupted run from leaving half a manifest.
    if (auto written = platform::write_file_atomically(target, text, {.mode = 0644}); !written.ok()) {
        return Error("install_manifest_write_failed", target.string() + ": cannot write").with_cause(written.error());
    }
    return {};
}

// Called only after the manifest is written, so a failed install keeps its downloads for resuming.
// Errors are ignored on purpose: leftovers cost disk space but don't undo a finished install.
void clean_up(const fs::path& root) {
    std::error_code ec;
    for (const char* folder : {"uv-cache", "tools", "packages"}) fs::remove_all(root / folder, ec);
    fs::remove_all(downloads_folder(root), ec);
    fs::remove(root / "self-test.wav", ec);
}

}  // namespace

// "/opt/app/engine" gives "/opt/app/downloads". A bare relative "engine" has no parent, so the
// folder goes inside it as "engine/downloads".
fs::path downloads_folder(const fs::path& engine_root) {
    const fs::path parent = engine_root.parent_path();
    return parent.empty() ? engine_root / "downloads" : parent / "downloads";
}

// Apart from the time passed in, the values are the program's own constants, so the manifest
// records the versions this build pins.
std::string install_manifest_text(const std::string& installed_at) {
    OrderedJson m = OrderedJson::object();
    m["schemaVersion"] = 4;
    m["vieneuVersion"] = vieneu_version;
    m["modelRevision"] = model_revision;
    m["codecRevision"] = codec_revision;
    m["pythonVersion"] = python_version;
    m["dependencyLockRevision"] = dependency_lock_revision;
    m["uvVersion"] = uv_version;
    m["installedAt"] = installed_at;
    return write_ordered_pretty(m);
}

Status check_self_test(const std::string& out, const fs::path& wave) {
    constexpr std::string_view kPrefix = "__KORVANEL_TTS__";
    std::size_t start = 0;
    std::optional<std::string_view> line;
    const std::string_view all(out);
    // Other output may surround the answer. For "loading", a newline, then the prefix followed by
    // {"ok":true}, the first line is skipped and the JSON of the second is kept. A last line
    // without a newline is still read, and a trailing carriage return is dropped.
    while (start < all.size()) {
        auto end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view l = all.substr(start, end - start);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.starts_with(kPrefix)) {
            line = l.substr(kPrefix.size());
            break;
        }
        start = end + 1;
    }
    if (!line) return Error::coded("vieneu_worker_response_missing");
    KV_TRY(auto answer, parse_json(*line));
    auto ok = answer.is_object() ? answer.find("ok") : answer.end();
    // The tests run in this order so that the value is read only once it is known to be a boolean.
    // An "ok" of 1 or "true" is refused.
    if (!answer.is_object() || ok == answer.end() || !ok->is_boolean() || !ok->get<bool>())
        return Error::coded("vieneu_self_test_response_failed");
    std::ifstream in(wave, std::ios::binary);
    if (!in) return Error("self_test_read_failed", wave.string() + ": cannot read");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file shorter than 44 bytes, the size of a plain PCM WAV header, isn't parsed and counts as
    // having no duration. A duration of 99 ms fails and 100 ms passes.
    const auto ms = bytes.size() >= 44 ? wav_duration_ms(bytes) : std::nullopt;
    if (!ms || *ms < 100) return Error::coded("vieneu_self_test_wave_invalid");
    return {};
}

Status install_runtime(service::TtsService& s) {
    const InstallerArtefacts& table = artefacts();
    const fs::path& root = s.engine_root();
    const auto lease = s.lease.copy();
    const std::uint64_t leased = lease ? lease->bytes : 0;
    // The total is set after the reset and covers the pinned downloads plus the leased voice pack,
    // or only the former when there is no lease.
    s.update_status([&](TtsInstallStatus& st) {
        reset_install_progress(st, leased);
        st.total_bytes = add_saturating(table.download_total(), leased);
    });
    // Done on every run, so a runtime that is complete and kept also gets this program's scripts.
    KV_TRY_STATUS(write_embedded_scripts(root));
    net::HttpClient client = make_installer_client();

    // A complete runtime is rebuilt only if the diagnostics ask for a repair. Otherwise the run
    // goes straight on to the voice pack.
    if (!install_is_complete(root) || process::needs_runtime_repair(s.diagnostics())) {
        bool from_pack = false;
        if (const auto pack = find_runtime_pack(s.voices_dir())) {
            auto unpacked = runtime_pack_step(s, *pack, table, leased);
            if (unpacked.ok()) {
                from_pack = true;
            } else {
                // A failed pack is only a warning, because the source install below can still
                // deliver the runtime.
                log::warn(kTarget, "optimized AI vocal runtime pack failed; using source installer",
                          {{"error", unpacked.error().full_text()}});
                const bool unpinned = unpacked.error().code() == "vieneu_runtime_pack_not_pinned";
                s.update_status([&](TtsInstallStatus& st) {
                    // The downloads count from zero again; the bar keeps what it showed.
                    st.total_bytes = add_saturating(table.download_total(), leased);
                    st.downloaded_bytes = 0;
                    runtime_pack_failed(st);
                    // Set after runtime_pack_failed, so this specific reason is the one that
                    // remains.
                    if (unpinned) st.fallback_reason = "vieneu_runtime_pack_not_pinned";
                });
            }
        }
        // Reached with false both when no pack was found and when the pack failed.
        if (!from_pack) KV_TRY_STATUS(source_install(s, client, table));
    }

    stage(s, InstallStage::optimizing_runtime);
    for (const auto old : kOldLayoutFiles) {
        std::error_code ec;
        fs::remove(root / old, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            log::warn(kTarget, "cannot prune unused AI vocal engine asset",
                      {{"error", ec.message()}, {"path", (root / old).string()}});
        }
    }

    bool pack_ready = false;
    if (auto pack = voice_pack_step(s, client, pack_ready); !pack.ok()) {
        log::warn(kTarget, "AI vocal voice data installation failed", {{"error", pack.error().full_text()}});
        // The original code is kept for diagnosis, while the message becomes the user's text and
        // the first error its cause.
        return Error(pack.error().code(), std::string(kVoicePackFailed)).with_cause(pack.error());
    }

    stage(s, InstallStage::testing);
    // The self-test comes before pruning and the manifest, so an engine that can't speak is never
    // recorded as installed by this run.
    KV_TRY_STATUS(self_test(s, pack_ready, table));
    stage(s, InstallStage::optimizing_after_test);
    prune_python(root);
    stage(s, InstallStage::finalizing);
    KV_TRY_STATUS(write_manifest(root));
    clean_up(root);
    return {};
}

void run_install_thread(const std::shared_ptr<service::TtsService>& service) {
    service::TtsService& s = *service;
    Status outcome;
    // An exception leaving a thread's function would end the whole program, so standard exceptions
    // become an ordinary install error.
    try {
        outcome = install_runtime(s);
    } catch (const std::exception& e) {
        outcome = Error("installer_failed", e.what());
    }
    // With the stop flag set, whatever error came back is treated as the stop itself: no failure
    // is recorded and the status is left alone.
    if (!outcome.ok() && s.install_stop) {
        // Not a failure: the program closed. What was fetched stays for the next run.
        log::info(kTarget, "AI vocal engine installation stopped with the program");
        return;
    }
    if (!outcome.ok()) {
        const Error& e = outcome.error();
        // The stage is read before install_failed changes the status, so the record names the step
        // that broke.
        const std::string stage_now = s.status().stage;
        process::record_failure(s.diagnostics(), e, stage_now);
        const std::string kind = process::failure_code(e);
        log::error(kTarget, "AI vocal engine installation failed; see AI Vocal diagnostics",
                   {{"phase", stage_now}, {"failure_code", kind}});
        // The full error text is redacted before it enters the status. The log line above carries
        // only the stage and the failure code.
        const std::string redacted = redaction::redact_text(e.full_text());
        s.update_status([&](TtsInstallStatus& st) { install_failed(st, kind, redacted); });
        return;
    }
    // A finished install doesn't start a worker while the program is closing.
    if (s.install_stop) return;
    s.update_status(install_warming);
    // The warm-up reads "installed" from disk; the status says so once done.
    auto warmed = service::ensure_worker_warm(s);
    if (!warmed.ok()) {
        log::warn(kTarget, "cannot prewarm AI vocal engine after installation; see AI Vocal diagnostics");
    }
    // The worker counts as running only if the warm-up succeeded and there is a process id. A
    // failed warm-up is logged but leaves the install finished.
    int pid = s.worker_pid();
    const bool quality = voice_pack_ready(s.engine_root() / "rvc");
    s.update_status([&](TtsInstallStatus& st) { install_finished(st, quality, warmed.ok() && pid != 0, warmed.ok()); });
}

Result<TtsInstallStatus> start_install(const std::shared_ptr<service::TtsService>& service) {
    if (service->install_stop) return Error("installer_stopping", "the program is stopping");
    bool running = false;
    // The check and the claim sit in a single update, so a later call finds "installing" and
    // returns the status without a second thread.
    service->update_status([&](TtsInstallStatus& st) {
        if (st.state == "installing") {
            running = true;
            return;
        }
        begin_install(st);
    });
    if (running) return service->status();
    {
        // The worker is given up before the thread starts replacing the files it runs from. Its
        // status changes under the same lock as the slot.
        std::lock_guard slot(service->slot_mu);
        if (service->worker) {
            service->worker.reset();
            service->update_status(service::worker_released);
        }
    }
    // A separate handle to the thread's state, because the thread still needs it after letting go
    // of the service.
    auto joined = service->installer_thread;
    {
        std::lock_guard lock(joined->mu);
        // Set before the thread exists, so that nobody waiting for its end finds it idle while it
        // is starting.
        joined->running = true;
    }
    try {
        // The thread is detached and never joined. It owns a reference to the service while it
        // works, and `running` with `ended` is how others learn that it is done.
        std::thread([held = service, joined]() mutable {
            // The kernel keeps 15 characters of a thread's name.
            ::pthread_setname_np(::pthread_self(), "kv-ai-installer");
            run_install_thread(held);
            // The service goes first: after the signal the program may end.
            held.reset();
            std::lock_guard lock(joined->mu);
            joined->running = false;
            joined->ended.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        {
            // No thread exists to clear the flag, so it is cleared here.
            std::lock_guard lock(joined->mu);
            joined->running = false;
        }
        service->update_status(install_thread_failed);
        process::record_failure(
            service->diagnostics(),
            Error("installer_thread_failed", "installer_thread_failed: OS Some(" + std::to_string(e.code().value()) + ")"),
            service->status().stage);
        return Error("installer_thread_failed", "cannot start AI vocal engine installer")
            .with_cause(Error("thread_spawn_failed", e.what()).with_os_code(e.code().value()));
    }
    return service->status();
}

}  // namespace korvanel::tts::installer
