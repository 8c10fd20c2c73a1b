/*
 * Reads the music settings from JSON, validates and normalises them, writes them back, and works
 * out which tier and which part of a video a donation gets. Reading and validating are separate
 * steps: the readers settle shape and types, while validate_settings applies the limits of the
 * field tables and rewrites some values. match_tiers validates its own copy before choosing, so it
 * also accepts settings fresh from the reader. The writers are templates over the JSON type, so
 * the ordered and the plain form come from the same code and tables. Nothing here keeps state
 * between calls.
 */
#include "donation_music/settings.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <boost/url/parse.hpp>

#include "core/document_table_json.h"
#include "core/json.h"
#include "core/text.h"
#include "donation_music/hotkey.h"
#include "donation_music/settings_table.h"

namespace korvanel::donation_music {

namespace {

using document::check_field;
using document::field;

// Looked up at compile time, since the references are constexpr.
constexpr auto& kTiersField = field<MusicSettings>(tables::kSettings, "tiers");
constexpr auto& kClipsField = field<MusicSettings>(tables::kSettings, "reviewedClips");

// A list longer than its field allows is refused with the field's code.
template <class Record, class Item>
Status check_list(const document::Field<Record>& f, const std::vector<Item>& items) {
    if (!document::list_fits(f, items.size())) return document::refusal(f);
    return ok_status();
}

// The link's length is the table's; here its form.
bool reference_url_ok(std::string_view text) {
    // This grammar takes neither relative links nor a fragment, so a link with a "#" part is
    // refused here.
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url) return false;
    if (text::ascii_lower(url->scheme()) != "https") return false;
    if (!url->has_authority() || url->encoded_host().empty()) return false;
    // A link that carries a user name or a password is refused.
    return url->encoded_user().empty() && !url->has_password();
}

// ---- Reading --------------------------------------------------------------------

Status read_u32(JsonReader& r, std::string_view key, std::uint32_t& out) {
    // Read as 64 bits first, so that a value too large is reported instead of cut: 4294967296
    // would otherwise become 0. An absent key leaves out as it was, which keeps the caller's
    // default.
    std::optional<std::uint64_t> value;
    KV_TRY_STATUS(r.optional(key, value));
    if (!value) return ok_status();
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        return r.field_error(key, "json_wrong_type", "invalid value: integer `" + std::to_string(*value) +
                                                         "`, expected u32");
    }
    out = static_cast<std::uint32_t>(*value);
    return ok_status();
}

// The same range check as read_u32, for a key that must be present.
Status read_required_u32(JsonReader& r, std::string_view key, std::uint32_t& out) {
    std::uint64_t value = 0;
    KV_TRY_STATUS(r.required(key, value));
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return r.field_error(key, "json_wrong_type", "invalid value: integer `" + std::to_string(value) +
                                                         "`, expected u32");
    }
    out = static_cast<std::uint32_t>(value);
    return ok_status();
}

// Each optional key that is absent keeps the default of MusicTier. Limits and duplicates are not
// looked at here; that is left to validate_settings.
Result<MusicTier> read_tier(JsonReader& r) {
    r.refuse_null();
    MusicTier tier;
    KV_TRY_STATUS(r.optional("id", tier.id));
    KV_TRY_STATUS(r.optional("enabled", tier.enabled));
    KV_TRY_STATUS(r.optional("thresholdVnd", tier.threshold_vnd));
    KV_TRY_STATUS(read_u32(r, "clipSeconds", tier.clip_seconds));
    KV_TRY_STATUS(r.optional("copyrightGuard", tier.copyright_guard));
    KV_TRY_STATUS(r.finish());
    return tier;
}

