// Starting our fake DevTools peer (fake_devtools_peer.cpp): directly on two
// pipes for transport tests, or as the executable of a browser family for
// launch tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "harness/eventually.h"
#include "harness/private_folder.h"
#include "harness/temp_root.h"
#include "platform/process_job.h"
#include "youtube_browser/protocol.h"

namespace korvanel::youtube_browser::testing {

namespace fs = std::filesystem;

inline fs::path fake_peer_program() {
    return fs::path(KORVANEL_TEST_BUILD_DIR) / "tests" / "youtube_browser" / "korvanel_fake_devtools_peer";
}

inline Json read_json_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = parse_json(ss.str());
    return parsed.ok() ? *parsed : Json();
}

// The fake started on its own pipes, with the connection on our side.
struct PeerOnPipes {
    std::unique_ptr<platform::ProcessJob> job;
    int pid = 0;
    std::shared_ptr<DevToolsConnection> connection;
};

inline PeerOnPipes start_peer(const Json& script, const korvanel::testing::TempRoot& root) {
    const auto script_file = root.write("peer-script.json", write_sorted(script));
    PeerOnPipes out;
    out.job = std::move(*platform::ProcessJob::create());
    platform::ChildSpawn spawn;
    spawn.program = fake_peer_program();
    spawn.args = {"--script=" + script_file.string(), "--report=" + (root.path() / "peer-report.json").string()};
    spawn.stdout_mode = platform::ChildStream::null;
    spawn.stderr_mode = platform::ChildStream::inherit;
    spawn.extra_pipes = {platform::ExtraPipe{3, false}, platform::ExtraPipe{4, true}};
    auto child = out.job->spawn(spawn);
    if (!child.ok()) return out;
    out.pid = child->pid;
    auto connection = DevToolsConnection::start(std::move(child->extra.at(4)), std::move(child->extra.at(3)));
    if (connection.ok()) out.connection = std::move(*connection);
    return out;
}

// Fake browsers installed as the test table's executables. They live in a
// private folder: the discovery refuses anything under a folder others may
// write (such as /tmp, where a checkout may lie).
class FakeBrowsers {
public:
    FakeBrowsers() : folder_("korvanel-browser-fakes"), dir_(folder_.path()) {}
    ~FakeBrowsers() { ::unsetenv("KORVANEL_TEST_BROWSERS"); }
    FakeBrowsers(const FakeBrowsers&) = delete;
    FakeBrowsers& operator=(const FakeBrowsers&) = delete;

    // A copy of the fake (copies, not links: a second hard link is refused)
    // with its script beside it.
    fs::path install(const std::string& name, const Json& script) {
        const fs::path exe = dir_ / name;
        fs::copy_file(fake_peer_program(), exe, fs::copy_options::overwrite_existing);
        ::chmod(exe.c_str(), 0755);
        std::ofstream(exe.string() + ".json") << write_sorted(script);
        return exe;
    }
    // KORVANEL_TEST_BROWSERS from family=path pairs.
    static void use(const std::vector<std::pair<std::string, fs::path>>& table) {
        std::string text;
        for (const auto& [family, path] : table) text += (text.empty() ? "" : ",") + family + "=" + path.string();
        ::setenv("KORVANEL_TEST_BROWSERS", text.empty() ? "none" : text.c_str(), 1);
    }
    static Json report(const fs::path& exe) { return read_json_file(exe.string() + ".report.json"); }
    static bool reported(const fs::path& exe) { return fs::exists(exe.string() + ".report.json"); }

private:
    korvanel::testing::PrivateFolder folder_;
    fs::path dir_;
};

// A browser that does what a real one does at start and close.
inline Json well_behaved_browser() {
    const Json page = {{"targetId", "PAGE1"}, {"type", "page"}, {"url", "about:blank"}, {"title", "about:blank"}};
    return Json{{"rules",
                 Json::array({
                     {{"method", "Browser.getVersion"}, {"reply", {{"result", {{"product", "Fake/1.0"}}}}}},
                     {{"method", "Target.getTargets"}, {"reply", {{"result", {{"targetInfos", Json::array({page})}}}}}},
                     {{"method", "Browser.getWindowForTarget"}, {"reply", {{"result", {{"windowId", 1}}}}}},
                     {{"method", "Target.closeTarget"}, {"reply", {{"result", {{"success", true}}}}}},
                     {{"method", "Browser.close"}, {"reply", {{"result", Json::object()}}}, {"then", Json::array({{{"exit", 0}}})}},
                 })},
                {"default", "echo"}};
}

// Alive means running or stopped: a zombie has ended already.
inline bool process_alive(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace korvanel::youtube_browser::testing
