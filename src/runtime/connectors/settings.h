// The connector settings document: which chat provider runs and the
// addresses of the donation platforms. One document is in force at a time
// (held by the supervision); it is stored only sealed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"
#include "core/error.h"
#include "core/json.h"
#include "runtime/connectors/addresses.h"

namespace korvanel::runtime::connectors {

struct ConnectorSettings {
    std::string youtube_provider = "youtube_web";
    std::string youtube_stream_url;
    std::optional<std::string> youtube_web_url;
    std::optional<std::string> youtube_web_channel_url;
    std::optional<bool> youtube_web_auto_detect;
    std::optional<bool> youtube_web_restricted_api_enabled;
    std::string stream_elements_widget_url;
    std::string streamlabs_alert_box_url;
    std::optional<std::string> streamlabs_tipping_alert_box_url;
    std::optional<bool> streamlabs_tipping_enabled;
    std::string one_comme_local_url = std::string(kDefaultOneCommeLocalUrl);
    std::string one_comme_log_directory;
    std::string gank_overlay_url;
    std::string zypage_all_url;
    std::string zypage_donation_url;
    std::string zypage_spin_url;
    std::optional<std::string> wescan_banner_url;

    friend bool operator==(const ConnectorSettings&, const ConnectorSettings&) = default;
};
// The document in force when nothing else is given.
ConnectorSettings default_connector_settings();

// Reading a document: an object (white space around it allowed); unknown
// keys skipped; a key given twice refused; missing keys take their default;
// text keys must be strings (null refused), optional keys strings/booleans or
// null. Values are taken as they are.
Result<ConnectorSettings> parse_connector_settings(std::string_view json_text);
Result<ConnectorSettings> read_connector_settings_value(const JsonDocument& document);

// Which keys a request body actually carried (present and not null), for the
// merge of a save.
struct SentKeys {
    bool youtube_web_url = false, wescan_banner_url = false, youtube_web_channel_url = false;
    bool youtube_web_auto_detect = false, youtube_web_restricted_api_enabled = false;
    bool streamlabs_tipping_alert_box_url = false, streamlabs_tipping_enabled = false;
};
SentKeys sent_keys(const Json& body);

// The document's own JSON: every key, in declaration order, optional keys null when absent.
OrderedJson to_ordered_json(const ConnectorSettings& settings);
std::string to_json_text(const ConnectorSettings& settings);  // compact

// Normalises in place (provider fallback, trimmed and canonical addresses,
// the OneComme default, the ZyPage donation address) and returns it.
ConnectorSettings& normalize_connector_settings(ConnectorSettings& settings);
// The first document of an installation, normalised.
ConnectorSettings settings_from_app_config(const AppConfig& config);

// Nothing when every tested address is acceptable, else the first failure text.
std::optional<std::string> validate_settings_urls(const ConnectorSettings& settings);

// The document a save stores: the body merged into the previous document,
// normalised, with the keep-when-empty rule of the StreamElements widget and
// the OneComme log folder applied.
ConnectorSettings merge_connector_settings(const ConnectorSettings& previous, const ConnectorSettings& body,
                                           const SentKeys& sent);

// ---- Source selection ----------------------------------------------------

struct StreamlabsFlags {
    bool provider_is_streamlabs = false;
    bool tipping_url_set = false;
};
StreamlabsFlags streamlabs_flags(const ConnectorSettings& settings);

// One Streamlabs alert-box socket to run.
struct SocketLaunch {
    std::string alert_box_url;
    std::string source;  // "streamlabs" or "streamlabs_tipping"
    bool forward_youtube = false;
    bool forward_streamlabs = false;
    friend bool operator==(const SocketLaunch&, const SocketLaunch&) = default;
};
std::vector<SocketLaunch> streamlabs_socket_sources(const ConnectorSettings& settings);
std::optional<SocketLaunch> find_socket_source(const std::vector<SocketLaunch>& launches, std::string_view source);

bool has_youtube_web_target(const ConnectorSettings& settings);
bool youtube_web_video_matches(const ConnectorSettings& settings, const std::optional<std::string>& video_id);
// Whether the running task of `source` goes on unchanged from `previous` to `next`.
bool task_still_wanted(std::string_view source, const ConnectorSettings& previous, const ConnectorSettings& next);

// Platform of a source for alert profiles: "youtube", "gank", "zypage",
// "streamlabs", "wescan", or none.
std::optional<std::string> canonical_source_name(std::string_view source);

// The view of the dashboard: the document with every secret-bearing address
// masked (see kMaskedValue), and the derived facts.
inline constexpr std::string_view kMaskedValue = "********";
// `oauth_status`: the YouTube sign-in status record.
Json connector_settings_view(const ConnectorSettings& settings, const Json& oauth_status);
// A save that sends kMaskedValue back for a masked key keeps the stored value.
void restore_masked_values(ConnectorSettings& body, const ConnectorSettings& previous);

// The credentials the document holds: every masked address as given and the
// token, widget, banner, page or user id inside it.
std::vector<std::string> credential_values(const ConnectorSettings& settings);

}  // namespace korvanel::runtime::connectors
