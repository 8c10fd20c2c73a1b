// The connector settings document's refusals: the sentence (or code) a save
// is refused with when an address field does not hold an address of its
// platform, under the field's key. The settings check answers with them, and
// the connector editor finds the refused box from the generated copy.
#pragma once

#include <array>
#include <string_view>

#include "core/document_table.h"
#include "runtime/connectors/addresses.h"

namespace korvanel::runtime::connectors::tables {

// In the order the check takes the fields: only the first refusal is given.
inline constexpr std::array<document::Refusal, 9> kAddressRefusals = {{
    {"youtubeWebChannelUrl", "youtube_web_channel_invalid"},
    {"youtubeWebUrl", "youtube_web_url_invalid"},
    {"wescanBannerUrl", "Wescan: cần URL https://wescan.vn/donation/banner/... đầy đủ hoặc để trống"},
    {"streamElementsWidgetUrl", "Must be a StreamElements streamelements.com/host/... URL or empty"},
    {"streamlabsAlertBoxUrl", "Must be a streamlabs.com/alert-box/v3/... URL or empty"},
    {"streamlabsTippingAlertBoxUrl", "Streamlabs Tipping: cần URL streamlabs.com/alert-box/v3/... đầy đủ hoặc để trống"},
    {"oneCommeLocalUrl", "Must be a loopback OneComme URL on this computer"},
    {"gankOverlayUrl", "Must be a stream.gank.gg URL or empty"},
    {"zypageAllUrl", "Must be a zypage.com donate URL or empty"},
}};

// The refusal of the field under `key`; a key the table does not name fails
// the build.
consteval std::string_view address_refusal(std::string_view key) {
    for (const auto& refusal : kAddressRefusals)
        if (refusal.code == key) return refusal.sentence;
    throw "no such field";
}

// A sentence names the host the platform's addresses are on.
consteval bool names(std::string_view key, std::string_view host) {
    return address_refusal(key).find(host) != std::string_view::npos;
}
static_assert(names("wescanBannerUrl", kWescanSiteHost));
static_assert(names("streamElementsWidgetUrl", kStreamElementsWidgetHost));
static_assert(names("streamlabsAlertBoxUrl", kStreamlabsHost));
static_assert(names("streamlabsTippingAlertBoxUrl", kStreamlabsHost));
static_assert(names("gankOverlayUrl", kGankStreamHost));
static_assert(names("zypageAllUrl", kZypageHost));

}  // namespace korvanel::runtime::connectors::tables
