/*
 * Answers the dashboard's requests about the YouTube web account and session. Each handler runs
 * the route guards first, takes what it needs from the body, awaits one runtime call and sends the
 * resulting status record as JSON that may not be cached. A failed operation comes back as an
 * error code, which user_message turns into a 400 with a Vietnamese sentence. The handlers differ
 * in how strictly they read the body: finishing a session and connecting the account refuse one
 * they cannot read, while starting, opening or connecting a session goes on without an
 * expectation.
 */
#include "server/youtube_web_routes.h"

#include "core/json.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include "runtime/app_runtime.h"
#include "runtime/youtube_web_account/youtube_web_account.h"
#include "runtime/youtube_web_session/session_operations.h"
#include "server/state.h"
#include "youtube_web_session/youtube_web_session.h"

namespace korvanel::server::youtube_web_routes {

namespace {

// The record's members go out in its own order, never sorted.
Response status_response(const youtube_web_session::YoutubeWebSessionStatus& status) {
    Response response = ordered_json_response(status.to_json());
    // A status goes stale with the next operation, so the browser must ask again instead of
    // showing a stored answer.
    response.set_header("Cache-Control", "no-store");
    return response;
}

// Both members are views, which holds because the rows are built from string literals. A text
// assembled at run time would need an owner elsewhere.
struct WebText {
    std::string_view code;
    std::string_view message;
};
// These three sentences each serve two codes, so both rows of a pair change together.
constexpr std::string_view kSignInFirst = "Cần kết nối tài khoản Google trước khi đọc chat.";
constexpr std::string_view kBrowserNotOpened = "Chưa mở được trình duyệt đăng nhập Google. Thử kết nối lại.";
constexpr std::string_view kNotConfigured = "Bản app chưa được cấu hình đăng nhập Google chính thức.";
// Searched from the top for an exact match, so a code belongs here once. A code without a row is
// still answered, only with a less specific sentence.
constexpr WebText kWebTexts[] = {
    {"youtube_web_session_busy", "Phiên YouTube đang được dùng. Đóng cửa sổ riêng của Korvanel rồi thử lại."},
    {"youtube_web_login_timeout", "Đăng nhập đã hết thời gian chờ. Bấm kết nối lại để thử lại."},
    {"youtube_oauth_login_required", kSignInFirst},
    {"youtube_oauth_reauth_required", kSignInFirst},
    {"youtube_web_login_unavailable",
     "Đăng nhập trong app chưa được hỗ trợ ổn định. Dùng link live mở được hoặc chọn OneComme/Streamlabs."},
    {"youtube_web_browser_unavailable", "Cần một trình duyệt hỗ trợ: Chrome, Edge, Cốc Cốc hoặc Opera."},
    {"youtube_oauth_browser_open_failed", kBrowserNotOpened},
    {"youtube_oauth_authorization_url_invalid", kBrowserNotOpened},
    {"youtube_oauth_token_delete_failed", "Chưa xóa được tài khoản trên máy. Thử đăng xuất lại."},
    {"youtube_web_session_logout_failed",
     "Chưa xóa được phiên YouTube. Hãy đóng cửa sổ riêng của Korvanel rồi thử đăng xuất lại."},
    {"youtube_web_session_source_changed", "Nguồn YouTube đã đổi ở tab khác. Tải lại trang Nguồn rồi thử lại."},
    {"youtube_oauth_client_not_configured", kNotConfigured},
    {"youtube_oauth_broker_not_configured", kNotConfigured},
    {"youtube_web_session_save_source_first", "Lưu nguồn YouTube Web và link livestream trước."},
    {"youtube_browser_profile_owner_invalid",
     "Hồ sơ trình duyệt riêng được chép hoặc chuyển từ thư mục dữ liệu khác nên không dùng được ở đây. "
     "Bấm “Đăng xuất phiên” để xóa hồ sơ này rồi đăng nhập lại."},
    {"youtube_browser_profile_owner_unavailable",
     "Hồ sơ trình duyệt riêng thuộc một tài khoản người dùng hoặc máy khác nên không mở được. "
     "Bấm “Đăng xuất phiên” để xóa hồ sơ này rồi đăng nhập lại."},
    {"youtube_browser_profile_busy",
     "Hồ sơ trình duyệt riêng đang được một bản Korvanel khác dùng. Tắt bản đó rồi thử lại."},
};
// A code that starts this way but has no row gets a sentence naming the code itself, so a user can
// pass it on.
constexpr std::string_view kProfilePrefix = "youtube_browser_profile_";

// The account record's members in its own order (nlohmann sorts its keys).
OrderedJson account_status_json(const nlohmann::json& s) {
    OrderedJson o = OrderedJson::object();
    // This list decides which members go out as well as their order: a member added to the account
    // record stays unsent until it is named here. A listed member the record lacks goes out as
    // null, so the dashboard finds all ten names. Values pass through text because the two JSON
    // types differ.
    for (const char* key : {"available", "authorized", "pending", "reauthRequired", "channelTitle", "generation",
                            "sourceActive", "savedVideoId", "discoveredVideoId", "error"})
        o[key] = s.contains(key) ? OrderedJson::parse(s[key].dump()) : OrderedJson(nullptr);
    return o;
}

Response ordered_account_response(const nlohmann::json& status) {
    Response response = ordered_json_response(account_status_json(status));
    response.set_header("Cache-Control", "no-store");
    return response;
}

}  // namespace

// Tries the table, then the profile prefix, then a general sentence. The code is kept unchanged in
// all three answers. For example, "youtube_browser_profile_busy" finds its own row, while a
// profile code without a row falls to the prefix.
ApiError user_message(std::string_view code) {
    for (const auto& row : kWebTexts) {
        // The code arrives as a view into the caller's error, so the answer takes its own copies.
        if (row.code == code) return api_error(400, std::string(code), std::string(row.message));
    }
    // Must come after the table, since three codes with this prefix have sentences of their own
    // there.
    if (code.starts_with(kProfilePrefix)) {
        // Any other refusal of the owned profile names its own code.
        return api_error(400, std::string(code),
                         "Hồ sơ trình duyệt riêng của Korvanel không dùng được (mã " + std::string(code) +
                             "). Xem nhật ký hoặc gửi báo cáo hỗ trợ.");
    }
    return api_error(400, std::string(code), "Chưa mở được phiên YouTube. Cập nhật trình duyệt rồi kết nối lại.");
}

namespace {

// The body as one JSON object with no member given twice, sent as JSON.
std::optional<Json> json_object_body(const Request& request) {
    const std::string* type = request.header("content-type");
    // Without the header the body is refused, even if it would parse.
    if (type == nullptr) return std::nullopt;
    // Compares in lower case and looks for the type inside the value, so "Application/JSON;
    // charset=utf-8" passes too.
    if (text::ascii_lower(*type).find("application/json") == std::string::npos) return std::nullopt;
    auto doc = parse_json_document(request.body);
    // A repeated member is refused because an object keeps one value per name, and which of the
    // two was meant cannot be told.
    if (!doc.ok() || !doc->value.is_object() || !doc->duplicates.empty()) return std::nullopt;
    return std::move(doc->value);
}

}  // namespace

std::optional<FinishExpectation> read_finish_expectation(const Request& request) {
    auto body = json_object_body(request);
    if (!body) return std::nullopt;
    std::optional<std::string> video;
    std::optional<std::uint64_t> generation;
    for (const auto& [key, value] : body->items()) {
        // Accepts an integer such as 7, but not -1, 7.0 or the string "7".
        if (key == "expectedVideoId" && value.is_string()) {
            video = value.get<std::string>();
        } else if (key == "expectedGeneration" && value.is_number_unsigned()) {
            generation = value.get<std::uint64_t>();
        } else {
            // Reached by an unknown name and also by a known name whose value has the wrong type.
            return std::nullopt;
        }
    }
    // An empty object passes the loop untouched and is refused here.
    if (!video || !generation) return std::nullopt;
    return FinishExpectation{std::move(*video), *generation};
}

// The outer optional says whether the body was acceptable, the inner one whether it named a video.
// {"expectedVideoId":"abc"} gives "abc", {} and {"expectedVideoId":null} give a set outer value
// with nothing inside, and {"expectedVideoId":5} gives nothing at all.
std::optional<std::optional<std::string>> read_session_expectation(const Request& request) {
    auto doc = json_object_body(request);
    if (!doc) return std::nullopt;
    std::optional<std::string> expected;
    for (const auto& [key, value] : doc->items()) {
        if (key != "expectedVideoId") return std::nullopt;
        if (value.is_string()) {
            expected = value.get<std::string>();
        } else if (!value.is_null()) {
            return std::nullopt;
        }
    }
    // Even when empty, this is wrapped in a set outer optional, so it does not read as a refusal.
    return expected;
}

Awaitable<Reply> get_account(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto status = co_await runtime::youtube_web_account::status(*state.runtime);
    co_return ordered_account_response(status);
}

Awaitable<Reply> connect_account(ServerState& state, Request& request) {
    // Guards first: nothing of a body is looked at before they pass.
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto expectation = read_session_expectation(request);
    // An unreadable body gets the same answer as a changed source, which tells the user to reload
    // the page. A readable body without a video id still goes on to connect.
    if (!expectation) co_return user_message("youtube_web_session_source_changed");
    auto connected = co_await runtime::youtube_web_account::connect(*state.runtime, *expectation);
    if (!connected.ok()) co_return user_message(connected.error().code());
    co_return ordered_account_response(*connected);
}

Awaitable<Reply> logout_account(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // The body is not read here, so logging out does not depend on which video the page believes
    // is current.
    auto out = co_await runtime::youtube_web_account::logout(*state.runtime);
    if (!out.ok()) co_return user_message(out.error().code());
    co_return ordered_account_response(*out);
}

Awaitable<Reply> get_session(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto session = state.runtime ? state.runtime->youtube_web_session : nullptr;
    auto status = co_await youtube_web_session::status(*session);
    co_return status_response(status);
}

}  // namespace korvanel::server::youtube_web_routes