Result<ReviewedClip> read_clip(JsonReader& r) {
    r.refuse_null();
    ReviewedClip clip;
    KV_TRY_STATUS(r.required("videoId", clip.video_id));
    KV_TRY_STATUS(read_required_u32(r, "startSeconds", clip.start_seconds));
    KV_TRY_STATUS(read_required_u32(r, "endSeconds", clip.end_seconds));
    KV_TRY_STATUS(r.required("referenceUrl", clip.reference_url));
    std::string decision;
    KV_TRY_STATUS(r.required("decision", decision));
    // Only these two exact spellings are accepted, and clip_json writes the same two, so a written
    // clip reads back.
    if (decision == "allow") {
        clip.decision = ReviewDecision::allow;
    } else if (decision == "block") {
        clip.decision = ReviewDecision::block;
    } else {
        return r.field_error("decision", "json_unknown_variant",
                             "unknown variant `" + decision + "`, expected `allow` or `block`");
    }
    std::string valid_until;
    KV_TRY_STATUS(r.required("validUntil", valid_until));
    // The text becomes an instant here, so later code such as classify_request compares times and
    // not strings.
    auto instant = time::parse_rfc3339(valid_until);
    if (!instant.ok()) return r.field_error("validUntil", "json_wrong_type", "invalid RFC 3339 date and time");
    clip.valid_until = *instant;
    KV_TRY_STATUS(r.optional("rightsConfirmed", clip.rights_confirmed));
    KV_TRY_STATUS(r.optional("attribution", clip.attribution));
    KV_TRY_STATUS(r.finish());
    return clip;
}

// Starts from the default settings and overwrites what the document holds. The first error returns
// at once, so a half-filled record never reaches the caller.
Result<MusicSettings> read_settings(JsonReader& r) {
    r.refuse_null();
    MusicSettings s;
    KV_TRY_STATUS(read_u32(r, "schemaVersion", s.schema_version));
    KV_TRY_STATUS(r.optional("enabled", s.enabled));
    // Absent tiers keep the default tier; an empty list is a list of none.
    const bool has_tiers = r.value().is_object() ? r.value().contains("tiers") : r.value().size() > 2;
    KV_TRY(auto tier_readers, r.record_list("tiers", "MusicTier", false));
    // A document in positional form has no keys; there tiers is the third entry after
    // schemaVersion and enabled, hence the test for a size above 2. Moving a field would mean
    // changing that number too.
    if (has_tiers) {
        // Drops the default tier, so the given list replaces it instead of adding to it.
        s.tiers.clear();
        for (auto& tier_reader : tier_readers) {
            KV_TRY(auto tier, read_tier(tier_reader));
            s.tiers.push_back(std::move(tier));
        }
    }
    KV_TRY_STATUS(r.optional("design", s.design));
    KV_TRY_STATUS(read_u32(r, "volume", s.volume));
    KV_TRY_STATUS(r.optional("unguardedAcknowledged", s.unguarded_acknowledged));
    KV_TRY(auto clips, r.record_list("reviewedClips", "ReviewedClip", false));
    for (auto& clip_reader : clips) {
        KV_TRY(auto clip, read_clip(clip_reader));
        s.reviewed_clips.push_back(std::move(clip));
    }
    KV_TRY(auto hotkey, r.optional_record("skipHotkey", "HotkeySettings"));
    // Without the record the default hotkey stays. The nested reader is separate from r and needs
    // its own finish.
    if (hotkey) {
        hotkey->refuse_null();
        KV_TRY_STATUS(hotkey->optional("enabled", s.skip_hotkey.enabled));
        KV_TRY_STATUS(hotkey->optional("binding", s.skip_hotkey.binding));
        KV_TRY_STATUS(hotkey->finish());
    }
    KV_TRY_STATUS(r.finish());
    return s;
}

template <typename J>
J tier_json(const MusicTier& t) {
    return document::write_fields<MusicTier, J>(tables::kTier, t, [](const auto&) { return J(); });
}

template <typename J>
J clip_json(const ReviewedClip& c) {
    // The callback knows "decision" by its key and answers any other key with the expiry time. A
    // further field that reaches it needs a branch of its own.
    return document::write_fields<ReviewedClip, J>(tables::kClip, c, [&](const auto& f) -> J {
        if (f.key == "decision") return c.decision == ReviewDecision::allow ? "allow" : "block";
        return time::format_rfc3339_shortest(c.valid_until);
    });
}

