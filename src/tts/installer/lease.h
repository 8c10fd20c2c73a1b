// The voice pack's download lease from the engine broker: a short-lived
// https address, a bearer token, the exact size, the digest and the pack
// revision. The broker's answer is the only thing that can point the
// program at a download, so every part of it is checked before it is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanel::tts::installer {

struct AiEngineLease {
    std::string url;
    std::string token;  // never logged, reported or shown
    std::string sha256;
    std::string pack_revision;
    std::uint64_t bytes = 0;
};

inline constexpr std::string_view lease_path = "v1/ai-engine/lease";
inline constexpr std::string_view lease_request_body = R"({"protocolVersion":2})";
// What the dashboard is told for any failure of the lease request, under
// this code as the answer's reason.
inline constexpr std::string_view lease_unavailable_code = "ai_engine_lease_unavailable";
inline constexpr std::string_view lease_unavailable_text =
    "Chưa kết nối được máy chủ cài Engine AI Vocal. Hãy thử lại sau.";

// "ai_engine_lease_url_invalid" when the url does not parse, else
// "ai_engine_lease_invalid" for any broken rule.
Status check_download_lease(const AiEngineLease& lease);

// The broker's answer (status and body) read into a checked lease whose url
// is the download path resolved against the broker base. Codes:
// "ai_engine_lease_rejected:<body>", "ai_engine_lease_response_invalid",
// the two check codes above.
Result<AiEngineLease> lease_from_broker_answer(std::string_view broker_base, long status, std::string_view body);

// The engine's one lease; a new one replaces the old, nothing clears it.
class LeaseStore {
public:
    // Checks again, lowercases the digest and keeps it.
    Status validate_and_store(AiEngineLease lease);
    std::optional<AiEngineLease> copy() const;

private:
    mutable std::shared_mutex mu_;
    std::optional<AiEngineLease> lease_;
};

}  // namespace korvanel::tts::installer
