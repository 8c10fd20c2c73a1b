#include "connectors/onecomme.h"

#include <algorithm>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "chat/money_text.h"
#include "connectors/tasks/fields.h"
#include "core/text.h"
#include "runtime/connectors/addresses.h"

namespace korvanel::connectors::onecomme {

namespace {

// ---- Regular expressions (ICU: Unicode classes for \s and \d, like the
// patterns' "u" flag asks) -------------------------------------------------

struct Pattern {
    std::unique_ptr<icu::RegexPattern> compiled;
};

Pattern compile(std::string_view source) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    std::string text(source);
    // "(?iu)": ICU's classes are Unicode already; only "i" is a flag there.
    if (text.starts_with("(?iu)")) text.replace(0, 5, "(?i)");
    std::unique_ptr<icu::RegexPattern> p(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), 0, parse_error, status));
    if (U_FAILURE(status)) p.reset();  // a pattern that cannot be built matches nothing
    return Pattern{std::move(p)};
}

std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool matches(const Pattern& p, std::string_view text) {
    if (!p.compiled) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> m(p.compiled->matcher(u, status));
    if (U_FAILURE(status)) return false;
    const bool found = m->find(status);
    return U_SUCCESS(status) && found;
}

// Group 1 of the first match.
std::optional<std::string> first_group(const Pattern& p, std::string_view text) {
    if (!p.compiled) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> m(p.compiled->matcher(u, status));
    if (U_FAILURE(status) || !m->find(status) || U_FAILURE(status)) return std::nullopt;
    const icu::UnicodeString g = m->group(1, status);
    if (U_FAILURE(status)) return std::nullopt;
    return to_utf8(g);
}

// Every match replaced by what `replace` makes of it (its groups by number;
// an unmatched group is empty).
template <class F>
std::string replace_all(const Pattern& p, std::string_view text, F replace) {
    if (!p.compiled) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> m(p.compiled->matcher(u, status));
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString out;
    int32_t last = 0;
    while (m->find(status) && U_SUCCESS(status)) {
        const int32_t start = m->start(status);
        const int32_t end = m->end(status);
        out.append(u, last, start - last);
        std::vector<std::string> groups;
        for (int32_t g = 0; g <= m->groupCount(); ++g) groups.push_back(to_utf8(m->group(g, status)));
        out.append(icu::UnicodeString::fromUTF8(replace(groups)));
        last = end;
    }
    out.append(u, last, u.length() - last);
    return to_utf8(out);
}

const Pattern& new_member() {
    static const Pattern p = compile(
        "(?iu)(new\\s+member|new\\s+sponsor|thành\\s+viên\\s+mới|hội\\s+viên\\s+mới|新規メンバー|新しいメンバー|"
        "신규\\s*회원|nuevo\\s+miembro|novo\\s+membro|nouveau\\s+membre|neues\\s+mitglied)");
    return p;
}
const Pattern& welcome_any() {
    static const Pattern p = compile("(?iu)(welcome\\s+to|chào\\s+mừng(?:\\s+bạn)?\\s+đến\\s+với|へようこそ)");
    return p;
}
const Pattern& duration() {
    static const Pattern p = compile("(?iu)(member\\s*for|month|year|tháng|năm|\\d+\\s*(?:か?月|ヶ?月|年))");
    return p;
}
const Pattern& amount_like() {
    static const Pattern p =
        compile("(?iu)^(?:[₫đ$€£¥₩฿]\\s*)?[\\d.,]+(?:\\s*(?:VND|VNĐ|USD|EUR|GBP|JPY|KRW|THB))?$");
    return p;
}
const Pattern& welcome_to() {
    static const Pattern p = compile("(?iu)^welcome\\s+to\\s+(.+?)[!.]?$");
    return p;
}
const Pattern& yokoso() {
    static const Pattern p = compile("^(.+?)\\s*へようこそ[！!。.]?$");
    return p;
}
const Pattern& chao_mung() {
    static const Pattern p = compile("(?iu)^chào\\s+mừng(?:\\s+bạn)?\\s+đến\\s+với\\s+(.+?)[!.]?$");
    return p;
}
const Pattern& simple_tag() {
    static const Pattern p = compile("<[^>]*>");
    return p;
}
const Pattern& blanks() {
    static const Pattern p = compile("\\s+");
    return p;
}
const Pattern& html_tag() {
    static const Pattern p = compile("<[^<>]*>");
    return p;
}
const Pattern& html_entity() {
    static const Pattern p = compile("&(#x[0-9a-fA-F]+|#[0-9]+|amp|lt|gt|quot|apos|nbsp);");
    return p;
}
const Pattern& alt_attribute() {
    static const Pattern p = compile("(?i)\\salt\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)')");
    return p;
}
// ---- JSON access -------------------------------------------------------------

