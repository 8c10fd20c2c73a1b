#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/connectors/settings.h"
#include "runtime/connectors/settings_table.h"

namespace korvanel::runtime::connectors {
namespace {

ConnectorSettings read(std::string_view text) {
    auto s = parse_connector_settings(text);
    EXPECT_TRUE(s.ok()) << s.error().full_text();
    return s.ok() ? *s : ConnectorSettings{};
}

constexpr std::string_view kAlertBoxA = "https://streamlabs.com/alert-box/v3/AAAAtokenA1";
constexpr std::string_view kAlertBoxB = "https://streamlabs.com/alert-box/v3/BBBBtokenB2";

TEST(ConnectorSettingsRead, EmptyObjectIsTheDefaultDocument) {
    EXPECT_EQ(read("{}"), default_connector_settings());
    EXPECT_EQ(read(" {} "), default_connector_settings());
    auto s = read(R"({"unknown":1,"youtubeProvider":"onecomme"})");
    EXPECT_EQ(s.youtube_provider, "onecomme");
    EXPECT_EQ(s.one_comme_local_url, "http://localhost:11180");
    EXPECT_FALSE(read(R"({"youtubeWebUrl":null})").youtube_web_url.has_value());
}

TEST(ConnectorSettingsRead, RefusesWhatIsNoDocument) {
    for (std::string_view bad : {R"({"youtubeStreamUrl":null})", R"({"gankOverlayUrl":1})",
                                 R"({"youtubeProvider":"a","youtubeProvider":"b"})", R"(["youtube_web"])",
                                 R"({"youtubeWebAutoDetect":"yes"})", R"({} x)"}) {
        EXPECT_FALSE(parse_connector_settings(bad).ok()) << bad;
    }
}

TEST(ConnectorSettingsWrite, EveryKeyInItsOrderOptionalsAsNull) {
    const std::string text = to_json_text(default_connector_settings());
    EXPECT_EQ(text.rfind(R"({"youtubeProvider":"youtube_web","youtubeStreamUrl":"","youtubeWebUrl":null,)", 0), 0u);
    EXPECT_NE(text.find(R"("wescanBannerUrl":null})"), std::string::npos);
    EXPECT_EQ(read(text), default_connector_settings());
}

struct NormalizeCase {
    const char* name;
    const char* input;
    const char* key;
    const char* expected;  // the key's value after normalisation, as JSON
};
class Normalize : public ::testing::TestWithParam<NormalizeCase> {};
TEST_P(Normalize, Case) {
    const auto& c = GetParam();
    auto s = read(c.input);
    normalize_connector_settings(s);
    const auto j = Json::parse(to_json_text(s));
    EXPECT_EQ(j.at(c.key), Json::parse(c.expected)) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Rules, Normalize,
    ::testing::Values(
        NormalizeCase{"provider_case", R"({"youtubeProvider":"Streamlabs"})", "youtubeProvider", R"("youtube_web")"},
        NormalizeCase{"legacy_provider", R"({"youtubeProvider":"youtube","youtubeStreamUrl":"https://youtu.be/abcdefghijk"})",
                      "youtubeWebUrl", R"("https://www.youtube.com/watch?v=abcdefghijk")"},
        NormalizeCase{"legacy_without_video", R"({"youtubeProvider":"youtube","youtubeStreamUrl":"x"})", "youtubeWebUrl", R"("")"},
        NormalizeCase{"live_url_canonical", R"({"youtubeWebUrl":" https://www.youtube.com/live/abcdefghijk "})",
                      "youtubeWebUrl", R"("https://www.youtube.com/watch?v=abcdefghijk")"},
        NormalizeCase{"tipping_follows", R"({"streamlabsAlertBoxUrl":"  https://streamlabs.com/alert-box/v3/tok  ","streamlabsTippingEnabled":true})",
                      "streamlabsTippingAlertBoxUrl", R"("https://streamlabs.com/alert-box/v3/tok")"},
        NormalizeCase{"tipping_off", R"({"streamlabsAlertBoxUrl":"https://streamlabs.com/alert-box/v3/tok","streamlabsTippingEnabled":false})",
                      "streamlabsTippingEnabled", "false"},
        NormalizeCase{"tipping_by_provider", R"({"youtubeProvider":"streamlabs","streamlabsAlertBoxUrl":"https://streamlabs.com/alert-box/v3/tok"})",
                      "streamlabsTippingEnabled", "true"},
        NormalizeCase{"tipping_other_provider", R"({"youtubeProvider":"onecomme","streamlabsAlertBoxUrl":"https://streamlabs.com/alert-box/v3/tok"})",
                      "streamlabsTippingAlertBoxUrl", R"("")"},
        NormalizeCase{"onecomme_refused", R"({"oneCommeLocalUrl":"http://example.com:11180"})", "oneCommeLocalUrl",
                      R"("http://localhost:11180")"},
        NormalizeCase{"onecomme_port", R"({"oneCommeLocalUrl":"http://127.0.0.2/x?y"})", "oneCommeLocalUrl",
                      R"("http://127.0.0.2:11180")"},
        NormalizeCase{"zypage_music", R"({"zypageAllUrl":"https://zypage.com/donate-music/abc?x=1"})", "zypageAllUrl",
                      R"("https://zypage.com/donate-message/abc?")"},
        NormalizeCase{"zypage_donation", R"({"zypageAllUrl":"https://zypage.com/donate-music/abc?x=1"})",
                      "zypageDonationUrl", R"("https://zypage.com/donate-message/abc?onlyType=donate")"},
        NormalizeCase{"zypage_from_donation", R"({"zypageDonationUrl":"https://zypage.com/p"})", "zypageAllUrl",
                      R"("https://zypage.com/p?")"},
        NormalizeCase{"zypage_spin", R"({"zypageSpinUrl":"x"})", "zypageSpinUrl", R"("")"},
        NormalizeCase{"wescan_null", R"({})", "wescanBannerUrl", R"("")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectorSettingsCheck, FirstFailureWinsAndBlanksPass) {
    ConnectorSettings s;
    normalize_connector_settings(s);
    EXPECT_EQ(validate_settings_urls(s), std::nullopt);
    s.youtube_web_channel_url = "   ";
    EXPECT_EQ(validate_settings_urls(s), std::nullopt);
    s.wescan_banner_url = " ";
    EXPECT_EQ(validate_settings_urls(s).value_or("").rfind("Wescan: cần URL", 0), 0u);
    s.youtube_web_channel_url = "not a channel";
    s.gank_overlay_url = "nope";
    EXPECT_EQ(validate_settings_urls(s), "youtube_web_channel_invalid");
    s = {};
    normalize_connector_settings(s);
    s.streamlabs_alert_box_url = std::string(kAlertBoxA);
    s.wescan_banner_url = "https://wescan.vn/donation/banner/abcdefghijklmnop";
    s.gank_overlay_url = "https://stream.gank.gg/someone";
    EXPECT_EQ(validate_settings_urls(s), std::nullopt);
}

// The editor marks the box whose refusal the answer is: each field's bad
// address alone is refused with the sentence listed under its own key.
TEST(ConnectorSettingsCheck, EachFieldIsRefusedWithItsOwnSentence) {
    using Edit = void (*)(ConnectorSettings&);
    const std::pair<std::string_view, Edit> cases[] = {
        {"youtubeWebChannelUrl", [](ConnectorSettings& s) { s.youtube_web_channel_url = "nope"; }},
        {"youtubeWebUrl", [](ConnectorSettings& s) { s.youtube_web_url = "nope"; }},
        {"wescanBannerUrl", [](ConnectorSettings& s) { s.wescan_banner_url = "https://wescan.vn/x"; }},
        {"streamElementsWidgetUrl", [](ConnectorSettings& s) { s.stream_elements_widget_url = "https://x.test/"; }},
        {"streamlabsAlertBoxUrl", [](ConnectorSettings& s) { s.streamlabs_alert_box_url = "https://x.test/"; }},
        {"streamlabsTippingAlertBoxUrl",
         [](ConnectorSettings& s) { s.streamlabs_tipping_alert_box_url = "https://x.test/"; }},
        {"oneCommeLocalUrl", [](ConnectorSettings& s) { s.one_comme_local_url = "http://192.0.2.1:11180"; }},
        {"gankOverlayUrl", [](ConnectorSettings& s) { s.gank_overlay_url = "https://x.test/"; }},
        {"zypageAllUrl", [](ConnectorSettings& s) { s.zypage_all_url = "https://x.test/"; }},
    };
    ASSERT_EQ(std::size(cases), tables::kAddressRefusals.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [key, edit] = cases[i];
        ConnectorSettings s;
        normalize_connector_settings(s);
        edit(s);
        EXPECT_EQ(tables::kAddressRefusals[i].code, key);
        EXPECT_EQ(validate_settings_urls(s), std::string(tables::kAddressRefusals[i].sentence)) << key;
    }
    EXPECT_EQ(tables::address_refusal("gankOverlayUrl"), "Must be a stream.gank.gg URL or empty");
}

TEST(ConnectorSettingsMerge, EmptyBodyKeepsTheKeptKeys) {
    ConnectorSettings prev;
    prev.youtube_provider = "streamlabs";
    prev.youtube_web_url = "https://www.youtube.com/watch?v=abcdefghijk";
    prev.wescan_banner_url = "https://wescan.vn/donation/banner/abcdefghijklmnop";
    prev.streamlabs_alert_box_url = std::string(kAlertBoxA);
    prev.stream_elements_widget_url = "https://streamelements.com/host/r/w/t";
    prev.one_comme_log_directory = "/logs";
    prev.gank_overlay_url = "https://stream.gank.gg/someone";
    normalize_connector_settings(prev);
    auto merged = merge_connector_settings(prev, read("{}"), sent_keys(Json::object()));
    EXPECT_EQ(merged.youtube_web_url, prev.youtube_web_url);
    EXPECT_EQ(merged.wescan_banner_url, prev.wescan_banner_url);
    EXPECT_EQ(merged.streamlabs_alert_box_url, prev.streamlabs_alert_box_url);
    EXPECT_EQ(merged.streamlabs_tipping_alert_box_url, prev.streamlabs_tipping_alert_box_url);
    EXPECT_EQ(merged.stream_elements_widget_url, prev.stream_elements_widget_url);
    EXPECT_EQ(merged.one_comme_log_directory, "/logs");
    EXPECT_EQ(merged.youtube_provider, "youtube_web");
    EXPECT_EQ(merged.gank_overlay_url, "");

    const Json clear_banner = Json::parse(R"({"wescanBannerUrl":"","streamElementsWidgetUrl":""})");
    merged = merge_connector_settings(prev, read(clear_banner.dump()), sent_keys(clear_banner));
    EXPECT_EQ(merged.wescan_banner_url, std::optional<std::string>(""));
    EXPECT_EQ(merged.stream_elements_widget_url, prev.stream_elements_widget_url);
}

TEST(ConnectorSettingsMerge, TippingSwitchFollowsTheAlertBox) {
    ConnectorSettings prev;
    prev.youtube_provider = "onecomme";
    prev.streamlabs_alert_box_url = std::string(kAlertBoxA);
    normalize_connector_settings(prev);
    ASSERT_EQ(prev.streamlabs_tipping_enabled, false);
    const Json on = Json::parse(R"({"youtubeProvider":"onecomme","streamlabsAlertBoxUrl":" ","streamlabsTippingEnabled":true})");
    auto merged = merge_connector_settings(prev, read(on.dump()), sent_keys(on));
    EXPECT_EQ(merged.streamlabs_alert_box_url, kAlertBoxA);
    EXPECT_EQ(merged.streamlabs_tipping_alert_box_url, std::optional<std::string>(std::string(kAlertBoxA)));
    const Json off = Json::parse(R"({"streamlabsTippingEnabled":false})");
    merged = merge_connector_settings(merged, read(off.dump()), sent_keys(off));
    EXPECT_EQ(merged.streamlabs_tipping_alert_box_url, std::optional<std::string>(""));
    const Json clear = Json::parse(R"({"streamlabsAlertBoxUrl":" ","streamlabsTippingAlertBoxUrl":""})");
    merged = merge_connector_settings(prev, read(clear.dump()), sent_keys(clear));
    EXPECT_EQ(merged.streamlabs_alert_box_url, "");
}

TEST(ConnectorSettingsView, SecretsAreMaskedAndTheMaskKeepsThem) {
    ConnectorSettings s;
    s.streamlabs_alert_box_url = std::string(kAlertBoxA);
    s.zypage_all_url = "https://zypage.com/p";
    normalize_connector_settings(s);
    const Json view = connector_settings_view(s, Json::object());
    EXPECT_EQ(view["settings"]["streamlabsAlertBoxUrl"], kMaskedValue);
    EXPECT_EQ(view["settings"]["streamElementsWidgetUrl"], "");
    EXPECT_EQ(view["activeZyPageUrl"], "donation");
    EXPECT_EQ(view["streamlabsAlertBoxUrlConfigured"], true);
    EXPECT_EQ(view["storageSecurity"], "encrypted");
    EXPECT_EQ(view.dump().find("AAAAtokenA1"), std::string::npos);

    auto echoed = read(view["settings"].dump());
    restore_masked_values(echoed, s);
    EXPECT_EQ(merge_connector_settings(s, echoed, sent_keys(view["settings"])).streamlabs_alert_box_url, kAlertBoxA);
}

TEST(ConnectorSettingsView, EveryMaskedAddressAndTheCredentialInsideItAreKnown) {
    ConnectorSettings s;
    s.streamlabs_alert_box_url = std::string(kAlertBoxA);
    s.streamlabs_tipping_alert_box_url = std::string(kAlertBoxB);
    s.stream_elements_widget_url = "https://streamelements.com/host/roomid0001/widgetid02/setoken003";
    s.wescan_banner_url = "https://stream.wescan.vn/donation/banner/banner0123456789ab";
    s.gank_overlay_url = std::string(kMaskedValue);  // the dashboard's mask is no credential
    const std::vector<std::string> want = {std::string(kAlertBoxA),
                                           std::string(kAlertBoxB),
                                           s.stream_elements_widget_url,
                                           *s.wescan_banner_url,
                                           "AAAAtokenA1",
                                           "roomid0001/widgetid02/setoken003",
                                           "BBBBtokenB2",
                                           "banner0123456789ab",
                                           "roomid0001",
                                           "widgetid02",
                                           "setoken003"};
    auto got = credential_values(s);
    std::sort(got.begin(), got.end());
    auto sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted);
    EXPECT_TRUE(credential_values(default_connector_settings()).empty());
}

TEST(SourceSelection, StreamlabsSocketsShareOneWidgetToken) {
    ConnectorSettings s;
    s.youtube_provider = "streamlabs";
    s.streamlabs_alert_box_url = std::string(kAlertBoxA);
    s.streamlabs_tipping_alert_box_url = std::string(kAlertBoxA);
    auto one = streamlabs_socket_sources(normalize_connector_settings(s));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (SocketLaunch{std::string(kAlertBoxA), "streamlabs", true, true}));
    s.streamlabs_tipping_alert_box_url = std::string(kAlertBoxB);
    EXPECT_EQ(streamlabs_socket_sources(normalize_connector_settings(s)).size(), 2u);
    s.youtube_provider = "onecomme";
    auto tipping = streamlabs_socket_sources(normalize_connector_settings(s));
    ASSERT_EQ(tipping.size(), 1u);
    EXPECT_EQ(tipping[0].source, "streamlabs_tipping");
}

TEST(SourceSelection, OnlyChangedSourcesRestart) {
    ConnectorSettings p;
    normalize_connector_settings(p);
    p.gank_overlay_url = "https://stream.gank.gg/a";
    p.wescan_banner_url = "https://wescan.vn/donation/banner/abcdefghijklmnop";
    ConnectorSettings n = p;
    n.gank_overlay_url = "https://stream.gank.gg/b";
    EXPECT_TRUE(task_still_wanted("wescan", p, n));
    EXPECT_FALSE(task_still_wanted("gank", p, n));
    n = p;
    n.youtube_web_auto_detect = true;
    EXPECT_TRUE(task_still_wanted("youtube_web", p, n));
    n.youtube_provider = "onecomme";
    EXPECT_FALSE(task_still_wanted("youtube_web", p, n));
    EXPECT_FALSE(task_still_wanted("onecomme", p, n));
    EXPECT_FALSE(task_still_wanted("anything", p, p));
}

TEST(SourceSelection, VideoMatchAndPlatformNames) {
    ConnectorSettings s;
    normalize_connector_settings(s);
    EXPECT_TRUE(youtube_web_video_matches(s, std::nullopt));
    EXPECT_FALSE(youtube_web_video_matches(s, std::string("abcdefghijk")));
    s.youtube_web_url = "https://www.youtube.com/watch?v=abcdefghijk";
    EXPECT_TRUE(youtube_web_video_matches(s, std::string("abcdefghijk")));
    EXPECT_FALSE(youtube_web_video_matches(s, std::string("bbcdefghijk")));
    EXPECT_TRUE(has_youtube_web_target(s));
    EXPECT_EQ(canonical_source_name("onecomme"), "youtube");
    EXPECT_EQ(canonical_source_name("streamlabs_tipping"), std::nullopt);
    EXPECT_EQ(canonical_source_name("Youtube"), std::nullopt);
}

}  // namespace
}  // namespace korvanel::runtime::connectors
