/*
 * Builds a relocatable Python environment below the engine root by running uv, and keeps it usable
 * after a move. create_venv downloads the models on a second thread while its own thread creates
 * the environment, repairs its paths and installs the hash-pinned libraries; the two meet at a
 * join before either result is read. prepare_portable_python can also run on its own: it points
 * the recorded home and the interpreter links at the Python home found now. prune_python slims
 * that home and leaves a marker, which create_venv takes as a reason to reinstall Python before
 * building on it.
 */
#include "tts/installer/python_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "platform/atomic_file.h"
#include "tts/installer/artefacts.h"
#include "tts/installer/completeness.h"
#include "tts/process/process.h"
#include "tts/service/service.h"
#include "tts/status.h"

// POSIX leaves this declaration to the program. It must stand outside the namespace, or it would
// name a different variable.
extern char** environ;

namespace korvanel::tts::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeTarget = "tts::installer";

// Follows links, so a link whose target is gone counts as no file; errors count the same.
bool runtime_regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}


// The folders and files of the portable Python home the worker never uses:
// headers, the Tk toolkit, the bundled installers and CPython's own tests.
constexpr std::string_view kPruneFolders[] = {
    "include",
    "share",
    "lib/python3.12/ensurepip",
    "lib/python3.12/idlelib",
    "lib/python3.12/site-packages",
    "lib/python3.12/tkinter",
    "lib/python3.12/turtledemo",
    "lib/python3.12/test",
};
// The paths below lib/python3.12 are tied to that version. Under another version they match
// nothing, and since a missing entry is no error, nothing is pruned there and nothing is logged.
constexpr std::string_view kPruneFiles[] = {
    "lib/libtcl8.6.so",
    "lib/libtk8.6.so",
    "lib/python3.12/lib-dynload/_tkinter.cpython-312-x86_64-linux-gnu.so",
    "lib/python3.12/lib-dynload/_testbuffer.cpython-312-x86_64-linux-gnu.so",
    "lib/python3.12/lib-dynload/_testcapi.cpython-312-x86_64-linux-gnu.so",
    "lib/python3.12/lib-dynload/_testclinic.cpython-312-x86_64-linux-gnu.so",
    "lib/python3.12/lib-dynload/_ctypes_test.cpython-312-x86_64-linux-gnu.so",
    "lib/python3.12/lib-dynload/_testinternalcapi.cpython-312-x86_64-linux-gnu.so",
    "lib/python3.12/lib-dynload/_testmultiphase.cpython-312-x86_64-linux-gnu.so",
};

fs::path home_interpreter(const fs::path& home) { return home / "bin" / "python3"; }

// Takes the pinned home when it holds an interpreter, else the first entry in sorted order that
// does. Directory order is unspecified, so without the sort the same tree could give different
// homes.
Result<fs::path> find_python_home(const fs::path& runtime_root) {
    const fs::path python = runtime_root / "python";
    const fs::path pinned = python / portable_python_home_name;
    if (runtime_regular_file(home_interpreter(pinned))) return pinned;
    std::error_code ec;
    fs::directory_iterator it(python, ec);
    if (ec) return Error("portable_python_home_missing", python.string() + ": " + ec.message());
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
        if (runtime_regular_file(home_interpreter(e))) return e;
    }
    return Error::coded("portable_python_home_missing");
}

Status write_through_temp(const fs::path& target, const std::string& text) {
    if (auto written = platform::write_file_atomically(target, text, {.mode = 0644}); !written.ok()) {
        return Error("pyvenv_write_failed", target.string() + ": cannot write").with_cause(written.error());
    }
    return {};
}

std::string ascii_lower_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return text::ascii_lower(s);
}

