/*
 * Copies a JSON tree into a smaller one with its secrets replaced: redact_json recurses through
 * arrays and objects and hands plain strings and member names to redact_string. Both charge the
 * same RedactionBudget, whose remaining bytes fall as the copy grows and whose truncated flag
 * stays set after the first cut. The secret values have to be gathered beforehand, as
 * sensitive_values_of does, because the copy just reads the set it is given. Two kinds of member,
 * a checked video link and a listed renderer name, bypass the text rules.
 */
#include "redaction/bounded_json.h"

#include <algorithm>

#include "core/json.h"
#include "core/text.h"

namespace korvanel::redaction {

namespace {

constexpr std::size_t kStringLimit = 8192;
constexpr std::size_t kStructuredTextLimit = 65'536;
constexpr std::size_t kMaxItems = 128;
constexpr std::size_t kMaxDepth = 16;

// Kept word for word because the last two are 52 and 54 letters long, and the rule in redact_text
// for runs of 48 or more characters would turn them into [secret].
constexpr std::string_view kKeptRenderers[] = {
    "giftMessageViewModel",
    "liveChatPaidMessageRenderer",
    "liveChatPaidStickerRenderer",
    "liveChatMembershipItemRenderer",
    "liveChatSponsorshipsGiftPurchaseAnnouncementRenderer",
    "liveChatSponsorshipsGiftRedemptionAnnouncementRenderer",
};

void spend(RedactionBudget& budget, std::size_t bytes) {
    // Stops at zero, since the unsigned subtraction would otherwise wrap to a huge allowance: 10
    // left minus 24 gives 0.
    budget.remaining = budget.remaining > bytes ? budget.remaining - bytes : 0;
}

std::size_t json_string_length(std::string_view text) { return write_sorted(Json(std::string(text))).size(); }

// A set member of under 4 bytes counts only as the whole value; a longer one
// anywhere inside it.
bool holds_secret_value(std::string_view text, const SensitiveValues* values, bool short_as_whole) {
    if (values == nullptr) return false;
    for (const auto& v : values->values) {
        if (short_as_whole && v.size() < 4) {
            if (text == v) return true;
        } else if (text.find(v) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::string replace_all(std::string text, std::string_view needle, std::string_view with) {
    // An empty needle is found at every position without moving `from`, so the loop would not end.
    if (needle.empty()) return text;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
        out.append(text, from, at - from);
        out += with;
        from = at + needle.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::size_t boundary_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[n] is the first byte left out; while it is a continuation byte the cut would split a
    // character. For the bytes 61 C3 A9 and a limit of 2, n steps from 2 to 1 and just the 61
    // stays.
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

bool is_protected_name(std::string_view name) {
    if (is_sensitive_key(name)) return true;
    const std::string n = normalized_key(name);
    if (n == "email" || n == "phone" || n == "emailaddress" || n == "phonenumber") return true;
    for (std::string_view tail : {"url", "uri", "endpoint", "href", "path", "directory", "filename"}) {
        // The size test comes first because the unsigned difference would wrap for a name shorter
        // than the tail.
        if (n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) return true;
    }
    return false;
}

}  // namespace

Json redact_string(std::string_view input, RedactionBudget& budget) {
    std::string text = korvanel::text::truncate_code_points(korvanel::text::to_utf8_lossy(input), kStructuredTextLimit);
    if (budget.values != nullptr) {
        for (const auto& v : budget.values->values) {
            // A value this short turns up inside ordinary words, so it has to be the whole text to
            // count.
            if (v.size() < 4) {
                if (text == v) text = "[redacted]";
            } else {
                text = replace_all(std::move(text), v, "[redacted]");
            }
        }
    }
    text = redact_text(text);
    const std::size_t spare = budget.remaining > 32 ? budget.remaining - 32 : 0;
    const std::size_t limit = std::min(spare / 6, kStringLimit);
    if (text.size() > limit) {
        text.resize(boundary_prefix(text, limit));
        text += "[truncated]";
        budget.truncated = true;
    }
    spend(budget, json_string_length(text));
    return Json(std::move(text));
}

Json redact_json(const Json& value, RedactionBudget& budget, std::size_t depth) {
    if (budget.remaining < 64 || depth >= kMaxDepth) {
        budget.truncated = true;
        return Json("[truncated]");
    }
    if (value.is_null() || value.is_boolean() || value.is_number()) {
        spend(budget, 32);
        return value;
    }
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        // Text that looks like JSON is walked as JSON, so that its member names can be judged, and
        // it comes back as structure instead of a string. The extra depth level bounds strings
        // nested in strings; text that does not parse goes on as plain text.
        if (!s.empty() && (s.front() == '{' || s.front() == '[')) {
            if (s.size() > kStructuredTextLimit) {
                budget.truncated = true;
                return Json("[unparsed-structured-data]");
            }
            auto parsed = parse_json(s);
            if (parsed.ok()) return redact_json(*parsed, budget, depth + 1);
        }
        return redact_string(s, budget);
    }
    if (value.is_array()) {
        spend(budget, 2);
        Json out = Json::array();
        std::size_t index = 0;
        for (const auto& element : value) {
            if (budget.remaining < 64 || index >= kMaxItems) {
                budget.truncated = true;
                out.push_back("[truncated]");
                break;
            }
            spend(budget, 2);
            out.push_back(redact_json(element, budget, depth + 1));
            ++index;
        }
        return out;
    }
    // An object (binary values do not occur in parsed documents).
    spend(budget, 2);
    Json out = Json::object();
    std::size_t written = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // At the floor of 128 bytes a name can still keep (128 - 32) / 6 = 16 bytes.
        if (budget.remaining < 128 || out.size() >= kMaxItems) {
            budget.truncated = true;
            out["_diagnosticTruncated"] = true;
            break;
        }
        // Names can carry secrets too, so they are redacted as text; the tests below use the
        // original key, which the redacted one may no longer match.
        const std::string name = redact_string(it.key(), budget).get<std::string>();
        spend(budget, 24);
        const Json& member = it.value();
        // Has to come before is_protected_name, which would replace the link because its name ends
        // in "url". Short secrets count just as the whole value here, since two or three
        // characters can occur in a video id by chance.
        if (it.key() == "canonicalYouTubeUrl" && is_canonical_youtube_url(member) &&
            !holds_secret_value(member.get_ref<const std::string&>(), budget.values, true)) {
            spend(budget, 80);
            out[name] = member;
        } else if (it.key() == "rendererType" && member.is_string() &&
                   std::find(std::begin(kKeptRenderers), std::end(kKeptRenderers),
                             member.get_ref<const std::string&>()) != std::end(kKeptRenderers) &&
                   !holds_secret_value(member.get_ref<const std::string&>(), budget.values, false)) {
            spend(budget, 80);
            out[name] = member;
        } else if (is_protected_name(it.key()) && !member.is_null() && !member.is_boolean()) {
            // Null and booleans take the next branch instead, so the copy still shows that a
            // protected member was unset or a flag.
            out[name] = "[redacted]";
        } else {
            out[name] = redact_json(member, budget, depth + 1);
        }
        ++written;
    }
    (void)written;
    return out;
}

bool is_canonical_youtube_url(const Json& value) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() != kCanonicalWatchPrefix.size() + 11 || !s.starts_with(kCanonicalWatchPrefix)) return false;
    for (std::size_t i = kCanonicalWatchPrefix.size(); i < s.size(); ++i) {
        const char c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// Depth-first, stopping at the first hit; unlike redact_json it does not open JSON held in
// strings.
bool has_canonical_youtube_link(const Json& value) {
    if (value.is_object()) {
        if (auto it = value.find("canonicalYouTubeUrl"); it != value.end() && is_canonical_youtube_url(*it)) return true;
        for (const auto& member : value) {
            if (has_canonical_youtube_link(member)) return true;
        }
        return false;
    }
    if (value.is_array()) {
        for (const auto& element : value) {
            if (has_canonical_youtube_link(element)) return true;
        }
    }
    return false;
}

SensitiveValues sensitive_values_of(const Json& value) {
    SensitiveValues values;
    std::size_t budget = kSecretNodeBudget;
    collect_sensitive_values(value, values, budget, 0, false);
    return values;
}

}  // namespace korvanel::redaction