namespace korvanel::server::youtube_web_routes {

namespace {

namespace session_ops = runtime::youtube_web_session;

// The common ending of the five session operations, so they report success and failure alike.
Reply session_answer(const Result<youtube_web_session::YoutubeWebSessionStatus>& outcome) {
    if (!outcome.ok()) return user_message(outcome.error().code());
    return status_response(*outcome);
}

// A refused or missing body only removes the expectation; the operation's
// source check then answers for it.
std::optional<std::string> expectation_of(const Request& request) {
    auto read = read_session_expectation(request);
    // Folds the two levels into one: a refused body and a body without an id both become nullopt.
    return read ? *read : std::nullopt;
}

// Start and open share this whole path and differ only in the mode passed on.
Awaitable<Reply> start_with(ServerState& state, Request& request, session_ops::StartMode mode) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // Copied out of the request before the operation begins, which then owns its string.
    auto expected = expectation_of(request);
    auto starting = session_ops::start(*state.runtime, std::move(expected), mode);
    auto outcome = co_await std::move(starting);
    co_return session_answer(outcome);
}

}  // namespace

Awaitable<Reply> start_session(ServerState& state, Request& request) {
    co_return co_await start_with(state, request, session_ops::StartMode::start);
}

Awaitable<Reply> open_session(ServerState& state, Request& request) {
    co_return co_await start_with(state, request, session_ops::StartMode::open);
}

Awaitable<Reply> connect_session(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto expected = expectation_of(request);
    // Follows the same steps as start_with, but this operation takes no mode.
    auto connecting = session_ops::connect(*state.runtime, std::move(expected));
    auto outcome = co_await std::move(connecting);
    co_return session_answer(outcome);
}

Awaitable<Reply> finish_session(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto read = read_finish_expectation(request);
    // Finishing needs both the video id and the generation, so unlike the other session operations
    // it does not go on without them.
    if (!read) co_return user_message("youtube_web_session_source_changed");
    // The operation is handed optionals, but from this route both are set.
    std::optional<std::string> expected = read->expected_video_id;
    std::optional<std::uint64_t> generation = read->expected_generation;
    auto finishing = session_ops::finish(*state.runtime, std::move(expected), generation);
    auto outcome = co_await std::move(finishing);
    co_return session_answer(outcome);
}

Awaitable<Reply> logout_session(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // As with the account, no expectation is read before logging out.
    auto logging_out = session_ops::logout(*state.runtime);
    auto outcome = co_await std::move(logging_out);
    co_return session_answer(outcome);
}

}  // namespace korvanel::server::youtube_web_routes