// A moved environment's interpreter links still name the old place, and a
// runtime pack carries none (links are refused in packs): both are made to
// name the home's interpreter.
Status repoint_links(const fs::path& venv, const fs::path& interpreter) {
    std::error_code ec;
    if (fs::is_directory(venv / "bin", ec)) {
        for (const char* name : {"python", "python3"}) {
            const fs::path link = venv / "bin" / name;
            // Looks at the link itself, so a dangling link counts as present here and is left for
            // the loop below to repoint.
            if (fs::symlink_status(link, ec).type() != fs::file_type::not_found) continue;
            fs::create_symlink(interpreter, link, ec);
            if (ec) return Error("pyvenv_write_failed", link.string() + ": " + ec.message()).with_os_code(ec.value());
        }
    }
    fs::directory_iterator it(venv / "bin", ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        // Real files and other programs stay as they are; the prefix also covers versioned names
        // such as python3.12.
        if (!name.starts_with("python") || !it->is_symlink(ec)) continue;
        if (fs::read_symlink(it->path(), ec) == interpreter) continue;
        fs::path tmp = it->path();
        tmp += ".tmp";
        // A leftover from a cut-off run would make create_symlink fail. The new link is built
        // beside the old one and moved over it, rather than removing the old one first.
        fs::remove(tmp, ec);
        fs::create_symlink(interpreter, tmp, ec);
        if (ec) return Error("pyvenv_write_failed", it->path().string() + ": " + ec.message()).with_os_code(ec.value());
        if (auto moved = platform::move_into_place(tmp, it->path()); !moved.ok()) {
            return Error("pyvenv_write_failed", it->path().string() + ": cannot replace").with_cause(moved.error());
        }
    }
    return {};
}

}  // namespace

// Shared setup for the uv runs. The parent's variables are passed on by name except three that
// could steer Python to another home, module path or environment. uv's Python store and cache are
// kept inside the engine root, PYTHONNOUSERSITE keeps out packages from the user's own folder, and
// with stdin null no prompt can wait for input.
void uv_environment(platform::ChildSpawn& command, const fs::path& engine_root) {
    platform::ChildEnvironment env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string name(entry.substr(0, eq));
        if (name == "PYTHONHOME" || name == "PYTHONPATH" || name == "VIRTUAL_ENV") continue;
        env.inherit.push_back(name);
    }
    env.set["UV_PYTHON_INSTALL_DIR"] = (engine_root / "python").string();
    env.set["UV_PYTHON_INSTALL_BIN"] = "0";
    env.set["UV_PYTHON_INSTALL_REGISTRY"] = "0";
    env.set["PYTHONNOUSERSITE"] = "1";
    env.set["UV_CACHE_DIR"] = (engine_root / "uv-cache").string();
    env.set["UV_NO_PROGRESS"] = "1";
    env.set["UV_HTTP_RETRIES"] = "8";
    env.set["UV_HTTP_TIMEOUT"] = "300";
    env.set["PYTHONUTF8"] = "1";
    command.environment = std::move(env);
    command.working_folder = engine_root;
    command.stdin_mode = platform::ChildStream::null;
}

std::string requirements_text(const fs::path& wheel, const InstallerArtefacts& table) {
    std::string text = "vieneu @ file://" + wheel.string() + " --hash=sha256:" + table.engine_wheel.sha256 + "\n";
    for (const auto& lib : table.libraries) text += lib.requirement + " --hash=sha256:" + lib.sha256 + "\n";
    return text;
}

