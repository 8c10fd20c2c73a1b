// The evidence record read from the downloader's metadata of a video, and
// the classification of a request from it.
#include <array>
#include <cmath>

#include <unicode/unistr.h>

#include "core/json.h"
#include "core/text.h"
#include "donation_music/risk/risk.h"
#include "donation_music/utf8_scan.h"

namespace korvanel::donation_music::risk {

// The name is found by the enum's numeric value, so the array must list the names in the order
// RightsEvidenceKind declares its kinds. A kind inserted in the middle of the enum without its
// name in the same place would shift the names after it.
std::string_view to_text(RightsEvidenceKind kind) {
    constexpr std::array<std::string_view, 7> kNames = {"unavailable",
                                                        "insufficient",
                                                        "recording_metadata",
                                                        "declared_reuse_license",
                                                        "recording_and_reuse_declaration",
                                                        "recording_rights_notice",
                                                        "derivative_credit"};
    return kNames[static_cast<std::size_t>(kind)];
}

// Indexed like the kinds above: the twelve names follow the declaration order of
// MusicRiskClassification and must grow together with it.
std::string_view to_text(MusicRiskClassification value) {
    constexpr std::array<std::string_view, 12> kNames = {
        "reviewed_permission", "guard_disabled",       "restricted",           "unverified",
        "no_risk_signal",      "declared_reuse",       "risk_detected",        "credited_music",
        "metadata_unavailable", "local_filtered",      "local_fingerprint_hit", "local_scan_unavailable"};
    return kNames[static_cast<std::size_t>(value)];
}

// An optional that holds nothing is written as null rather than left out, so a reader can tell
// "not known" from false and finds the same keys in each record.
nlohmann::ordered_json to_ordered_json(const RightsEvidence& e) {
    auto optional_bool = [](const std::optional<bool>& b) { return b ? OrderedJson(*b) : OrderedJson(nullptr); };
    auto optional_text = [](const std::optional<std::string>& t) { return t ? OrderedJson(*t) : OrderedJson(nullptr); };
    OrderedJson out = OrderedJson::object();
    out["revision"] = e.revision;
    out["evidence"] = std::string(to_text(e.evidence));
    out["musicCategory"] = optional_bool(e.music_category);
    out["recordingMetadata"] = e.recording_metadata;
    out["youtubeMusicCredits"] = optional_bool(e.youtube_music_credits);
    out["declaredReuseLicense"] = e.declared_reuse_license;
    out["rightsNotice"] = e.rights_notice;
    out["derivativeCredit"] = e.derivative_credit;
    out["rightsNoticeEvidence"] = optional_text(e.rights_notice_evidence);
    out["derivativeCreditEvidence"] = optional_text(e.derivative_credit_evidence);
    out["scope"] = e.scope;
    out["automaticPlaybackEligible"] = e.automatic_playback_eligible;
    return out;
}

// The checks run from strongest to weakest and the first that applies decides: a malformed span, a
// blocking clip, missing evidence, music credits, notices in the description, and last an explicit
// absence of credits. Moving one changes the result for requests that meet several.
MusicRiskClassification classify_request(std::string_view video_id, const ClipSpanMs& span,
                                         const std::vector<ReviewedClip>& reviewed_clips,
                                         const std::optional<RightsEvidence>& evidence, time::PreciseTime now) {
    // The first comparison guards the second: once end_ms is above start_ms, the subtraction of
    // unsigned values cannot wrap.
    if (span.end_ms <= span.start_ms || span.length_ms != span.end_ms - span.start_ms) {
        return MusicRiskClassification::unverified;
    }
    for (const auto& clip : reviewed_clips) {
        // Only unexpired block entries for this very video count here; an allow entry has no
        // effect in this function. An entry whose valid_until equals now has already expired.
        if (clip.video_id != video_id || clip.decision != ReviewDecision::block || clip.valid_until <= now) continue;
        // The seconds are 32-bit, so they are widened before the multiplication, which could
        // otherwise overflow.
        const std::uint64_t window_start = std::uint64_t{clip.start_seconds} * 1000;
        const std::uint64_t window_end = std::uint64_t{clip.end_seconds} * 1000;
        // Both ranges are half-open, so touching ends do not overlap. A clip of 30 to 60 seconds
        // becomes 30000 to 60000: a span starting at 60000 passes, one starting at 59999 is
        // restricted.
        if (window_start < span.end_ms && window_end > span.start_ms) return MusicRiskClassification::restricted;
    }
    // Placed after the clips, so a block holds even for a video without evidence.
    if (!evidence) return MusicRiskClassification::metadata_unavailable;
    // An unset youtube_music_credits equals neither true nor false, so it matches neither this
    // test nor the one for no_risk_signal.
    if (evidence->recording_metadata || evidence->youtube_music_credits == true) {
        return MusicRiskClassification::credited_music;
    }
    if (evidence->rights_notice || evidence->derivative_credit) return MusicRiskClassification::risk_detected;
    // Needs a definite false, not just a missing answer. read_video_metadata leaves
    // youtube_music_credits unset, so a record straight from it without other signals ends as
    // metadata_unavailable.
    if (evidence->youtube_music_credits == false && evidence->evidence != RightsEvidenceKind::unavailable) {
        return MusicRiskClassification::no_risk_signal;
    }
    return MusicRiskClassification::metadata_unavailable;
}

}  // namespace korvanel::donation_music::risk