bool flag(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}
Json copy_or_null(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    return v ? *v : Json(nullptr);
}
std::string lower(std::string_view text) { return text::to_lower_full(text); }

bool is_youtube(const Json& comment) {
    const auto service = json_member_text(comment, "service");
    return service && lower(*service) == "youtube" && json_object_member(comment, "data");
}

bool is_gift_receipt(const Json& data) {
    const auto g = json_member_text(data, "giftType");
    return (g && lower(*g) == "giftreceived") || flag(data, "isSponsorshipGiftReceiver");
}

// The comment id, or the digest of what identifies the comment without one.
std::string money_comment_id(const Json& comment, const Json& data) {
    if (auto id = json_member_text(data, "id")) return *id;
    Json basis = Json::object();
    basis["service"] = copy_or_null(comment, "service");
    basis["streamId"] = copy_or_null(comment, "id");
    for (const char* key : {"liveId", "userId", "giftType", "timestamp", "price", "currency", "unit", "comment"})
        basis[key] = copy_or_null(data, key);
    return tasks::json_digest(basis);
}
std::string receipt_comment_id(const Json& data) {
    if (auto id = json_member_text(data, "id")) return *id;
    Json basis = Json::object();
    basis["liveId"] = copy_or_null(data, "liveId");
    basis["timestamp"] = copy_or_null(data, "timestamp");
    basis["giftType"] = "giftreceived";
    return tasks::json_digest(basis);
}

// ---- Text clean-up -----------------------------------------------------------

std::string utf8_of_code_point(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

struct NamedEntity {
    std::string_view name;
    std::string_view text;
};
constexpr NamedEntity kNamedEntities[] = {
    {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"amp", "&"}, {"nbsp", " "},
};

std::string decode_entity(const std::string& whole, const std::string& body) {
    for (const auto& e : kNamedEntities)
        if (body == e.name) return std::string(e.text);
    const bool hex = body.size() > 2 && (body[1] == 'x');
    const std::string digits = body.substr(hex ? 2 : 1);
    if (digits.size() > 8) return whole;  // beyond any code point
    const std::uint32_t cp = static_cast<std::uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10));
    const bool scalar = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    const bool control = cp < 32 || (cp >= 127 && cp <= 159);
    return scalar && !control ? utf8_of_code_point(cp) : whole;
}

std::string attribute_value(const std::vector<std::string>& groups) {
    return groups.size() > 1 && !groups[1].empty() ? groups[1] : (groups.size() > 2 ? groups[2] : std::string());
}

// ---- Money of paid messages --------------------------------------------------

