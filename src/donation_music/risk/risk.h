// Rights evidence of a requested video and the classification of a music
// request: the eight credit expressions run over a video's description,
// the evidence record and the rules that classify a request from it, the
// clip span and the streamer's reviewed clips. Pure: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/time.h"
#include "donation_music/settings.h"

namespace korvanel::donation_music::risk {

// A compiled credit expression; built once on first use and shared
// read-only. Unicode word boundaries and classes, so Vietnamese text and
// the sound-recording sign are words and marks as a reader sees them.
class CreditExpression;
const CreditExpression& cover_credit_expression();
const CreditExpression& remix_credit_expression();
const CreditExpression& sample_credit_expression();
const CreditExpression& licensed_music_expression();
const CreditExpression& copyright_notice_expression();
const CreditExpression& phonogram_notice_expression();
const CreditExpression& provided_recording_expression();
const CreditExpression& recording_copyright_expression();

// A description lowered (full Unicode mapping) without U+200B, U+2060 and
// U+FEFF, as the expressions read it.
std::u16string prepare_description(std::string_view utf8);
// Whether one match's credited text, trimmed, holds a letter and is no link.
bool finds_credit(const CreditExpression& expression, std::u16string_view prepared);

enum class RightsEvidenceKind {
    unavailable,
    insufficient,
    recording_metadata,
    declared_reuse_license,
    recording_and_reuse_declaration,
    recording_rights_notice,
    derivative_credit,
};
std::string_view to_text(RightsEvidenceKind kind);

struct RightsEvidence {
    std::string revision = "metadata-observation-v3";
    RightsEvidenceKind evidence = RightsEvidenceKind::unavailable;
    std::optional<bool> music_category;
    bool recording_metadata = false;
    std::optional<bool> youtube_music_credits;
    bool declared_reuse_license = false;
    bool rights_notice = false;
    bool derivative_credit = false;
    std::optional<std::string> rights_notice_evidence;
    std::optional<std::string> derivative_credit_evidence;
    std::string scope = "video_metadata_only";
    bool automatic_playback_eligible = false;
    friend bool operator==(const RightsEvidence&, const RightsEvidence&) = default;
};
nlohmann::ordered_json to_ordered_json(const RightsEvidence& evidence);

enum class MusicRiskClassification {
    reviewed_permission,
    guard_disabled,
    restricted,
    unverified,
    no_risk_signal,
    declared_reuse,
    risk_detected,
    credited_music,
    metadata_unavailable,
    local_filtered,
    local_fingerprint_hit,
    local_scan_unavailable,
};
std::string_view to_text(MusicRiskClassification value);

struct ClipSpanMs {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::uint64_t length_ms = 0;
};

MusicRiskClassification classify_request(std::string_view video_id, const ClipSpanMs& span,
                                         const std::vector<ReviewedClip>& reviewed_clips,
                                         const std::optional<RightsEvidence>& evidence, time::PreciseTime now);

}  // namespace korvanel::donation_music::risk

namespace korvanel::donation_music::resolver {

struct DescriptionCredits {
    std::optional<std::string> rights_notice;     // "phonogram_notice", ...
    std::optional<std::string> derivative_credit;  // "cover_credit", ...
};

// "description_invalid" for a description that is no text, too long or
// holds control characters.
Result<DescriptionCredits> read_description_credits(const nlohmann::json& metadata);
// The downloader's printed object for a video as evidence; what it cannot
// judge stays "unavailable". Never fails.
risk::RightsEvidence read_video_metadata(const nlohmann::json& metadata);
bool is_reuse_license(const nlohmann::json& license);

}  // namespace korvanel::donation_music::resolver
