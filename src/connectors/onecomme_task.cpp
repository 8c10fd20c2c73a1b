#include "connectors/onecomme_task.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/record.h"
#include "connectors/onecomme.h"
#include "connectors/tasks/fields.h"
#include "connectors/tasks/kit.h"
#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "core/net/http_client.h"
#include "core/net/websocket_client.h"
#include "core/text.h"

namespace korvanel::connectors::tasks::onecomme {

namespace {

// Coroutine calls that take arguments by value are made in two steps (the
// awaitable named, then awaited): g++ 12 destroys by-value arguments built
// inside a co_await expression twice, which frees what the callee moved out.

namespace asio = boost::asio;
namespace oc = connectors::onecomme;
namespace msg = runtime::connectors::message;
using runtime::connectors::ConnectorMessage;
using runtime::connectors::ConnectorSender;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kInfoBodyLimit = 65'536;
constexpr std::size_t kPushMessageLimit = 2'097'152;
constexpr std::size_t kLineExcerpt = 2'000;

const std::string kSourceText(oc::kSource);

// A plain chat comment as the chat features read it, with the emoji images of
// its HTML, stamped with the transport that brought it.
std::optional<msg::ChatMessage> chat_of(const Json& comment, std::string_view transport, Clock::time_point received_at) {
    auto chat = chat::parse_onecomme_comment(comment);
    if (!chat) return std::nullopt;
    auto images = chat::extract_message_emojis(comment);
    chat->ingress = runtime::connectors::ChatIngressTiming{std::string(transport), received_at, Clock::now(), std::nullopt};
    return msg::ChatMessage{std::string(kSourceText), std::move(*chat), std::move(images)};
}

const std::string kTransportText(oc::kLogTransport);

bool is_comment_log(const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return false;
    const std::string ext = text::ascii_lower(entry.path().extension().string());
    return ext == ".ndjson" || ext == ".jsonl" || ext == ".log";
}

// One read of at most `limit` bytes from `offset`; nothing when the file
// cannot be opened or read (it is tried again in the next cycle).
std::optional<std::string> read_chunk(const std::filesystem::path& path, std::uint64_t offset, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return std::nullopt;
    std::string buffer(limit, '\0');
    in.read(buffer.data(), static_cast<std::streamsize>(limit));
    if (in.bad()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(in.gcount()));
    return buffer;
}

// Runs `job` on the blocking pool and resumes on the caller's executor. The
// handler and the job travel as arguments of a named initiation: g++ 12
// destroys a capturing lambda built inside a co_await expression twice.
template <class R, class F>
asio::awaitable<R> on_blocking_pool(async::IoRuntime& io, F job) {
    auto caller = co_await asio::this_coro::executor;
    auto initiation = [&io, caller](auto handler, F work) {
        asio::post(io.blocking_executor(), [caller, handler = std::move(handler), work = std::move(work)]() mutable {
            R result = work();
            asio::post(caller, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(initiation, asio::use_awaitable,
                                                                                       std::move(job));
}

// Sends checkpoints only when they differ from the last one sent, and
// statuses when they differ or the last one is `refresh` old: the loop writes
// each to the database, but drops the reader's while a bridge page posts.
class Reporter {
public:
    Reporter(const ConnectorSender& sender, std::chrono::milliseconds refresh) : sender_(sender), refresh_(refresh) {}

    // Callers pass views only: g++ 12 mishandles class temporaries inside co_await expressions.
    asio::awaitable<void> status(std::string_view status, std::string_view error = {}) {
        std::string key = std::string(status) + '\n' + std::string(error);
        const auto now = Clock::now();
        if (key == last_status_ && now - last_sent_ < refresh_) co_return;
        last_status_ = std::move(key);
        last_sent_ = now;
        std::optional<std::string> code;
        if (!error.empty()) code = std::string(error);
        auto reporting = report_status(sender_, kSourceText, status, kTransportText, std::move(code));
        co_await std::move(reporting);
    }
    // emit_money_event sends its own "live".
    void saw_live_from_event() {
        last_status_ = "live\n";
        last_sent_ = Clock::now();
    }

    asio::awaitable<void> chat_state(std::string_view state, std::string_view detail) {
        ConnectorMessage m(msg::ChatProviderState{kSourceText, std::string(state), std::string(detail)});
        auto sending = send_message(sender_, std::move(m));
        co_await std::move(sending);
    }

    asio::awaitable<void> cursor(const oc::LogCursor& cursor) {
        std::string text = oc::write_log_cursor(cursor);
        if (text == last_cursor_) co_return;
        last_cursor_ = text;
        ConnectorMessage m(msg::Cursor{kSourceText, std::move(text)});
        auto sending = send_message(sender_, std::move(m));
        co_await std::move(sending);
    }

private:
    const ConnectorSender& sender_;
    std::chrono::milliseconds refresh_;
    std::string last_status_;
    Clock::time_point last_sent_{};
    std::string last_cursor_;
};

class Reader {
public:
    Reader(OneCommeLaunch launch, ChatSeen seen, OneCommeOptions options, std::string origin)
        : launch_(std::move(launch)), seen_(std::move(seen)), options_(options), origin_(std::move(origin)),
          http_(*launch_.io), report_(launch_.sender, options.status_refresh) {}

    asio::awaitable<void> run() {
        for (;;) {
            if (launch_.sender.is_closed()) co_return;
            co_await report_.chat_state("connecting", "");
            co_await report_.status(attempt_ == 0 ? "connecting" : "reconnecting");
            const bool reachable = co_await probe();
            if (!reachable) {
                co_await report_.chat_state("error", "onecomme_unreachable");
                co_await report_.status("error", "onecomme_unreachable");
                co_await async::sleep_for(async::backoff_delay(attempt_, options_.backoff_base, options_.backoff_base * 30));
                attempt_ = async::saturating_increment(attempt_);
                continue;
            }
            start_reading();
            co_await report_.chat_state("live", "onecomme_waiting_message");
            const bool ended = co_await read_until_lost();
            if (ended) co_return;
            co_await report_.chat_state("error", "onecomme_unreachable");
        }
    }

private:
    asio::awaitable<bool> probe() {
        net::HttpRequest request;
        request.url = origin_ + "/api/info";
        request.timeout = options_.probe_limit;
        request.connect_timeout = std::chrono::milliseconds(5'000);
        request.max_body_bytes = kInfoBodyLimit;
        auto asking = http_.send(std::move(request));
        auto answer = co_await std::move(asking);
        if (!answer.ok() || answer->status < 200 || answer->status > 299) co_return false;
        auto body = parse_peer_json(answer->body);
        if (!body.ok() || !body->is_object()) co_return false;
        const auto platform = body->find("platform");
        co_return platform != body->end() && platform->is_string() &&
            (platform->get_ref<const std::string&>() == "win" || platform->get_ref<const std::string&>() == "mac");
    }

    // The file map to read from: after lost contact, the checkpoint last
    // sent (so nothing appended meanwhile is skipped and nothing before it
    // replayed); at the first contact, the stored cursor of this folder.
    void start_reading() {
        directory_key_ = oc::folder_key(launch_.comment_log_directory);
        if (checkpoint_) {
            files_ = checkpoint_;
        } else if (launch_.stored_cursor) {
            const auto cursor = oc::read_log_cursor(*launch_.stored_cursor);
            if (cursor && oc::folder_key(cursor->directory) == directory_key_) files_ = cursor->files;
        }
        first_scan_ = true;
        last_probe_ = Clock::now();
    }

    // Cycles until a periodic probe fails (false) or the reader must end (true).
    asio::awaitable<bool> read_until_lost() {
        for (;;) {
            if (launch_.sender.is_closed()) co_return true;
            if (Clock::now() - last_probe_ >= options_.probe_every) {
                last_probe_ = Clock::now();
                const bool reachable = co_await probe();
                if (!reachable) co_return false;
            }
            const std::filesystem::path folder = launch_.comment_log_directory;
            auto list_job = [folder] { return list_comment_logs(folder); };
            auto listed = co_await on_blocking_pool<std::vector<CommentLogFile>>(*launch_.io, std::move(list_job));
            if (listed.empty()) {
                co_await report_.status("connecting", "waiting-first-comment-log");
                first_scan_ = false;
                co_await async::sleep_for(options_.cycle);
                continue;
            }
            if (!files_ && first_scan_) {
                // What the logs already held before this install read them is not replayed.
                files_.emplace();
                for (const auto& f : listed) (*files_)[f.key] = f.size;
                co_await checkpoint();
                co_await report_.status("live");
                first_scan_ = false;
                co_await async::sleep_for(options_.cycle);
                continue;
            }
            if (!files_) files_.emplace();  // logs that appeared later are read from their start
            for (const auto& file : listed) {
                const bool go_on = co_await read_file(file);
                if (!go_on) co_return true;
            }
            co_await checkpoint();
            co_await report_.status("live");
            first_scan_ = false;
            co_await async::sleep_for(options_.cycle);
        }
    }

    asio::awaitable<void> checkpoint() {
        oc::LogCursor cursor;
        cursor.directory = directory_key_;
        cursor.files = *files_;
        auto checkpointing = report_.cursor(cursor);
        co_await std::move(checkpointing);
        checkpoint_ = files_;
    }

    // Reads what the file gained; false when the reader must end.
    asio::awaitable<bool> read_file(const CommentLogFile& file) {
        std::uint64_t& offset = (*files_)[file.key];
        if (file.size < offset) {
            offset = 0;  // replaced or truncated: read again from the start next cycle
            skipping_.erase(file.key);
            co_return true;
        }
        if (file.size == offset) co_return true;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(file.size - offset, options_.read_limit));
        const std::filesystem::path path = file.path;
        const std::uint64_t from = offset;
        auto read_job = [path, from, want] { return read_chunk(path, from, want); };
        auto chunk = co_await on_blocking_pool<std::optional<std::string>>(*launch_.io, std::move(read_job));
        if (!chunk || chunk->empty()) co_return true;
        const auto read_at = Clock::now();

        std::string_view bytes(*chunk);
        std::uint64_t consumed = 0;
        if (skipping_.contains(file.key)) {
            // The rest of an over-long line: dropped up to its line feed.
            const auto lf = bytes.find('\n');
            if (lf == std::string_view::npos) {
                offset += bytes.size();
                co_return true;
            }
            skipping_.erase(file.key);
            consumed = lf + 1;
            bytes.remove_prefix(lf + 1);
        }
        const auto last_lf = bytes.rfind('\n');
        if (last_lf == std::string_view::npos) {
            if (consumed == 0 && chunk->size() >= options_.read_limit) {
                // A line longer than a whole read would stall the file for
                // good: report it and skip to its end.
                auto skipping = skip_long_line(file.key, bytes);
                co_await std::move(skipping);
                offset += bytes.size();
                co_return true;
            }
            offset += consumed;
            co_return true;
        }
        offset += consumed + last_lf + 1;
        // Named: a range temporary does not outlive a suspension with g++ 12.
        std::vector<std::string> lines = oc::complete_lines(bytes.substr(0, last_lf + 1));
        for (auto& line : lines) {
            auto handling = handle_line(std::move(line), read_at);
            const bool go_on = co_await std::move(handling);
            if (!go_on) co_return false;
        }
        co_return true;
    }

    asio::awaitable<void> skip_long_line(const std::string& key, std::string_view bytes) {
        skipping_.insert(key);
        Json payload = Json::object();
        payload["error"] = "line_too_long";
        payload["file"] = key;
        // The chunk holds no line feed; one added makes it a line, with bad bytes replaced.
        const auto start = oc::complete_lines(std::string(bytes.substr(0, 8'192)) + "\n");
        payload["line"] = start.empty() ? std::string() : text::truncate_code_points(start.front(), kLineExcerpt);
        std::optional<std::string> event_type("line-too-long");
        std::optional<std::string> no_id;
        std::optional<runtime::MoneyEvent> no_event;
        auto emitting = emit_money_event(launch_.sender, kSourceText, kTransportText, std::move(event_type), std::move(no_id),
                                  std::move(payload), std::move(no_event));
        co_await std::move(emitting);
    }

    asio::awaitable<bool> handle_line(std::string line, Clock::time_point read_at) {
        auto parsed = parse_peer_json(line);
        if (!parsed.ok()) {
            Json payload = Json::object();
            payload["error"] = "invalid_json";
            payload["line"] = text::truncate_code_points(line, kLineExcerpt);
            std::optional<std::string> event_type("invalid-json");
            std::optional<std::string> no_id;
            std::optional<runtime::MoneyEvent> no_event;
            auto emitting = emit_money_event(launch_.sender, kSourceText, kTransportText, std::move(event_type),
                                      std::move(no_id), std::move(payload), std::move(no_event));
            co_await std::move(emitting);
            co_return true;
        }
        const Json comment = std::move(parsed.value());
        if (auto chat = chat_of(comment, oc::kLogChatLabel, read_at)) {
            const auto id = oc::comment_id(comment);
            if (id && seen_->remember(*id)) {
                ConnectorMessage m(std::move(*chat));
                auto sending = launch_.sender.send(std::move(m));
                const bool sent = co_await std::move(sending);
                if (!sent) co_return false;
            }
        }
        auto gift = oc::gift_received_event(comment);
        Json stored = oc::stored_comment_payload(comment);
        auto event = oc::map_money_comment(comment);
        std::optional<std::string> external_id;
        if (event) external_id = event->external_id;
        const bool had_event = event.has_value();
        std::optional<std::string> event_type(oc::comment_event_type(comment));
        auto emitting = emit_money_event(launch_.sender, kSourceText, kTransportText, std::move(event_type),
                                         std::move(external_id), std::move(stored), std::move(event));
        co_await std::move(emitting);
        if (had_event) report_.saw_live_from_event();
        if (gift) {
            ConnectorMessage m(msg::AlertOnlyEvent{"gift_received", std::make_unique<runtime::MoneyEvent>(std::move(*gift))});
            auto sending = send_message(launch_.sender, std::move(m));
            co_await std::move(sending);
        }
        co_return true;
    }

    OneCommeLaunch launch_;
    ChatSeen seen_;
    OneCommeOptions options_;
    std::string origin_;
    net::HttpClient http_;
    Reporter report_;
    std::uint32_t attempt_ = 0;
    std::string directory_key_;
    std::optional<std::map<std::string, std::uint64_t>> files_;
    std::optional<std::map<std::string, std::uint64_t>> checkpoint_;
    std::set<std::string> skipping_;
    bool first_scan_ = true;
    Clock::time_point last_probe_{};
};

}  // namespace

std::vector<CommentLogFile> list_comment_logs(const std::filesystem::path& folder) {
    std::vector<CommentLogFile> out;
    auto collect = [&](const std::filesystem::path& dir) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (!is_comment_log(*it)) continue;
            std::error_code size_ec;
            const auto size = it->file_size(size_ec);
            if (size_ec) continue;
            std::string key = it->path().lexically_relative(folder).generic_string();
            if (key.empty() || key.starts_with("..")) key = it->path().string();
            std::replace(key.begin(), key.end(), '\\', '/');
            out.push_back(CommentLogFile{std::move(key), it->path(), size});
        }
    };
    auto subfolders = [](const std::filesystem::path& dir, std::string_view lower_name) {
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_directory(type_ec) && text::ascii_lower(it->path().filename().string()) == lower_name)
                found.push_back(it->path());
        }
        return found;
    };
    collect(folder);
    for (const auto& c : subfolders(folder, "comments")) collect(c);
    for (const auto& o : subfolders(folder, "onecomme"))
        for (const auto& c : subfolders(o, "comments")) collect(c);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
}

ChatSeen make_chat_seen() { return std::make_shared<SeenIdCache>(SeenIdCache::kLarge); }

asio::awaitable<void> run_comment_log(OneCommeLaunch launch, ChatSeen seen, OneCommeOptions options) {
    auto origin = oc::normalize_local_url(launch.local_url);
    if (!origin) {
        std::optional<std::string> code("invalid_onecomme_local_url");
        auto reporting = report_status(launch.sender, kSourceText, "error", kTransportText, std::move(code));
        co_await std::move(reporting);
        co_return;
    }
    if (launch.io == nullptr) co_return;  // no HTTP client without the runtime
    Reader reader(std::move(launch), std::move(seen), options, std::move(*origin));
    co_await reader.run();
}

asio::awaitable<void> run_push_chat(std::string local_url, ConnectorSender sender, ChatSeen seen,
                                    OneCommeOptions options) {
    using namespace asio::experimental::awaitable_operators;
    const auto url = oc::comments_socket_url(local_url);
    if (!url) co_return;
    for (;;) {
        net::HeaderList no_headers;
        auto connecting = net::WebSocketClient::connect(*url, std::move(no_headers), options.push_connect_limit);
        auto closing = sender.wait_closed();
        auto connected = co_await (std::move(connecting) || std::move(closing));
        if (connected.index() == 1) co_return;
        auto& socket = std::get<0>(connected);
        if (socket.ok()) {
            std::unique_ptr<net::WebSocketClient> ws = std::move(socket.value());
            bool end_task = false;
            for (;;) {
                auto reading = ws->read(std::nullopt);
                auto closed = sender.wait_closed();
                auto next = co_await (std::move(reading) || std::move(closed));
                if (next.index() == 1) {
                    end_task = true;
                    break;
                }
                auto& frame = std::get<0>(next);
                if (!frame.ok() || frame->data.size() > kPushMessageLimit) break;
                if (frame->binary) continue;
                auto parsed = parse_peer_json(frame->data);
                if (!parsed.ok()) continue;
                const auto received_at = Clock::now();
                const std::vector<Json> comments = oc::parse_push_message(parsed.value());
                for (const Json& comment : comments) {
                    auto chat = chat_of(comment, oc::kPushChatLabel, received_at);
                    if (!chat) continue;
                    const auto id = oc::comment_id(comment);
                    if (!id || !seen->remember(*id)) continue;
                    ConnectorMessage m(std::move(*chat));
                    auto sending = sender.send(std::move(m));
                    const bool sent = co_await std::move(sending);
                    if (!sent) {
                        end_task = true;
                        break;
                    }
                }
                if (end_task) break;
            }
            if (ws->is_open()) (void)co_await ws->close();
            if (end_task) co_return;
        }
        auto waited = co_await sleep_unless_cancelled(sender, options.push_reconnect);
        if (waited == WaitOutcome::channel_closed) co_return;
    }
}

asio::awaitable<void> run(OneCommeLaunch launch, OneCommeOptions options) {
    using namespace asio::experimental::awaitable_operators;
    auto seen = make_chat_seen();
    std::string local_url = launch.local_url;
    ConnectorSender sender = launch.sender;
    auto push = run_push_chat(std::move(local_url), std::move(sender), seen, options);
    auto log = run_comment_log(std::move(launch), seen, options);
    co_await (std::move(log) && std::move(push));
}

asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch) {
    OneCommeLaunch l;
    l.local_url = std::move(launch.url);
    l.comment_log_directory = std::move(launch.comment_log_directory);
    l.stored_cursor = std::move(launch.cursor);
    l.sender = std::move(launch.sender);
    l.io = launch.io;
    auto running = run(std::move(l));
    co_await std::move(running);
}

void register_onecomme() {
    runtime::connectors::register_task_factory(kSourceText, &run_task);
    runtime::connectors::register_payload_mapper(kSourceText, &oc::map_money_comment);
    // The bridge route keeps and alerts comments the way the reader does.
    runtime::connectors::register_payload_mapper("onecomme_gift_received", &oc::gift_received_event);
    runtime::connectors::register_payload_preparer(kSourceText, &oc::stored_comment_payload);
}

}  // namespace korvanel::connectors::tasks::onecomme
