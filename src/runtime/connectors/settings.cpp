/*
 * Turns the connector settings document from JSON into a ConnectorSettings and back, and decides
 * from it what should run. A save goes through sent_keys and the reader, then
 * merge_connector_settings, which normalises the result. validate_settings_urls expects text that
 * is already trimmed, so it belongs after normalisation. The selection functions compare two
 * documents or derive the Streamlabs sockets from one, without changing them. The dashboard view,
 * the restoring of masked values and the credential list share one table of secret-bearing fields.
 * No state is held here beyond constants; the caller owns the documents.
 */
#include "runtime/connectors/settings.h"

#include <algorithm>

#include "core/ids.h"
#include "core/text.h"
#include "runtime/connectors/settings_table.h"

namespace korvanel::runtime::connectors {

namespace {

constexpr std::string_view kRecordName = "ConnectorSettings";

// White space alone counts as blank, so callers can test text that has not been normalised yet.
bool blank(std::string_view text) { return text::trim_unicode(text).empty(); }

// A text key: a string; null and every other type refused.
Status read_text(JsonReader& r, std::string_view key, std::string& out) {
    // Null is caught before r.optional sees the key, which gives it a type error of its own. An
    // absent key passes this test and leaves `out` to the reader.
    const auto& value = r.value();
    if (auto it = value.find(std::string(key)); it != value.end() && it->is_null()) {
        return r.field_error(key, "json_wrong_type", "invalid type: null, expected a string");
    }
    return r.optional(key, out);
}

}  // namespace

ConnectorSettings default_connector_settings() { return ConnectorSettings{}; }

Result<ConnectorSettings> read_connector_settings_value(const JsonDocument& document) {
    if (!document.value.is_object()) {
        return Error("json_not_record", std::string("invalid type: ") + std::string(json_type_name(document.value)) +
                                            ", expected struct " + std::string(kRecordName));
    }
    KV_TRY(auto r, JsonReader::open(document, std::string(kRecordName)));
    // Starts from the member defaults, so a document of "{}" yields the same settings as
    // default_connector_settings().
    ConnectorSettings s;
    // Plain string members go through read_text, which refuses null. The std::optional members go
    // straight to r.optional, because to_ordered_json writes null for them when they are absent
    // and that output has to read back.
    KV_TRY_STATUS(read_text(r, "youtubeProvider", s.youtube_provider));
    KV_TRY_STATUS(read_text(r, "youtubeStreamUrl", s.youtube_stream_url));
    KV_TRY_STATUS(r.optional("youtubeWebUrl", s.youtube_web_url));
    KV_TRY_STATUS(r.optional("youtubeWebChannelUrl", s.youtube_web_channel_url));
    KV_TRY_STATUS(r.optional("youtubeWebAutoDetect", s.youtube_web_auto_detect));
    KV_TRY_STATUS(r.optional("youtubeWebRestrictedApiEnabled", s.youtube_web_restricted_api_enabled));
    KV_TRY_STATUS(read_text(r, "streamElementsWidgetUrl", s.stream_elements_widget_url));
    KV_TRY_STATUS(read_text(r, "streamlabsAlertBoxUrl", s.streamlabs_alert_box_url));
    KV_TRY_STATUS(r.optional("streamlabsTippingAlertBoxUrl", s.streamlabs_tipping_alert_box_url));
    KV_TRY_STATUS(r.optional("streamlabsTippingEnabled", s.streamlabs_tipping_enabled));
    KV_TRY_STATUS(read_text(r, "oneCommeLocalUrl", s.one_comme_local_url));
    KV_TRY_STATUS(read_text(r, "oneCommeLogDirectory", s.one_comme_log_directory));
    KV_TRY_STATUS(read_text(r, "gankOverlayUrl", s.gank_overlay_url));
    KV_TRY_STATUS(read_text(r, "zypageAllUrl", s.zypage_all_url));
    KV_TRY_STATUS(read_text(r, "zypageDonationUrl", s.zypage_donation_url));
    KV_TRY_STATUS(read_text(r, "zypageSpinUrl", s.zypage_spin_url));
    KV_TRY_STATUS(r.optional("wescanBannerUrl", s.wescan_banner_url));
    KV_TRY_STATUS(r.finish());
    return s;
}

Result<ConnectorSettings> parse_connector_settings(std::string_view json_text) {
    KV_TRY(auto doc, parse_json_document(json_text));
    return read_connector_settings_value(doc);
}

// Null counts as not sent, an empty string as sent. With {"youtubeWebUrl": null} the merge keeps
// the previous address; with {"youtubeWebUrl": ""} it takes the empty one from the body. A body
// that is not an object gives false throughout.
SentKeys sent_keys(const Json& body) {
    auto present = [&](const char* key) {
        if (!body.is_object()) return false;
        auto it = body.find(key);
        return it != body.end() && !it->is_null();
    };
    SentKeys k;
    k.youtube_web_url = present("youtubeWebUrl");
    k.wescan_banner_url = present("wescanBannerUrl");
    k.youtube_web_channel_url = present("youtubeWebChannelUrl");
    k.youtube_web_auto_detect = present("youtubeWebAutoDetect");
    k.youtube_web_restricted_api_enabled = present("youtubeWebRestrictedApiEnabled");
    k.streamlabs_tipping_alert_box_url = present("streamlabsTippingAlertBoxUrl");
    k.streamlabs_tipping_enabled = present("streamlabsTippingEnabled");
    return k;
}

OrderedJson to_ordered_json(const ConnectorSettings& s) {
    // Keeps "absent" apart from "empty": no value becomes null, while a present empty string stays
    // "". The difference matters for the tipping address, where normalisation fills in only an
    // absent one.
    auto opt = [](const auto& v) -> OrderedJson { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
    OrderedJson j = OrderedJson::object();
    j["youtubeProvider"] = s.youtube_provider;
    j["youtubeStreamUrl"] = s.youtube_stream_url;
    j["youtubeWebUrl"] = opt(s.youtube_web_url);
    j["youtubeWebChannelUrl"] = opt(s.youtube_web_channel_url);
    j["youtubeWebAutoDetect"] = opt(s.youtube_web_auto_detect);
    j["youtubeWebRestrictedApiEnabled"] = opt(s.youtube_web_restricted_api_enabled);
    j["streamElementsWidgetUrl"] = s.stream_elements_widget_url;
    j["streamlabsAlertBoxUrl"] = s.streamlabs_alert_box_url;
    j["streamlabsTippingAlertBoxUrl"] = opt(s.streamlabs_tipping_alert_box_url);
    j["streamlabsTippingEnabled"] = opt(s.streamlabs_tipping_enabled);
    j["oneCommeLocalUrl"] = s.one_comme_local_url;
    j["oneCommeLogDirectory"] = s.one_comme_log_directory;
    j["gankOverlayUrl"] = s.gank_overlay_url;
    j["zypageAllUrl"] = s.zypage_all_url;
    j["zypageDonationUrl"] = s.zypage_donation_url;
    j["zypageSpinUrl"] = s.zypage_spin_url;
    j["wescanBannerUrl"] = opt(s.wescan_banner_url);
    return j;
}

std::string to_json_text(const ConnectorSettings& settings) { return write_ordered(to_ordered_json(settings)); }

namespace {

// Compared exactly, case included: "YouTube" is not in the list and normalisation turns it into
// "youtube_web".
constexpr std::string_view kProviders[] = {"youtube", "onecomme", "streamlabs", "youtube_web", "streamelements"};

// Rewrites path segments that are exactly "donate-music" to "donate-message" and drops the query.
// "/p/donate-music/" becomes "/p/donate-message/", while "/p/donate-music2" keeps its path. Empty
// segments and a trailing slash survive, because each slash found is written back.
std::string zypage_rebuild(const ParsedUrl& parsed) {
    ParsedUrl url = parsed;
    std::string path;
    std::size_t i = 0;
    const std::string& p = url.path;
    while (true) {
        const auto slash = p.find('/', i);
        const std::string seg = p.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
        path += seg == "donate-music" ? "donate-message" : seg;
        // Tested after the segment is appended, so the last one, which has no slash behind it, is
        // not lost.
        if (slash == std::string::npos) break;
        path += '/';
        i = slash + 1;
    }
    url.path = path;
    url.query = std::string();  // emptied; the "?" stays
    return url.to_string();
}

}  // namespace

// The order of steps matters: the provider is settled first because the tipping rule reads it, and
// the main alert box is trimmed before tipping may copy it. Afterwards the provider is
// "youtube_web", "onecomme", "streamlabs" or "streamelements", and the tipping address, tipping
// flag and WeScan address hold a value. youtube_web_url may still be absent, and
// youtube_web_channel_url is left untouched; merge_connector_settings handles that one.
ConnectorSettings& normalize_connector_settings(ConnectorSettings& s) {
    // 1. The legacy provider names its video through the old stream address.
    if (s.youtube_provider == "youtube") {
        s.youtube_provider = "youtube_web";
        // A web address already given wins over the old stream address. If the stream address
        // holds no readable video, the result is an empty string, not an absent value.
        if (!s.youtube_web_url || blank(*s.youtube_web_url)) {
            auto id = addresses::parse_live_url(s.youtube_stream_url);
            s.youtube_web_url = id ? addresses::youtube_watch_url(*id) : std::string();
        }
    }
    // 2.
    if (std::find(std::begin(kProviders), std::end(kProviders), s.youtube_provider) == std::end(kProviders)) {
        s.youtube_provider = "youtube_web";
    }
    // 3.-5.
    s.stream_elements_widget_url = text::trim_unicode(s.stream_elements_widget_url);
    // A recognised address is reduced to its canonical watch form. Other text is kept, only
    // trimmed, so that validate_settings_urls can still refuse it instead of the input vanishing
    // silently.
    if (s.youtube_web_url) {
        auto id = addresses::parse_live_url(*s.youtube_web_url);
        s.youtube_web_url = id ? addresses::youtube_watch_url(*id) : text::trim_unicode(*s.youtube_web_url);
    }
    s.streamlabs_alert_box_url = text::trim_unicode(s.streamlabs_alert_box_url);
    // 6. Tipping follows the main alert box unless told otherwise.
    if (!s.streamlabs_tipping_alert_box_url) {
        // Reached only when the address is absent; an empty one means "no tipping" and stays
        // empty. Without a flag, provider "streamlabs" copies the main alert box and other
        // providers get "". With the flag set to false, even provider "streamlabs" gets "".
        const bool follow = s.streamlabs_tipping_enabled ? *s.streamlabs_tipping_enabled
                                                         : s.youtube_provider == "streamlabs";
        s.streamlabs_tipping_alert_box_url = follow ? s.streamlabs_alert_box_url : std::string();
    }
    s.streamlabs_tipping_alert_box_url = text::trim_unicode(*s.streamlabs_tipping_alert_box_url);
    // The flag is always recomputed from the address, so an incoming flag counts only while the
    // address is absent. A flag of true beside an address of "" ends as false.
    s.streamlabs_tipping_enabled = !s.streamlabs_tipping_alert_box_url->empty();
    // 7.
    auto origin = addresses::onecomme_local_origin(s.one_comme_local_url);
    // Unlike the other addresses, one that is not recognised is replaced by the default here, so
    // validation after this step does not see the bad input.
    s.one_comme_local_url = origin ? *origin : std::string(kDefaultOneCommeLocalUrl);
    // 8.
    s.one_comme_log_directory = text::trim_unicode(s.one_comme_log_directory);
    s.gank_overlay_url = text::trim_unicode(s.gank_overlay_url);
    // 9. ZyPage: one page address; the donation address is derived from it.
    const std::string base = text::trim_unicode(blank(s.zypage_all_url) ? s.zypage_donation_url : s.zypage_all_url);
    // The base is the page address, or the donation address when the page address is blank. For a
    // path and query of "/p/donate-music?x=1" the page address ends in "/p/donate-message?" and
    // the donation address in "/p/donate-message?onlyType=donate".
    const auto parsed = parse_url(base);
    s.zypage_all_url = parsed ? zypage_rebuild(*parsed) : base;
    if (s.zypage_all_url.empty()) {
        s.zypage_donation_url.clear();
    } else if (auto all = parse_url(s.zypage_all_url)) {
        std::string query = all->query.value_or("");
        if (!query.empty()) query += '&';
        query += "onlyType=donate";
        all->query = query;
        s.zypage_donation_url = all->to_string();
    } else {
        // Text that does not parse as a URL is kept in both fields, so validation can refuse it
        // through zypage_all_url.
        s.zypage_donation_url = s.zypage_all_url;
    }
    // No spin address survives normalisation, whatever the document carried.
    s.zypage_spin_url.clear();
    // 10.
    s.wescan_banner_url = text::trim_unicode(s.wescan_banner_url.value_or(""));
    return s;
}

// Fields without a counterpart in the app config keep their defaults. A config provider of
// "youtube" leaves here as "youtube_web", its video address taken from the stream address by
// normalisation.
ConnectorSettings settings_from_app_config(const AppConfig& config) {
    ConnectorSettings s;
    s.youtube_provider = config.youtube_provider.empty() ? "youtube_web" : config.youtube_provider;
    s.youtube_stream_url = config.youtube_stream_url;
    s.stream_elements_widget_url = config.streamelements_widget_url;
    s.streamlabs_alert_box_url = config.streamlabs_alert_box_url;
    s.one_comme_local_url =
        config.onecomme_local_url.empty() ? std::string(kDefaultOneCommeLocalUrl) : config.onecomme_local_url;
    s.one_comme_log_directory = config.onecomme_log_directory;
    s.gank_overlay_url = config.gank_overlay_url;
    s.zypage_all_url = config.zypage_url;
    return normalize_connector_settings(s);
}

// Checks run in a fixed order and the first refusal is returned, so a document with several bad
// addresses reports just one. zypage_donation_url is not tested, since normalisation derives it
// from the page address.
std::optional<std::string> validate_settings_urls(const ConnectorSettings& s) {
    using namespace addresses;
    using tables::address_refusal;
    const auto refused = [](std::string_view sentence) { return std::optional<std::string>(std::string(sentence)); };
    // The channel is tested with blank() because normalisation does not trim it. The other
    // addresses are tested with empty(), so white space alone in one of them goes on to its
    // parser.
    if (s.youtube_web_channel_url && !blank(*s.youtube_web_channel_url) &&
        !parse_channel_url(*s.youtube_web_channel_url))
        return refused(address_refusal("youtubeWebChannelUrl"));
    if (s.youtube_web_url && !s.youtube_web_url->empty() && !parse_live_url(*s.youtube_web_url))
        return refused(address_refusal("youtubeWebUrl"));
    if (s.wescan_banner_url && !s.wescan_banner_url->empty() && !wescan_banner_id(*s.wescan_banner_url))
        return refused(address_refusal("wescanBannerUrl"));
    if (!s.stream_elements_widget_url.empty() && !streamelements_widget(s.stream_elements_widget_url))
        return refused(address_refusal("streamElementsWidgetUrl"));
    if (!s.streamlabs_alert_box_url.empty() && !streamlabs_widget_token(s.streamlabs_alert_box_url))
        return refused(address_refusal("streamlabsAlertBoxUrl"));
    if (s.streamlabs_tipping_alert_box_url && !s.streamlabs_tipping_alert_box_url->empty() &&
        !streamlabs_widget_token(*s.streamlabs_tipping_alert_box_url))
        return refused(address_refusal("streamlabsTippingAlertBoxUrl"));
    // The one address without an exemption for empty text; normalisation puts the default there
    // when it cannot read the value.
    if (!onecomme_local_origin(s.one_comme_local_url)) return refused(address_refusal("oneCommeLocalUrl"));
    if (!s.gank_overlay_url.empty() && !gank_user_id(s.gank_overlay_url)) return refused(address_refusal("gankOverlayUrl"));
    if (!s.zypage_all_url.empty() && !zypage_page_id(s.zypage_all_url)) return refused(address_refusal("zypageAllUrl"));
    return std::nullopt;
}

ConnectorSettings merge_connector_settings(const ConnectorSettings& previous, const ConnectorSettings& body,
                                           const SentKeys& sent) {
    // The body is the starting point, and only the keys in SentKeys fall back to the previous
    // document when missing. A plain text key left out of the request arrives as its default:
    // leaving out "gankOverlayUrl" clears the stored address. The exceptions are handled further
    // down.
    ConnectorSettings m = body;
    if (!sent.youtube_web_url) m.youtube_web_url = previous.youtube_web_url;
    if (!sent.wescan_banner_url) m.wescan_banner_url = previous.wescan_banner_url;
    if (!sent.youtube_web_channel_url) m.youtube_web_channel_url = previous.youtube_web_channel_url;
    // Done here because normalize_connector_settings leaves the channel alone. Text that is not a
    // channel address is kept trimmed for validation to judge.
    if (m.youtube_web_channel_url) {
        auto canonical = addresses::parse_channel_url(*m.youtube_web_channel_url);
        m.youtube_web_channel_url = canonical ? *canonical : text::trim_unicode(*m.youtube_web_channel_url);
    }
    if (!sent.youtube_web_auto_detect) m.youtube_web_auto_detect = previous.youtube_web_auto_detect;
    if (!sent.youtube_web_restricted_api_enabled)
        m.youtube_web_restricted_api_enabled = previous.youtube_web_restricted_api_enabled;
    if (!sent.streamlabs_tipping_alert_box_url) {
        // A blank main alert box keeps the stored one only in this branch. When the request
        // carries a tipping address, a blank main address clears the stored one. It comes before
        // the flag is looked at because turning tipping on copies this address.
        if (blank(m.streamlabs_alert_box_url)) m.streamlabs_alert_box_url = previous.streamlabs_alert_box_url;
        const std::optional<bool> stored_flag = previous.streamlabs_tipping_enabled;
        // With no flag sent, or one equal to the stored flag, the stored tipping address stays.
        // Otherwise the flag was switched: false to true copies the main alert box, true to false
        // empties the address. The dereference in the next branch relies on `sent` and `body`
        // describing the same request, so that a sent flag has a value.
        if (!sent.streamlabs_tipping_enabled || m.streamlabs_tipping_enabled == stored_flag) {
            // An empty string, not an absent value: absent would make normalisation apply its
            // follow rule and could switch tipping on for provider "streamlabs".
            m.streamlabs_tipping_alert_box_url = previous.streamlabs_tipping_alert_box_url.value_or("");
        } else if (*m.streamlabs_tipping_enabled) {
            m.streamlabs_tipping_alert_box_url = m.streamlabs_alert_box_url;
        } else {
            m.streamlabs_tipping_alert_box_url = std::string();
        }
    }
    // Has to come before the two keep-when-empty tests, which look at trimmed text: a widget
    // address of three spaces becomes "" here and then takes the previous address. As a result
    // neither field can be cleared through a merge while the previous document has a value for it.
    normalize_connector_settings(m);
    if (m.stream_elements_widget_url.empty()) m.stream_elements_widget_url = previous.stream_elements_widget_url;
    if (m.one_comme_log_directory.empty()) m.one_comme_log_directory = previous.one_comme_log_directory;
    return m;
}

StreamlabsFlags streamlabs_flags(const ConnectorSettings& s) {
    return {s.youtube_provider == "streamlabs",
            s.streamlabs_tipping_alert_box_url && !s.streamlabs_tipping_alert_box_url->empty()};
}

// Avoids two sockets on one alert box. Provider "streamlabs" with equal tokens gives a single
// "streamlabs" launch that forwards both ways; with different tokens, the main launch forwards
// YouTube and a second one, "streamlabs_tipping", forwards Streamlabs. With another provider only
// the tipping launch remains, if its address is set.
std::vector<SocketLaunch> streamlabs_socket_sources(const ConnectorSettings& s) {
    const auto flags = streamlabs_flags(s);
    std::vector<SocketLaunch> out;
    bool same = false;
    if (flags.provider_is_streamlabs && !s.streamlabs_alert_box_url.empty()) {
        if (flags.tipping_url_set) {
            auto a = addresses::streamlabs_widget_token(s.streamlabs_alert_box_url);
            auto b = addresses::streamlabs_widget_token(*s.streamlabs_tipping_alert_box_url);
            // Tokens are compared, not addresses, so two spellings of the same alert box count as
            // one. If either token cannot be read, the two are treated as different and both
            // launches are made.
            same = a && b && *a == *b;
        }
        // `same` doubles as forward_streamlabs: the main socket carries tipping events only when
        // no tipping socket is launched for them.
        out.push_back({s.streamlabs_alert_box_url, "streamlabs", true, same});
    }
    if (flags.tipping_url_set && !same) {
        out.push_back({*s.streamlabs_tipping_alert_box_url, "streamlabs_tipping", false, true});
    }
    return out;
}

std::optional<SocketLaunch> find_socket_source(const std::vector<SocketLaunch>& launches, std::string_view source) {
    for (const auto& l : launches) {
        if (l.source == source) return l;
    }
    return std::nullopt;
}

// Either a readable channel or a readable video address is enough; text that neither parser
// accepts counts as no target.
bool has_youtube_web_target(const ConnectorSettings& s) {
    if (s.youtube_web_channel_url && addresses::parse_channel_url(*s.youtube_web_channel_url)) return true;
    return s.youtube_web_url && addresses::parse_live_url(*s.youtube_web_url).has_value();
}

// An absent address and an unreadable one both mean "no video", and match only when video_id is
// absent too. A readable address needs the same id, which must also pass is_youtube_video_id.
bool youtube_web_video_matches(const ConnectorSettings& s, const std::optional<std::string>& video_id) {
    if (s.youtube_provider != "youtube_web") return false;
    if (!s.youtube_web_url) return !video_id.has_value();
    const auto v = addresses::parse_live_url(*s.youtube_web_url);
    if (!v && !video_id) return true;
    if (!v || !video_id) return false;
    return *v == *video_id && is_youtube_video_id(*video_id);
}

bool task_still_wanted(std::string_view source, const ConnectorSettings& p, const ConnectorSettings& n) {
    const bool same_provider = p.youtube_provider == n.youtube_provider;
    // Chat sources depend on the provider as well as on their own addresses. Going from
    // "youtube_web" to "onecomme" ends the "youtube_web" task even if its addresses are unchanged.
    auto chat = [&](std::string_view provider) { return same_provider && n.youtube_provider == provider; };
    if (source == "gank") return p.gank_overlay_url == n.gank_overlay_url;
    if (source == "wescan") return p.wescan_banner_url == n.wescan_banner_url;
    if (source == "zypage") return p.zypage_donation_url == n.zypage_donation_url && p.zypage_all_url == n.zypage_all_url;
    if (source == "youtube") return chat("youtube") && p.youtube_stream_url == n.youtube_stream_url;
    if (source == "onecomme")
        return chat("onecomme") && p.one_comme_local_url == n.one_comme_local_url &&
               p.one_comme_log_directory == n.one_comme_log_directory;
    if (source == "streamelements") return chat("streamelements") && p.stream_elements_widget_url == n.stream_elements_widget_url;
    if (source == "streamlabs_chat") return chat("streamlabs") && p.streamlabs_alert_box_url == n.streamlabs_alert_box_url;
    if (source == "youtube_web")
        return chat("youtube_web") && p.youtube_web_url == n.youtube_web_url &&
               p.youtube_web_channel_url == n.youtube_web_channel_url;
    // The whole launch is compared, forwarding flags included. If tipping shared the main token
    // and is then cleared, the "streamlabs" launch goes from forwarding both to forwarding YouTube
    // only, so the running task is not kept although its address is the same. A source missing
    // from either list is not kept.
    if (source == "streamlabs" || source == "streamlabs_tipping") {
        auto a = find_socket_source(streamlabs_socket_sources(p), source);
        auto b = find_socket_source(streamlabs_socket_sources(n), source);
        return a && b && *a == *b;
    }
    // A source name not handled above is reported as not wanted, so a new source needs its own
    // case here to survive a save.
    return false;
}

// Chat readers that carry YouTube messages share the "youtube" platform, hence "onecomme" and
// "streamelements" map to it. Names are matched exactly: "youtube_web", "streamlabs_chat" and
// "streamlabs_tipping" have no row and give no value.
std::optional<std::string> canonical_source_name(std::string_view source) {
    struct Row {
        std::string_view source, platform;
    };
    static constexpr Row kRows[] = {{"youtube", "youtube"}, {"onecomme", "youtube"}, {"streamelements", "youtube"},
                                    {"gank", "gank"},       {"zypage", "zypage"},    {"streamlabs", "streamlabs"},
                                    {"wescan", "wescan"}};
    for (const auto& r : kRows) {
        if (r.source == source) return std::string(r.platform);
    }
    return std::nullopt;
}

namespace {
// The addresses that carry a platform credential (widget tokens, banner and
// page ids): the dashboard is told only whether each is set.
struct MaskedKey {
    // The key as spelled in to_ordered_json, since the view looks the value up by this name.
    std::string_view key;
    // Each row sets exactly one of the two member pointers, according to whether the field is a
    // plain or an optional string.
    std::string ConnectorSettings::*text;
    std::optional<std::string> ConnectorSettings::*optional_text;
};
// Drives masking, restoring and the credential list together, so a row added here takes effect in
// all three. An address that holds a secret and has no row would reach the dashboard in clear.
constexpr MaskedKey kMaskedKeys[] = {
    {"streamElementsWidgetUrl", &ConnectorSettings::stream_elements_widget_url, nullptr},
    {"streamlabsAlertBoxUrl", &ConnectorSettings::streamlabs_alert_box_url, nullptr},
    {"streamlabsTippingAlertBoxUrl", nullptr, &ConnectorSettings::streamlabs_tipping_alert_box_url},
    {"gankOverlayUrl", &ConnectorSettings::gank_overlay_url, nullptr},
    {"zypageAllUrl", &ConnectorSettings::zypage_all_url, nullptr},
    {"zypageDonationUrl", &ConnectorSettings::zypage_donation_url, nullptr},
    {"wescanBannerUrl", nullptr, &ConnectorSettings::wescan_banner_url},
};
}  // namespace

Json connector_settings_view(const ConnectorSettings& s, const Json& oauth_status) {
    // Works on a copy made through the JSON text, so masking does not touch the settings
    // themselves.
    Json settings = Json::parse(to_json_text(s));
    for (const auto& m : kMaskedKeys) {
        Json& v = settings[std::string(m.key)];
        // Empty and null values stay as they are, which lets the dashboard tell "not set" from
        // "set but hidden".
        if (v.is_string() && !v.get_ref<const std::string&>().empty()) v = std::string(kMaskedValue);
    }
    Json view = Json::object();
    view["settings"] = std::move(settings);
    view["youtubeOAuth"] = oauth_status;
    view["storageSecurity"] = "encrypted";
    // Read from the unmasked settings. The donation address takes precedence, so "all" appears
    // only when it is empty and the page address is not.
    view["activeZyPageUrl"] = !s.zypage_donation_url.empty() ? "donation" : !s.zypage_all_url.empty() ? "all" : "none";
    view["streamElementsWidgetUrlConfigured"] = !s.stream_elements_widget_url.empty();
    view["streamlabsAlertBoxUrlConfigured"] = !s.streamlabs_alert_box_url.empty();
    return view;
}

// Collects whole addresses first, then the credential inside each. Duplicates are not removed, so
// the same page id may appear for both ZyPage addresses.
std::vector<std::string> credential_values(const ConnectorSettings& s) {
    std::vector<std::string> out;
    for (const auto& m : kMaskedKeys) {
        const std::string* text = m.text != nullptr ? &(s.*m.text)
                                  : (s.*m.optional_text) ? &*(s.*m.optional_text)
                                                         : nullptr;
        // The mask itself is skipped: it is a placeholder, and listing it would pass off the same
        // text as a credential.
        if (text != nullptr && !text->empty() && *text != kMaskedValue) out.push_back(*text);
    }
    // The part of each address that is the credential: an outside service
    // echoes it on its own, without the address around it.
    using Extract = std::optional<std::string> (*)(std::string_view);
    const std::pair<const std::string*, Extract> parts[] = {
        {&s.streamlabs_alert_box_url, &addresses::streamlabs_widget_token},
        {&s.stream_elements_widget_url, &addresses::streamelements_widget},
        {&s.gank_overlay_url, &addresses::gank_user_id},
        {&s.zypage_all_url, &addresses::zypage_page_id},
        {&s.zypage_donation_url, &addresses::zypage_page_id},
    };
    for (const auto& [text, extract] : parts) {
        if (auto part = extract(*text)) out.push_back(std::move(*part));
    }
    // The two optional addresses are handled apart from the table above, which points at plain
    // strings and could not express an absent one.
    if (s.streamlabs_tipping_alert_box_url) {
        if (auto token = addresses::streamlabs_widget_token(*s.streamlabs_tipping_alert_box_url)) out.push_back(*token);
    }
    if (s.wescan_banner_url) {
        if (auto id = addresses::wescan_banner_id(*s.wescan_banner_url)) out.push_back(*id);
    }
    if (auto widget = addresses::streamelements_widget(s.stream_elements_widget_url)) {
        // room/widget/token: each of the three on its own too.
        std::string_view rest = *widget;
        // For "r/w/t" this adds "r", "w" and "t", after the full "r/w/t" was added by the loop
        // over parts. The last piece has no slash, so `rest` becomes empty and the loop ends.
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            out.emplace_back(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
    }
    return out;
}

// Belongs before merge_connector_settings, whose normalisation derives the ZyPage donation address
// from the page address and would otherwise work from the mask. Only a value equal to the whole
// mask is restored; edited or empty text is taken as a new value.
void restore_masked_values(ConnectorSettings& body, const ConnectorSettings& previous) {
    for (const auto& m : kMaskedKeys) {
        if (m.text != nullptr && body.*m.text == kMaskedValue) body.*m.text = previous.*m.text;
        // An absent value does not equal the mask, so it stays absent and the merge decides what
        // becomes of it.
        if (m.optional_text != nullptr && body.*m.optional_text == std::optional<std::string>(std::string(kMaskedValue)))
            body.*m.optional_text = previous.*m.optional_text;
    }
}

}  // namespace korvanel::runtime::connectors