// Without a pyvenv.cfg there is nothing to repair and the call succeeds. It can be repeated: an
// unchanged config is not written again, and links that already name the interpreter are skipped.
Status prepare_portable_python(const fs::path& root) {
    const fs::path cfg = root / "venv" / "pyvenv.cfg";
    if (!runtime_regular_file(cfg)) return {};
    KV_TRY(auto home, find_python_home(root));
    std::ifstream in(cfg, std::ios::binary);
    if (!in) return Error("pyvenv_read_failed", cfg.string() + ": cannot read");
    const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error("pyvenv_read_failed", cfg.string() + ": cannot read");
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Drops a trailing carriage return, so both line endings read alike. A final newline adds no
    // empty line, and a last line without one is kept.
    while (start < old.size()) {
        auto end = old.find('\n', start);
        if (end == std::string::npos) end = old.size();
        std::string line = old.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    // On Linux the home line names the folder that holds the interpreter.
    const std::string home_line = "home = " + (home / "bin").string();
    bool replaced = false;
    for (auto& line : lines) {
        const auto eq = line.find('=');
        // The whole key must match, in any case: "Home = /old/bin" is replaced, "home-x = 1" is
        // not. Should the key occur twice, both lines are rewritten.
        if (eq != std::string::npos && ascii_lower_trim(std::string_view(line).substr(0, eq)) == "home") {
            line = home_line;
            replaced = true;
        }
    }
    if (!replaced) lines.insert(lines.begin(), home_line);
    std::string text;
    // Lines end in CRLF whatever they had, so a file with plain newlines is rewritten once and
    // then compares equal.
    for (const auto& line : lines) text += line + "\r\n";
    if (text != old) KV_TRY_STATUS(write_through_temp(cfg, text));
    return repoint_links(root / "venv", home_interpreter(home));
}

// Only the pinned home is pruned, not one that find_python_home would pick in its place. Nothing
// is returned: what cannot be removed is logged and the rest goes on.
void prune_python(const fs::path& engine_root) {
    const fs::path home = engine_root / "python" / portable_python_home_name;
    if (!runtime_regular_file(home_interpreter(home))) return;
    // The marker is on disk before anything goes: a home slimmed without it
    // (a write that failed, a cut-off halfway) would be taken as whole by a
    // later source install. Without the marker nothing is pruned.
    const fs::path marker = home / pruned_marker_name;
    if (Status marked = platform::write_file_atomically(marker, "pruned\n", {.mode = 0644}); !marked.ok()) {
        log::warn(kRuntimeTarget, "cannot mark the portable Python as pruned; it is kept whole",
                  {{"path", marker.string()}, {"error", marked.error().full_text()}});
        return;
    }
    for (const auto folder : kPruneFolders) {
        std::error_code ec;
        fs::remove_all(home / folder, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            log::warn(kRuntimeTarget, "cannot prune unused portable Python directory",
                      {{"path", (home / folder).string()}, {"error", ec.message()}});
        }
    }
    for (const auto file : kPruneFiles) {
        std::error_code ec;
        fs::remove(home / file, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            log::warn(kRuntimeTarget, "cannot prune unused portable Python file",
                      {{"path", (home / file).string()}, {"error", ec.message()}});
        }
    }
}

// Returns the first that applies: a crashed model thread, the Python error, the model result. A
// Python failure does not stop the download, so the call still waits for it.
Status create_venv(service::TtsService& s, const fs::path& uv, const fs::path& wheel, const InstallerArtefacts& table,
                   const std::function<Status()>& download_models) {
    const fs::path& root = s.engine_root();
    // Written by the model thread and read by this one without a lock; only the join orders the
    // two, so neither variable may be read before it.
    Status model_result;
    bool model_thread_crashed = false;
    std::thread models([&] {
        try {
            // An exception leaving a thread's function ends the whole program, so it is turned
            // into a flag.
            model_result = download_models();
        } catch (...) {
            model_thread_crashed = true;
        }
    });
    auto python_work = [&]() -> Status {
        s.update_status([](TtsInstallStatus& st) { enter_stage(st, InstallStage::creating_python); });
        const process::RunLimits limits{.cancel = &s.install_stop};
        auto uv_command = [&](std::vector<std::string> args) {
            platform::ChildSpawn cmd;
            cmd.program = uv;
            cmd.args = std::move(args);
            uv_environment(cmd, root);
            return cmd;
        };
        std::vector<std::string> venv_args = {"venv", (root / "venv").string(), "--relocatable", "--python"};
        const char* system_python = std::getenv("KORVANEL_TTS_INSTALL_PYTHON");
        // An unset, empty or wrong path is no error: the managed Python is used instead.
        if (system_python != nullptr && *system_python != '\0' && runtime_regular_file(system_python)) {
            venv_args.insert(venv_args.end(),
                             {system_python, "--python-preference", "only-system", "--system-site-packages", "--clear"});
        } else {
            const fs::path home = root / "python" / portable_python_home_name;
            std::error_code ec;
            const bool home_exists = fs::is_directory(home, ec);
            // A home folder without an interpreter is treated like a pruned one. An absent folder
            // is not reinstalled here: uv can fetch a managed Python itself while creating the
            // environment.
            const bool pruned = runtime_regular_file(home / pruned_marker_name) || !runtime_regular_file(home_interpreter(home));
            if (home_exists && (process::needs_runtime_repair(s.diagnostics()) || pruned)) {
                KV_TRY_STATUS(process::run_contained(s.diagnostics(), "repairing_python",
                                                     uv_command({"python", "install", "--reinstall", "--no-bin",
                                                                 "--no-registry", std::string(python_version)}),
                                                     limits));
                // Dropped only after the reinstall has succeeded; after a failure the marker stays
                // and the next run tries again.
                fs::remove(home / pruned_marker_name, ec);
            }
            venv_args.insert(venv_args.end(),
                             {std::string(python_version), "--python-preference", "only-managed", "--clear"});
        }
        KV_TRY_STATUS(
            process::run_contained(s.diagnostics(), "creating_python", uv_command(std::move(venv_args)), limits));
        // Has to follow the creation, which with --clear replaces the environment and so would
        // undo the repaired config and links.
        KV_TRY_STATUS(prepare_portable_python(root));
        if (!runtime_regular_file(venv_python_path(root))) return Error::coded("python_runtime_missing");
        s.update_status([](TtsInstallStatus& st) { enter_stage(st, InstallStage::installing_sdk); });
        const auto started = std::chrono::steady_clock::now();
        const fs::path requirements = wheel.parent_path() / "requirements.txt";
        {
            std::ofstream out(requirements, std::ios::binary | std::ios::trunc);
            out << requirements_text(wheel, table);
            if (!out) return Error("requirements_write_failed", requirements.string() + ": cannot write");
        }
        std::vector<std::string> pip = {"pip", "install", "--python", venv_python_path(root).string(), "--no-deps",
                                        "--require-hashes"};
        const char* wheelhouse = std::getenv("KORVANEL_TTS_WHEELHOUSE");
        std::error_code ec;
        // With a wheelhouse folder the wheels come from there and --no-index rules out the package
        // index. A value that is not a folder is ignored.
        if (wheelhouse != nullptr && *wheelhouse != '\0' && fs::is_directory(wheelhouse, ec)) {
            pip.insert(pip.end(), {"--no-index", "--find-links", wheelhouse});
        }
        pip.insert(pip.end(), {"-r", requirements.string()});
        KV_TRY_STATUS(
            process::run_contained(s.diagnostics(), "installing_dependencies", uv_command(std::move(pip)), limits));
        const double elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        log::debug(kRuntimeTarget, "AI vocal portable libraries installed", {{"elapsed_ms", std::to_string(elapsed)}});
        return {};
    };
    Status python_result;
    // An exception passing this point would destroy a thread that is still joinable, which ends
    // the program. Turned into an error, it lets the join below run.
    try {
        python_result = python_work();
    } catch (const std::exception& e) {
        python_result = Error("python_runtime_failed", e.what());
    }
    s.update_status([](TtsInstallStatus& st) { enter_stage(st, InstallStage::waiting_models); });
    models.join();
    if (model_thread_crashed) return Error::coded("vieneu_model_download_thread_panicked");
    if (!python_result.ok()) return python_result;
    return model_result;
}

}  // namespace korvanel::tts::installer
