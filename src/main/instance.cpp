// instance.json, the control token, and the two clients of a running copy:
// the health probe of a second start and the --shutdown request.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/ids.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "core/time.h"
#include "main/shell.h"
#include "platform/atomic_file.h"
#include "platform/secure_random.h"

namespace korvanel::main {
namespace fs = std::filesystem;
namespace {

// instance.json is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxInstanceFileBytes = 64 * 1024;
// Caps the answer of both the health probe and the shutdown request, so whatever listens on the
// port cannot make this process hold an unbounded body.
constexpr std::size_t kMaxProbeBodyBytes = 64 * 1024;

// Joins the text and its line break into one write, and flushes so the line appears at once even
// when standard output is a pipe.
void print_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The form generate_control_token gives: 32 bytes as 64 digits, with upper case accepted too.
// Since the token is sent as a header value, this also keeps line breaks and other foreign
// characters out of the request.
bool is_hex_token(std::string_view token) {
    if (token.size() != 64) return false;
    for (char c : token) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// Path components without "." and empty pieces, so "a//b/./c/" equals "a/b/c".
std::vector<std::string> path_components(const fs::path& p) {
    // Works on the text alone: ".." stays a component and links are not resolved. The leading "/"
    // is a component of its own, so "/a/b" and "a/b" differ.
    std::vector<std::string> out;
    for (const fs::path& part : p) {
        std::string s = part.string();
        if (s.empty() || s == ".") continue;
        out.push_back(std::move(s));
    }
    return out;
}

// Reads a whole number from 0 to max. A missing key, a fraction, text or a negative number gives
// false and leaves out untouched. The caller's max must fit T, or the cast at the end would cut
// the value: with 0xFFFF for a 16-bit port, 70000 is refused rather than becoming 4464.
template <typename T>
bool read_unsigned(const Json& obj, const char* key, std::uint64_t max, T& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return false;
    std::uint64_t value;
    if (it->is_number_unsigned()) {
        value = it->get<std::uint64_t>();
    } else if (it->is_number_integer()) {
        std::int64_t v = it->get<std::int64_t>();
        if (v < 0) return false;
        value = static_cast<std::uint64_t>(v);
    } else {
        return false;
    }
    if (value > max) return false;
    out = static_cast<T>(value);
    return true;
}

// A missing key and a value of another type both give false; an empty string is accepted.
bool read_text(const Json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Lets a path be appended without a double slash. Removing one is enough, because both callers
// have passed check_instance_url, which allows no path beyond "/".
std::string without_trailing_slash(std::string url) {
    if (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

// When the random source fails, the result is an error and no token at all. The view is built with
// an explicit length, so a zero byte among the 32 does not cut it short.
Result<std::string> generate_control_token() {
    std::array<std::uint8_t, 32> bytes{};
    if (!platform::fill_secure_random(std::span<std::uint8_t>(bytes)).ok()) {
        return Error("instance_token_failed", "cannot generate instance token");
    }
    return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// read_instance takes this value back as plain text and does not parse it as a time.
std::string instance_started_at_now() {
    return time::format_rfc3339_shortest(time::now_utc_precise(), time::Offset::plus_zero);
}

// The eight keys are the ones read_instance demands. Renaming or dropping one here without
// changing it there makes every new file unreadable to it.
Result<std::string> instance_json(const Instance& instance) {
    OrderedJson j;
    j["appId"] = instance.app_id;
    j["pid"] = instance.pid;
    j["port"] = instance.port;
    j["url"] = instance.url;
    j["root"] = instance.root;
    j["executable"] = instance.executable;
    j["startedAt"] = instance.started_at;
    j["controlToken"] = instance.control_token;
    try {
        // Refuses text that is not UTF-8 (a root path with foreign bytes)
        // instead of writing a file no reader can parse.
        return j.dump(2);
    } catch (const std::exception& e) {
        return Error("instance_serialize_failed", e.what());
    }
}

namespace {

// ".instance-<digits>.tmp"
bool is_instance_temporary(const std::string& name) {
    constexpr std::string_view kPrefix = ".instance-";
    constexpr std::string_view kSuffix = ".tmp";
    // The length test comes first so that the subtraction below cannot wrap round, and it demands
    // at least one digit: ".instance-.tmp" has exactly the 14 characters of prefix and suffix and
    // is refused, while ".instance-7.tmp" passes.
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
        return false;
    }
    const std::string_view digits =
        std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// A copy killed between writing its temporary and renaming it leaves the
// temporary under its own process id, which no later copy reuses. The
// writer holds the folder lock, so no other copy is writing one now.
void remove_cut_off_temporaries(const fs::path& folder) {
    std::error_code ec;
    // Names are gathered first and removed after the walk, because the standard leaves open
    // whether an iterator sees changes made to the folder meanwhile. A folder that cannot be
    // opened, such as one not made yet, ends the loop at once.
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so that one entry whose type cannot be read is passed over instead
        // of ending the walk.
        std::error_code ignored;
        if (is_instance_temporary(it->path().filename().string()) && it->is_regular_file(ignored)) {
            leftovers.push_back(it->path());
        }
    }
    // A file that cannot be removed is left behind and does not stop the write.
    for (const auto& leftover : leftovers) fs::remove(leftover, ec);
}

}  // namespace

// Call this while holding the folder lock: the clean-up removes any temporary of the matching
// name, even one that another process is still writing.
Status write_instance(const Instance& instance, const fs::path& instance_path) {
    if (!instance_path.has_parent_path()) return Error("instance_no_parent", "instance path has no parent");
    // The text is made before the folder is touched, so a record that cannot be serialised leaves
    // the existing file and the leftovers as they were.
    KV_TRY(std::string text, instance_json(instance));
    remove_cut_off_temporaries(instance_path.parent_path());
    platform::AtomicWriteOptions options;
    options.mode = 0600;  // the file holds the control token
    // Must keep the form is_instance_temporary recognises, or a cut-off temporary would stay for
    // good. Process 4321 writes ".instance-4321.tmp".
    options.temp_name = ".instance-" + std::to_string(::getpid()) + ".tmp";
    options.create_parent_folders = true;
    return platform::write_file_atomically(instance_path, text, options);
}

// Every failure gives nullopt, whether the file is absent, too large, malformed or lacking a key.
// A caller that must tell absent from unreadable has to test for the file itself, as
// request_shutdown does.
std::optional<Instance> read_instance(const fs::path& instance_path) {
    std::ifstream in(instance_path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than the limit, so that an oversized file shows itself: 65536 bytes read is
    // still accepted, 65537 is not.
    std::string text(kMaxInstanceFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the stream's end and fail flags, which is the normal
    // case, so just bad() counts as an error.
    if (in.bad() || static_cast<std::size_t>(in.gcount()) > kMaxInstanceFileBytes) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto doc = parse_json_document(text, 8);
    if (!doc.ok() || !doc->value.is_object()) return std::nullopt;
    const Json& obj = doc->value;
    // A repeated key would leave it open which value counts, so a duplicate of any key that is
    // read refuses the file. Keep this list in step with the reads below.
    static constexpr std::array<const char*, 8> kKeys{"appId", "pid", "port", "url",
                                                       "root", "executable", "startedAt", "controlToken"};
    for (const char* key : kKeys) {
        if (doc->has_duplicate("", key)) return std::nullopt;
    }
    Instance r;
    // All eight must be present with the right type; other keys are ignored. The chain stops at
    // the first failure and the half-filled record is dropped.
    bool ok = read_text(obj, "appId", r.app_id) && read_unsigned(obj, "pid", 0xFFFFFFFFull, r.pid) &&
              read_unsigned(obj, "port", 0xFFFFull, r.port) && read_text(obj, "url", r.url) &&
              read_text(obj, "root", r.root) && read_text(obj, "executable", r.executable) &&
              read_text(obj, "startedAt", r.started_at) && read_text(obj, "controlToken", r.control_token);
    if (!ok) return std::nullopt;
    return r;
}

// The root comparison is by components, so "/srv/k/" and "/srv/k" match, but a root reached
// through a link counts as a different one.
bool check_instance_owner(const Instance& instance, const AppConfig& config) {
    return instance.app_id == kInstanceAppId &&
           path_components(fs::path(instance.root)) == path_components(config.root);
}

// The URL comes from a file, and requests are sent to it, one of them carrying the control token.
// Both clients therefore call this first, and it accepts nothing but plain http to a numeric
// loopback address on the recorded port.
Status check_instance_url(const Instance& instance) {
    auto parsed = boost::urls::parse_uri(instance.url);
    if (!parsed) {
        return Error("instance_url_invalid", "Instance URL không hợp lệ")
            .with_cause(Error("url_parse", parsed.error().message()));
    }
    boost::urls::url_view u = *parsed;
    std::string address;
    // Only literal addresses are accepted. A name, even "localhost", ends in the last branch, so
    // the check does not depend on name resolution.
    if (u.host_type() == boost::urls::host_type::ipv4) {
        auto v4 = u.host_ipv4_address();
        if ((v4.to_uint() >> 24) != 127) {
            return Error("instance_url_not_loopback", "Instance URL không dùng địa chỉ loopback.");
        }
        address = v4.to_string();
    } else if (u.host_type() == boost::urls::host_type::ipv6) {
        auto v6 = u.host_ipv6_address();
        if (!v6.is_loopback()) {
            return Error("instance_url_not_loopback", "Instance URL không dùng địa chỉ loopback.");
        }
        address = "[" + v6.to_string() + "]";
    } else {
        return Error("instance_url_not_loopback", "Instance URL không dùng địa chỉ loopback.");
    }
    std::uint16_t port = u.has_port() ? u.port_number() : 80;
    // The clients append their own path to this URL, so a path, query or fragment already in it
    // would change which address is requested.
    bool plain = u.scheme_id() == boost::urls::scheme::http && !u.has_userinfo() &&
                 port == instance.port && (u.encoded_path().empty() || u.encoded_path() == "/") &&
                 !u.has_query() && !u.has_fragment();
    if (!plain) {
        return Error("instance_url_unsafe", "Instance URL không đúng định dạng local an toàn.");
    }
    std::string prefix = "http://" + address + ":" + std::to_string(instance.port);
    if (instance.url.compare(0, prefix.size(), prefix) != 0) {
        return Error("instance_url_port_mismatch", "Instance URL không khớp port đã ghi.");
    }
    return {};
}

// Any failure on the way, from a refused URL to an unexpected answer, means false. The references
// are kept across the wait, so the record and the runtime must outlive the coroutine.
asio::awaitable<bool> probe_running_copy(const Instance& instance, async::IoRuntime& io) {
    if (!check_instance_url(instance).ok()) co_return false;
    net::HttpClient client(io);
    net::HttpRequest req;
    req.method = "GET";
    req.url = without_trailing_slash(instance.url) + "/health";
    req.timeout = std::chrono::seconds(2);
    req.connect_timeout = std::chrono::seconds(2);
    req.max_body_bytes = kMaxProbeBodyBytes;
    auto resp = co_await client.send(std::move(req));
    if (!resp.ok() || resp->status < 200 || resp->status > 299) co_return false;
    auto body = parse_json(resp->body, 16);
    if (!body.ok() || !body->is_object()) co_return false;
    // A success status is not enough, since another program may have taken the port after the
    // recorded copy ended; the answer must name this service.
    auto it = body->find("service");
    co_return it != body->end() && it->is_string() && it->get<std::string>() == "korvanel-native";
}

// No instance file counts as success, because there is nothing to stop. Otherwise the record must
// pass the owner, token and URL checks before a connection is made, so the token is not sent on
// the word of a record that fails one of them.
asio::awaitable<Status> request_shutdown(const AppConfig& config, async::IoRuntime& io) {
    std::error_code ec;
    if (!fs::exists(config.instance_path, ec)) {
        print_line("Korvanel không chạy.");
        co_return Status{};
    }
    std::optional<Instance> record = read_instance(config.instance_path);
    if (!record) co_return Error("instance_unreadable", "Không đọc được file instance của Korvanel.");
    if (!check_instance_owner(*record, config)) {
        co_return Error("instance_not_owned", "File instance không thuộc Korvanel trong folder này.");
    }
    if (!is_hex_token(record->control_token)) {
        co_return Error("instance_token_invalid", "Instance token không hợp lệ.");
    }
    if (Status s = check_instance_url(*record); !s.ok()) co_return s;

    net::HttpClient client(io);
    net::HttpRequest req;
    req.method = "POST";
    req.url = without_trailing_slash(record->url) + "/api/system/shutdown";
    req.headers.emplace_back(std::string(kInstanceTokenHeader), record->control_token);
    req.connect_timeout = std::chrono::seconds(2);
    req.timeout = std::chrono::seconds(5);
    req.max_body_bytes = kMaxProbeBodyBytes;
    auto resp = co_await client.send(std::move(req));
    // Also the outcome when the file was left by a copy that is no longer running and nothing
    // listens on its port.
    if (!resp.ok()) {
        co_return Error("shutdown_unreachable", "Không kết nối được tới Korvanel đang chạy").with_cause(resp.error());
    }
    // Success means the running copy accepted the request; this does not wait for that process to
    // end.
    if (resp->status >= 200 && resp->status <= 299) {
        print_line("Đã gửi lệnh tắt Korvanel an toàn.");
        co_return Status{};
    }
    co_return Error("shutdown_refused",
                    "Korvanel từ chối lệnh tắt (HTTP " + std::to_string(resp->status) + ").");
}

}  // namespace korvanel::main
