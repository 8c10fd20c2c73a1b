#include <nlohmann/json.hpp>

#include "core/document_table.h"
#include "core/log.h"
#include "core/storage_space.h"
#include "redaction/redaction.h"
#include "server/http.h"

namespace korvanel::server {

namespace {

constexpr std::string_view kInternalErrorText =
    "Korvanel gặp lỗi nội bộ. Chi tiết an toàn đã được lưu trong log.";

}  // namespace

ApiError api_error(std::uint16_t status, std::string code, std::string message) {
    ApiError answer;
    answer.status = status;
    answer.code = std::move(code);
    answer.message = std::move(message);
    return answer;
}

ApiError bad_request(std::string message) { return api_error(400, "invalid_request", std::move(message)); }

ApiError bad_request(std::string_view reason, std::string message) {
    ApiError answer = bad_request(std::move(message));
    answer.reason = std::string(reason);
    return answer;
}

namespace {

// A code the page can key its words on: lower snake_case. Some failures carry
// their own message as their code ("cannot start update helper"); that
// names no refusal.
bool is_stable_code(std::string_view code) {
    if (code.empty()) return false;
    for (char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

}  // namespace

ApiError bad_request(const document::Refusal& refusal) {
    return bad_request(refusal.code, std::string(refusal.sentence));
}

ApiError with_reason_of(ApiError answer, const Error& error) {
    if (error.code() != answer.code && error.code() != "invalid_request" && is_stable_code(error.code())) {
        answer.reason = error.code();
    }
    answer.details = error.details();
    return answer;
}

namespace {

// A write refused for lack of space is neither the client's fault nor an
// internal one: the streamer is told so, with the data folder named, and the
// dashboard's header keeps saying it until the disk has room again.
std::optional<ApiError> out_of_space_answer(const Error& error) {
    if (!storage_space::is_out_of_space(error)) return std::nullopt;
    storage_space::note_out_of_space(error);
    log::warn("korvanel::server", "request refused for lack of space",
              {log::Field{"error", redaction::redact_log_text(error.full_text())}});
    return api_error(507, std::string(storage_space::kErrorCode), storage_space::out_of_space_sentence());
}

}  // namespace

ApiError bad_request_from_error(const Error& error) {
    if (auto full = out_of_space_answer(error)) return *full;
    return with_reason_of(bad_request(error.message()), error);
}

// Error texts can carry URLs with tokens, e-mail addresses, profile paths and
// secrets; none of it may reach the log file in the clear.
ApiError internal_error(std::string_view text) {
    log::error("korvanel::server", "request failed", {log::Field{"error", redaction::redact_log_text(text)}});
    return api_error(500, "internal_error", std::string(kInternalErrorText));
}

ApiError internal_error(const Error& error) {
    if (auto full = out_of_space_answer(error)) return *full;
    return internal_error(error.full_text());
}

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
    // Only what a refusal says beyond the three members, after them.
    if (!error.reason.empty()) body["reason"] = error.reason;
    for (const auto& detail : error.details) {
        std::visit([&](const auto& value) { body[detail.name] = value; }, detail.value);
    }
    Response response;
    response.status = error.status;
    response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    response.set_header("content-type", "application/json");
    if (error.retry_after_seconds) response.set_header("retry-after", std::to_string(*error.retry_after_seconds));
    return response;
}

}  // namespace korvanel::server