template <typename J>
J settings_json(const MusicSettings& s) {
    // Whatever is neither of the two lists is written as the hotkey object, so a new field that
    // reaches this callback must be handled before the last branch.
    return document::write_fields<MusicSettings, J>(tables::kSettings, s, [&](const auto& f) -> J {
        J out = J::array();
        if (f.key == "tiers") {
            for (const auto& t : s.tiers) out.push_back(tier_json<J>(t));
        } else if (f.key == "reviewedClips") {
            for (const auto& c : s.reviewed_clips) out.push_back(clip_json<J>(c));
        } else {
            out = J::object();
            out["enabled"] = s.skip_hotkey.enabled;
            out["binding"] = s.skip_hotkey.binding;
        }
        return out;
    });
}

}  // namespace

MusicSettings default_music_settings() { return MusicSettings{}; }

// Trims ASCII blanks, then lets only digits and dots through, so signs, exponents and grouping
// commas are refused before Decimal sees them. For " 50000 " first is 1 and the last kept position
// 5, which leaves five characters; "1e5" and "-5" fail. A text such as "1.2.3" passes the filter
// and is left to Decimal::parse.
Result<Decimal> parse_amount(std::string_view text) {
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return Error::coded("music_amount_invalid");
    text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
    if (text.size() > 64) return Error::coded("music_amount_invalid");
    if (!std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        return Error::coded("music_amount_invalid");
    }
    auto value = Decimal::parse(text);
    if (!value.ok()) return Error::coded("music_amount_invalid");
    return *value;
}

// The list's size is checked before its entries. After the table's own rules, each clip needs an
// acceptable link and a start strictly before its end, so a clip of no length is refused.
Status validate_reviewed_clips(const std::vector<ReviewedClip>& clips) {
    KV_TRY_STATUS(check_list(kClipsField, clips));
    for (const auto& c : clips) {
        KV_TRY_STATUS(document::check_fields<ReviewedClip>(tables::kClip, std::array{tables::kEvidenceInvalid}, c));
        if (!reference_url_ok(c.reference_url) || c.start_seconds >= c.end_seconds)
            return Error::coded(tables::kEvidenceInvalid);
    }
    return ok_status();
}

// Works on its own copy and returns the normalised settings; callers must go on with the result,
// not with what they passed in. Checks run in a fixed order, so with several faults the first one
// decides the error code.
Result<MusicSettings> validate_settings(MusicSettings s) {
    KV_TRY_STATUS(check_field(field<MusicSettings>(tables::kSettings, "schemaVersion"), s));
    if (!hotkey::parse_binding(s.skip_hotkey.binding))
        return document::refusal(field<MusicSettings>(tables::kSettings, "skipHotkey"));
    KV_TRY_STATUS(check_list(kTiersField, s.tiers));
    KV_TRY_STATUS(check_field(field<MusicSettings>(tables::kSettings, "design"), s));
    KV_TRY_STATUS(check_field(field<MusicSettings>(tables::kSettings, "volume"), s));
    s.unguarded_acknowledged = false;
    KV_TRY_STATUS(validate_reviewed_clips(s.reviewed_clips));
    std::set<std::string, std::less<>> ids;
    std::vector<Decimal> thresholds;
    for (auto& tier : s.tiers) {
        tier.copyright_guard = true;
        KV_TRY_STATUS(check_field(field<MusicTier>(tables::kTier, "id"), tier));
        // Disabled tiers take part in both duplicate checks, so enabling one later cannot create a
        // clash.
        if (!ids.insert(tier.id).second) return Error::coded("music_tier_id_duplicate");
        KV_TRY(auto threshold, parse_amount(tier.threshold_vnd));
        // Thresholds are compared as Decimal values, not as text. Two equal ones would leave
        // match_tiers without a clear highest tier.
        for (const auto& earlier : thresholds) {
            if (earlier == threshold) return Error::coded("music_threshold_duplicate");
        }
        thresholds.push_back(threshold);
        // Stores the parsed number's own text, free of the blanks parse_amount tolerates, so
        // match_tiers can hand it straight to Decimal::parse.
        tier.threshold_vnd = threshold.to_string();
        KV_TRY_STATUS(check_field(field<MusicTier>(tables::kTier, "clipSeconds"), tier));
    }
    return s;
}