namespace korvanel::donation_music::resolver {

namespace {

constexpr std::size_t kMaxDescriptionChars = 16384;
constexpr std::string_view kReuseLicense = "Creative Commons Attribution license (reuse allowed)";

// A field's text as the metadata gives it: a string of at most 1,024 bytes,
// not blank, without control characters (tab and line breaks included).
bool is_metadata_text(const Json* v) {
    if (v == nullptr || !v->is_string()) return false;
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() > 1024 || text::trim_unicode(s).empty()) return false;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto cp = detail::code_point_at(s, pos);
        if (detail::is_control(cp.value)) return false;
        pos += cp.size;
    }
    return true;
}

// All or nothing: one unusable entry refuses the whole list, and so does an empty one. max_entries
// itself is still accepted.
bool is_metadata_text_list(const Json* v, std::size_t max_entries = 64) {
    if (v == nullptr || !v->is_array() || v->empty() || v->size() > max_entries) return false;
    for (const auto& entry : *v) {
        if (!is_metadata_text(&entry)) return false;
    }
    return true;
}

// The pointer leads into the given object and is valid only as long as that object lives
// unchanged. An absent key gives nullptr, while a key holding JSON null gives a pointer to that
// null, so callers have to handle both.
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Accepts exactly YYYY-MM-DD with a day that exists in its month. For 2024-02-29 the leap year
// raises February to 29 days and the date passes; 2023-02-29 is refused because February keeps 28.
bool is_calendar_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    int parts[3] = {0, 0, 0};
    // Each pair is the offset and length of one number: year at 0, month at 5, day at 8.
    const std::array<std::pair<std::size_t, std::size_t>, 3> spans{{{0, 4}, {5, 2}, {8, 2}}};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t k = 0; k < spans[i].second; ++k) {
            const char c = s[spans[i].first + k];
            if (c < '0' || c > '9') return false;
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    const int year = parts[0], month = parts[1], day = parts[2];
    if (month < 1 || month > 12 || day < 1) return false;
    constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && leap ? 1 : 0);
    return day <= days;
}

