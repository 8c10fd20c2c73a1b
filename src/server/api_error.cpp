#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/log.h"
#include "server/http.h"

namespace korvanel::server {

namespace {

constexpr std::string_view kInternalErrorText =
    "Korvanel gặp lỗi nội bộ. Chi tiết an toàn đã được lưu trong log.";

// Error texts can carry URLs with tokens, e-mail addresses, profile paths and
// secrets; none of it may reach the log file in the clear. The diagnostics
// subsystem owns the shared form of these rules; the server keeps this copy
// so that its log lines are safe on their own.
std::string redact(std::string_view text) {
    std::string out;
    std::size_t points = 0;
    for (std::size_t i = 0; i < text.size() && points < 2000; ++points) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        out.append(text.substr(i, len));
        i += len;
    }
    static const RE2 url(R"(https?://\S*)");
    static const RE2 email(R"((?i)\b[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}\b)");
    static const RE2 profile(R"((?i)[a-z]:\\users\\[^\\\n]*(\\[^\n]*)?)");
    static const RE2 secret(R"(\b[A-Za-z0-9_-]{24,}\b)");
    RE2::GlobalReplace(&out, url, "[url]");
    RE2::GlobalReplace(&out, email, "[email]");
    RE2::GlobalReplace(&out, profile, "[local-path]");
    RE2::GlobalReplace(&out, secret, "[secret]");
    return out;
}

}  // namespace

ApiError api_error(std::uint16_t status, std::string code, std::string message) {
    return ApiError{status, std::move(code), std::move(message), std::nullopt};
}

ApiError bad_request(std::string message) { return api_error(400, "invalid_request", std::move(message)); }

ApiError bad_request_from_error(const Error& error) { return bad_request(error.message()); }

ApiError internal_error(std::string_view text) {
    log::error("korvanel::server", "request failed", {log::Field{"error", redact(text)}});
    return api_error(500, "internal_error", std::string(kInternalErrorText));
}

ApiError internal_error(const Error& error) { return internal_error(error.full_text()); }

ApiError feature_not_available() {
    return api_error(501, "feature_not_available", "Tính năng này chưa có trong bản Korvanel này.");
}

Response api_error_response(const ApiError& error) {
    // Members in this order; nlohmann's ordered_json keeps insertion order.
    nlohmann::ordered_json body;
    body["error"] = error.code;
    body["message"] = error.message;
    if (error.retry_after_seconds) {
        body["retryAfterSeconds"] = *error.retry_after_seconds;
    } else {
        body["retryAfterSeconds"] = nullptr;
    }
    Response response;
    response.status = error.status;
    response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    response.set_header("content-type", "application/json");
    if (error.retry_after_seconds) response.set_header("retry-after", std::to_string(*error.retry_after_seconds));
    return response;
}

}  // namespace korvanel::server