// Picks the enabled tier with the highest threshold that does not exceed the amount. With 10000,
// 50000 and 100000 and an amount of 60000, the second replaces the first and the third is skipped;
// an amount of exactly 50000 also gets the second. An empty optional means no tier applies, which
// is not an error.
Result<std::optional<MusicTier>> match_tiers(const MusicSettings& settings, std::string_view amount_vnd) {
    KV_TRY(auto valid, validate_settings(settings));
    KV_TRY(const auto amount, parse_amount(amount_vnd));
    // Comes after both checks, so invalid settings or a bad amount are reported even while the
    // feature is disabled.
    if (!valid.enabled) return std::optional<MusicTier>{};
    std::optional<MusicTier> chosen;
    std::optional<Decimal> chosen_threshold;
    for (const auto& tier : valid.tiers) {
        if (!tier.enabled) continue;
        // Validation normalised the text, so it reads back.
        const auto threshold = Decimal::parse(tier.threshold_vnd);
        if (!threshold.ok() || *threshold > amount) continue;
        if (!chosen_threshold || *threshold > *chosen_threshold) {
            chosen = tier;
            chosen_threshold = *threshold;
        }
    }
    return chosen;
}

// Cuts the clip out of the video. Start 90, duration 100000 ms and 30 clip seconds give 90000 to
// 100000, shortened to the 10000 ms left. Start 120 lies beyond the end, so the clip runs from 0
// to 30000 with start_reset set.
Result<ClipWindow> clip_window(std::uint64_t start_seconds, bool start_invalid, std::uint64_t duration_ms,
                               std::uint32_t clip_seconds) {
    // The tier is built only to apply the table's clipSeconds rule to a bare number.
    KV_TRY_STATUS(check_field(field<MusicTier>(tables::kTier, "clipSeconds"), MusicTier{.clip_seconds = clip_seconds}));
    if (duration_ms == 0) return Error::coded("music_video_duration_unavailable");
    // Tests by division whether the multiplication by 1000 would overflow, before doing it.
    const bool fits = start_seconds <= std::numeric_limits<std::uint64_t>::max() / 1000;
    const std::uint64_t requested = fits ? start_seconds * 1000 : 0;
    const bool usable = fits && requested < duration_ms && !start_invalid;
    ClipWindow w;
    w.start_ms = usable ? requested : 0;
    // A usable start is below duration_ms and the fallback is 0, so the subtraction cannot wrap
    // and the window is never empty on the video's side.
    w.duration_ms = std::min<std::uint64_t>(duration_ms - w.start_ms, std::uint64_t{clip_seconds} * 1000);
    w.end_ms = w.start_ms + w.duration_ms;
    w.start_reset = !usable;
    return w;
}

// Parses and reads only; the limits are not applied until validate_settings runs.
Result<MusicSettings> read_music_settings(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc.ok()) return Error(doc.error().code(), doc.error().message());
    KV_TRY(auto r, JsonReader::open(*doc, "MusicSettings"));
    return read_settings(r);
}

Result<MusicSettings> read_music_settings_value(const nlohmann::json& value) {
    KV_TRY(auto r, JsonReader::open(value, "MusicSettings"));
    return read_settings(r);
}

// Goes through the ordered form, which keeps the order in which keys are written; plain Json sorts
// them by name.
std::string to_text(const MusicSettings& settings) { return write_ordered(to_ordered_json(settings)); }
OrderedJson to_ordered_json(const MusicSettings& settings) { return settings_json<OrderedJson>(settings); }
OrderedJson to_ordered_json(const MusicTier& tier) { return tier_json<OrderedJson>(tier); }
Json to_json(const MusicSettings& settings) { return settings_json<Json>(settings); }

}  // namespace korvanel::donation_music