// The lines a distributor's automatic upload carries besides its
// "provided to" line; they confirm it on a video without track metadata.
bool has_auto_generated_line(std::u16string_view prepared) {
    // The lines are compared as UTF-8, the form trim_unicode and the literals below use. The
    // literals are lower case because the prepared text is already lowered.
    const std::string utf8 = [&] {
        std::string out;
        icu::UnicodeString(false, prepared.data(), static_cast<int32_t>(prepared.size())).toUTF8String(out);
        return out;
    }();
    std::size_t start = 0;
    // The bound includes the size itself, so the empty rest after a final line break is still a
    // valid start; there find returns npos and the loop ends.
    while (start <= utf8.size()) {
        const auto end = utf8.find('\n', start);
        const std::string line = text::trim_unicode(
            std::string_view(utf8).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (line == "auto-generated by youtube.") return true;
        constexpr std::string_view kReleased = "released on:";
        // The prefix alone is not enough: what follows it, trimmed, must be a real calendar date
        // and nothing else.
        if (line.starts_with(kReleased) && is_calendar_date(text::trim_unicode(line.substr(kReleased.size())))) {
            return true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

}  // namespace

// The whole trimmed text must equal the licence phrase, apart from ASCII case; a longer text that
// merely contains it does not count. Both sides are lowered because the constant has capitals.
bool is_reuse_license(const Json& license) {
    if (!license.is_string()) return false;
    return text::ascii_lower(text::trim_unicode(license.get_ref<const std::string&>())) == text::ascii_lower(kReuseLicense);
}

// Checks the raw description first, then runs the credit expressions over one prepared copy. An
// absent or null description is a success with no credits, which callers can tell from one that
// cannot be judged.
Result<DescriptionCredits> read_description_credits(const Json& metadata) {
    DescriptionCredits credits;
    const Json* description = metadata.is_object() ? member(metadata, "description") : nullptr;
    if (description == nullptr || description->is_null()) return credits;
    auto invalid = [] { return Error("description_invalid", "the description cannot be judged"); };
    if (!description->is_string()) return invalid();
    const auto& raw = description->get_ref<const std::string&>();
    std::size_t chars = 0;
    // Counts code points, not bytes, so text in any script gets the same allowance: 16384 pass and
    // the next one is refused. The loop ends before any expression runs, which bounds the text
    // they have to search.
    for (std::size_t pos = 0; pos < raw.size();) {
        const auto cp = detail::code_point_at(raw, pos);
        const bool allowed_break = cp.value == '\t' || cp.value == '\n' || cp.value == '\r';
        if (detail::is_control(cp.value) && !allowed_break) return invalid();
        pos += cp.size;
        if (++chars > kMaxDescriptionChars) return invalid();
    }
    const std::u16string text = risk::prepare_description(raw);

    // Only one derivative credit is recorded, with cover before remix before sample, even if the
    // description holds several.
    if (risk::finds_credit(risk::cover_credit_expression(), text)) {
        credits.derivative_credit = "cover_credit";
    } else if (risk::finds_credit(risk::remix_credit_expression(), text)) {
        credits.derivative_credit = "remix_credit";
    } else if (risk::finds_credit(risk::sample_credit_expression(), text)) {
        credits.derivative_credit = "sample_credit";
    }
    // A track name counts only together with someone or something it belongs to. This is wider
    // than recording_metadata in read_video_metadata, which does not accept an album or a creator
    // in place of the artist.
    const bool track_context =
        is_metadata_text(member(metadata, "track")) &&
        (is_metadata_text(member(metadata, "artist")) || is_metadata_text_list(member(metadata, "artists")) ||
         is_metadata_text(member(metadata, "album")) || is_metadata_text(member(metadata, "creator")) ||
         is_metadata_text_list(member(metadata, "creators")));
    const bool recording_copyright = risk::finds_credit(risk::recording_copyright_expression(), text);
    const bool licensed = risk::finds_credit(risk::licensed_music_expression(), text);
    const bool credit_context = credits.derivative_credit.has_value() || recording_copyright || licensed;
    bool provided = risk::finds_credit(risk::provided_recording_expression(), text);
    // Without track metadata, a "provided to" line needs a second line typical of automatic
    // uploads before it counts.
    if (provided && !track_context) provided = has_auto_generated_line(text);

    if (risk::finds_credit(risk::phonogram_notice_expression(), text)) {
        credits.rights_notice = "phonogram_notice";
    } else if (recording_copyright) {
        credits.rights_notice = "copyright_credit";
    } else if (provided || licensed) {
        credits.rights_notice = licensed ? "licensed_music_notice" : "provided_recording_notice";
    } else if ((track_context || credit_context) && risk::finds_credit(risk::copyright_notice_expression(), text)) {
        credits.rights_notice = "copyright_credit";
    }
    return credits;
}

// Each early return hands back the record as filled so far, with its kind still unavailable. The
// kind is set only at the end, once the metadata and the description have both been judged.
risk::RightsEvidence read_video_metadata(const Json& metadata) {
    risk::RightsEvidence e;
    if (!metadata.is_object()) return e;
    // Only an explicit false stops here; a missing or non-boolean "ok" passes.
    if (const Json* ok = member(metadata, "ok"); ok != nullptr && ok->is_boolean() && !ok->get<bool>()) return e;
    const Json* duration = member(metadata, "duration");
    if (duration == nullptr || !duration->is_number()) return e;
    const double seconds = duration->get<double>();
    // Both bounds are accepted. The finite check comes first because NaN would pass both
    // comparisons.
    if (!std::isfinite(seconds) || seconds < 0.001 || seconds > 86400) return e;
    if (const Json* live = member(metadata, "is_live"); live != nullptr && live->is_boolean() && live->get<bool>()) {
        return e;
    }
    if (const Json* status = member(metadata, "live_status"); status != nullptr && status->is_string()) {
        const auto& s = status->get_ref<const std::string&>();
        if (s == "is_live" || s == "is_upcoming") return e;
    }
    // With no usable category list music_category stays unset, which differs from false, a list
    // without "music". The value is reported but takes no part in choosing the kind below.
    if (const Json* categories = member(metadata, "categories"); is_metadata_text_list(categories, 32)) {
        bool music = false;
        for (const auto& c : *categories) music = music || text::ascii_lower(c.get_ref<const std::string&>()) == "music";
        e.music_category = music;
    }
    e.recording_metadata =
        is_metadata_text(member(metadata, "track")) &&
        (is_metadata_text(member(metadata, "artist")) || is_metadata_text_list(member(metadata, "artists")));
    if (const Json* license = member(metadata, "license")) e.declared_reuse_license = is_reuse_license(*license);
    auto credits = read_description_credits(metadata);
    // The fields set above remain, so a record can be unavailable and still have
    // recording_metadata true; classify_request tests that flag before the kind and then answers
    // credited_music.
    if (!credits.ok()) return e;
    e.rights_notice = credits->rights_notice.has_value();
    e.derivative_credit = credits->derivative_credit.has_value();
    e.rights_notice_evidence = credits->rights_notice;
    e.derivative_credit_evidence = credits->derivative_credit;
    using Kind = risk::RightsEvidenceKind;
    // The kind names just the strongest finding, while the flags keep them all. A description with
    // a phonogram notice and a cover credit gets recording_rights_notice, and derivative_credit is
    // still true.
    if (e.rights_notice) {
        e.evidence = Kind::recording_rights_notice;
    } else if (e.derivative_credit) {
        e.evidence = Kind::derivative_credit;
    } else if (e.recording_metadata && e.declared_reuse_license) {
        e.evidence = Kind::recording_and_reuse_declaration;
    } else if (e.recording_metadata) {
        e.evidence = Kind::recording_metadata;
    } else if (e.declared_reuse_license) {
        e.evidence = Kind::declared_reuse_license;
    } else {
        e.evidence = Kind::insufficient;
    }
    return e;
}

}  // namespace korvanel::donation_music::resolver