std::string replace_every(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::optional<std::string> currency_code_of(std::string_view token) {
    return chat::currency_code_of(token, chat::MoneyTextSource::onecomme);
}

std::optional<runtime::OriginalMoney> paid_money(const Json& data) {
    using chat::normalize_positive_amount;
    using chat::parse_paid_amount;
    const auto cur_text = json_member_text(data, "currency");
    const auto unit_text = json_member_text(data, "unit");
    const auto cur = cur_text ? currency_code_of(*cur_text) : std::nullopt;
    const auto unit = unit_text ? currency_code_of(*unit_text) : std::nullopt;
    if (cur && unit && *cur != *unit) return std::nullopt;
    const std::optional<std::string> c = cur ? cur : unit;

    const auto paid_text = json_member_text(data, "paidText");
    if (!paid_text) {
        if (!c) return std::nullopt;
        const Json* price = json_member(data, "price");
        std::optional<std::string> amount;
        if (price && price->is_string()) {
            if (auto t = json_value_text(price)) amount = parse_paid_amount(*t, *c);
        } else if (price && price->is_number()) {
            amount = normalize_positive_amount(write_sorted(*price));
        }
        if (!amount) return std::nullopt;
        return runtime::OriginalMoney{*amount, *c};
    }
    if (paid_text->size() > 128) return std::nullopt;
    std::string paid = *paid_text;
    for (std::string_view nbsp : {"&nbsp;", "&#160;", "&#xA0;"}) paid = replace_every(std::move(paid), nbsp, " ");
    const auto parts = chat::split_paid_text(paid);
    if (!parts) return std::nullopt;
    const std::string& marker = parts->marker;

    if (auto code = marker.empty() ? std::nullopt : currency_code_of(marker)) {
        if (c && *c != *code) return std::nullopt;
        auto amount = parse_paid_amount(parts->amount_text, *code);
        if (!amount) return std::nullopt;
        return runtime::OriginalMoney{*amount, *code};
    }
    // A lone "$" or "¥" is only the sign of the currency the comment names.
    if (!c || !(marker.empty() || chat::is_sign_of(marker, *c))) return std::nullopt;
    auto amount = parse_paid_amount(parts->amount_text, *c);
    if (!amount) return std::nullopt;
    return runtime::OriginalMoney{*amount, *c};
}

runtime::MoneyEvent common_event(const Json& comment, const Json& data, runtime::MoneyEventType type) {
    runtime::MoneyEvent event;
    event.type = type;
    event.source = "youtube";
    event.external_id = "onecomme:" + money_comment_id(comment, data);
    event.donor = author_of(data);
    event.message = message_text(data);
    event.quantity = 1;
    event.occurred_at = tasks::parse_event_time(json_member(data, "timestamp"));
    event.raw = stored_comment_payload(comment);
    return event;
}

runtime::MoneyEvent membership_event(const Json& comment, const Json& data) {
    auto event = common_event(comment, data, runtime::MoneyEventType::membership);
    event.membership_level = membership_of(data);
    return event;
}

}  // namespace

// ---- Addresses -----------------------------------------------------------------

std::optional<std::string> normalize_local_url(std::string_view text) {
    return runtime::connectors::addresses::onecomme_local_origin(text);
}

std::optional<std::string> comments_socket_url(std::string_view local_url) {
    auto origin = normalize_local_url(local_url);
    if (!origin) return std::nullopt;
    const bool secure = origin->starts_with("https://");
    const std::string rest = origin->substr(secure ? 8 : 7);
    return std::string(secure ? "wss://" : "ws://") + rest + "/sub?p=comments,connected";
}

std::vector<Json> parse_push_message(const Json& message) {
    const Json* type = json_member(message, "type");
    if (!type || !type->is_string() || type->get<std::string>() != "comments") return {};
    const Json* data = json_object_member(message, "data");
    if (!data) return {};
    if (const Json* options = json_object_member(*data, "options"); options && flag(*options, "init")) return {};
    const Json* comments = json_member(*data, "comments");
    if (!comments || !comments->is_array() || comments->size() > 1000) return {};
    return std::vector<Json>(comments->begin(), comments->end());
}

// ---- One comment -----------------------------------------------------------------

runtime::Donor author_of(const Json& data) {
    runtime::Donor donor;
    donor.id = json_member_text(data, "userId");
    donor.name = tasks::first_string_field(data, {"displayName", "nickname", "screenName", "name"});
    donor.avatar = tasks::first_string_field(data, {"originalProfileImage", "profileImage"});
    return donor;
}

std::optional<std::int64_t> gift_count(const Json& data) {
    for (const char* key : {"price", "giftMembershipsCount", "giftCount", "quantity", "count", "giftReceiverCount"})
        if (auto n = tasks::count_field(json_member(data, key))) return n;
    const Json* receivers = json_member(data, "giftReceivers");
    if (receivers && receivers->is_array() && !receivers->empty()) return static_cast<std::int64_t>(receivers->size());
    return std::nullopt;
}

std::optional<std::string> membership_of(const Json& data) {
    std::vector<std::optional<std::string>> candidates{json_member_text(data, "membershipLevel"), json_member_text(data, "levelName")};
    if (const Json* m = json_object_member(data, "membership")) {
        candidates.push_back(json_member_text(*m, "sub"));
        candidates.push_back(json_member_text(*m, "primary"));
    }
    for (const auto& candidate : candidates) {
        if (!candidate) continue;
        std::string cleaned = replace_all(simple_tag(), *candidate, [](const auto&) { return std::string(" "); });
        cleaned = text::trim_unicode(replace_all(blanks(), cleaned, [](const auto&) { return std::string(" "); }));
        if (cleaned.empty()) continue;
        if (matches(duration(), cleaned) || matches(new_member(), cleaned) || matches(amount_like(), cleaned)) continue;
        for (const Pattern* p : {&welcome_to(), &yokoso(), &chao_mung()}) {
            if (auto level = first_group(*p, cleaned)) return text::trim_unicode(*level);
        }
        return cleaned;
    }
    return std::nullopt;
}

std::optional<std::string> message_text(const Json& data) {
    const auto comment = json_member_text(data, "comment");
    if (!comment || comment->size() > 16'384) return std::nullopt;
    std::string text = replace_all(html_tag(), *comment, [](const std::vector<std::string>& g) {
        if (!g[0].starts_with("<img ")) return std::string(" ");
        std::optional<std::string> alt;
        (void)replace_all(alt_attribute(), g[0], [&](const std::vector<std::string>& a) {
            if (!alt) alt = attribute_value(a);
            return a[0];
        });
        return alt.value_or(std::string());
    });
    text = replace_all(html_entity(), text, [](const std::vector<std::string>& g) { return decode_entity(g[0], g[1]); });
    text = text::collapse_whitespace(text);
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<runtime::MoneyEvent> map_money_comment(const Json& comment) {
    if (!is_youtube(comment)) return std::nullopt;
    const Json& data = *json_object_member(comment, "data");
    const std::string g = lower(json_member_text(data, "giftType").value_or(""));
    if (g == "giftreceived" || flag(data, "isSponsorshipGiftReceiver")) return std::nullopt;
    if (g == "superchat" || g == "supersticker") {
        auto money = paid_money(data);
        if (!money) return std::nullopt;
        auto event = common_event(comment, data,
                                  g == "superchat" ? runtime::MoneyEventType::super_chat
                                                   : runtime::MoneyEventType::super_sticker);
        event.original_money = std::move(money);
        return event;
    }
    if (g == "sponsorgift" || flag(data, "isSponsorshipGiftSender")) {
        auto event = common_event(comment, data, runtime::MoneyEventType::gift_membership);
        // A gift without a count is valued by the engine as one membership.
        event.quantity = gift_count(data).value_or(1);
        event.membership_level = membership_of(data);
        return event;
    }
    const Json* membership = json_object_member(data, "membership");
    if (g == "milestonechat") {
        const std::string primary = membership ? json_member_text(*membership, "primary").value_or("") : "";
        const std::string sub = membership ? json_member_text(*membership, "sub").value_or("") : "";
        if (matches(new_member(), primary) || (primary.empty() && matches(welcome_any(), sub)))
            return membership_event(comment, data);
        return std::nullopt;
    }
    if (g.empty() && flag(data, "hasGift") && flag(data, "isMember") && membership)
        return membership_event(comment, data);
    if (g == "subscribe") return membership_event(comment, data);
    return std::nullopt;
}

std::optional<runtime::MoneyEvent> gift_received_event(const Json& comment) {
    if (!is_youtube(comment)) return std::nullopt;
    const Json& data = *json_object_member(comment, "data");
    if (!is_gift_receipt(data)) return std::nullopt;
    runtime::MoneyEvent event;
    event.type = runtime::MoneyEventType::membership;
    event.source = "youtube";
    event.external_id = "onecomme:" + receipt_comment_id(data) + ":gift-received";
    event.donor = author_of(data);
    event.membership_level = membership_of(data);
    event.quantity = 1;
    event.occurred_at = tasks::parse_event_time(json_member(data, "timestamp"));
    event.raw = stored_comment_payload(comment);
    return event;
}

Json stored_comment_payload(const Json& comment) {
    const Json* data = json_object_member(comment, "data");
    if (!data) return comment;
    Json copy = comment;
    if (is_gift_receipt(*data)) {
        Json redacted = Json::object();
        const auto id = json_member_text(*data, "id");
        const auto live_id = json_member_text(*data, "liveId");
        redacted["id"] = id ? Json(*id) : Json(nullptr);
        redacted["liveId"] = live_id ? Json(*live_id) : Json(nullptr);
        redacted["timestamp"] = copy_or_null(*data, "timestamp");
        redacted["giftType"] = "giftreceived";
        redacted["hasGift"] = flag(*data, "hasGift");
        redacted["isSponsorshipGiftReceiver"] = true;
        redacted["recipientRedacted"] = true;
        copy["data"] = std::move(redacted);
        return copy;
    }
    const Json* receivers = json_member(*data, "giftReceivers");
    if (receivers && receivers->is_array()) {
        const auto count = receivers->size();
        copy["data"].erase("giftReceivers");
        copy["data"]["giftReceiverCount"] = count;
    }
    return copy;
}

std::string comment_event_type(const Json& comment) {
    const Json* data = json_object_member(comment, "data");
    if (!data) return "comment";
    if (auto g = json_member_text(*data, "giftType")) return *g;
    return flag(*data, "hasGift") ? "gift" : "comment";
}

std::optional<std::string> comment_id(const Json& comment) {
    const Json* data = json_object_member(comment, "data");
    return data ? json_member_text(*data, "id") : std::nullopt;
}

// ---- Comment-log cursor -------------------------------------------------------------

std::string folder_key(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    if (ec) absolute = folder;
    std::string key = absolute.string();
    while (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.pop_back();
    return text::to_lower_full(key);  // also replaces bytes that are not UTF-8
}

std::string write_log_cursor(const LogCursor& cursor) {
    OrderedJson files = OrderedJson::object();
    for (const auto& [key, offset] : cursor.files) files[key] = offset;
    OrderedJson out = OrderedJson::object();
    out["version"] = cursor.version;
    out["directory"] = cursor.directory;
    out["files"] = std::move(files);
    return write_ordered(out);
}

std::optional<LogCursor> read_log_cursor(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
    const Json& v = parsed.value();
    const Json* version = json_member(v, "version");
    const Json* directory = json_member(v, "directory");
    const Json* files = json_member(v, "files");
    if (!version || !version->is_number_unsigned() || !directory || !directory->is_string() || !files ||
        !files->is_object())
        return std::nullopt;
    LogCursor cursor;
    cursor.version = version->get<std::uint64_t>();
    if (cursor.version != 2 && cursor.version != 3) return std::nullopt;
    cursor.directory = directory->get<std::string>();
    for (const auto& [key, offset] : files->items()) {
        if (!offset.is_number_unsigned()) return std::nullopt;
        cursor.files[key] = offset.get<std::uint64_t>();
    }
    return cursor;
}

std::vector<std::string> complete_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    const auto end = bytes.rfind('\n');
    if (end == std::string_view::npos) return lines;
    const std::string text = to_utf8(icu::UnicodeString::fromUTF8(
        icu::StringPiece(bytes.data(), static_cast<int32_t>(end + 1))));
    std::size_t start = 0;
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        if (lf == std::string::npos) lf = text.size();
        std::string line = text::trim_unicode(std::string_view(text).substr(start, lf - start));
        while (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        line = text::trim_unicode(line);
        if (!line.empty()) lines.push_back(std::move(line));
        start = lf + 1;
    }
    return lines;
}

}  // namespace korvanel::connectors::onecomme
