// The alert kinds the events of each source take. An alert is drawn from the
// profile of its event's platform and the variant named by its kind there; a
// kind the profile lacks shows nothing, so the dashboard offers these kinds
// and names a source whose kind is missing. Kept beside the mappings that
// decide them: a mapping that starts sending another type adds its row here,
// and every mapping's tests ask for the row of each event they map.
#include "connectors/connectors.h"

namespace korvanel::connectors {

namespace {

constexpr SourceAlertKind kKinds[] = {
    {"youtube", "youtube", "super_chat"},
    {"youtube", "youtube", "super_sticker"},
    {"youtube", "youtube", "membership"},
    {"youtube", "youtube", "gift_membership"},
    // The web chat's jewel gifts are shown as super stickers.
    {"youtube_web", "youtube", "super_chat"},
    {"youtube_web", "youtube", "super_sticker"},
    {"youtube_web", "youtube", "membership"},
    {"youtube_web", "youtube", "gift_membership"},
    {"youtube_web", "youtube", "membership_milestone"},
    {"youtube_web", "youtube", "gift_received"},
    // StreamElements tips keep the source "streamelements", whose platform is YouTube.
    {"streamelements", "youtube", "donation"},
    {"streamelements", "youtube", "super_chat"},
    {"streamelements", "youtube", "super_sticker"},
    {"streamelements", "youtube", "membership"},
    {"streamelements", "youtube", "gift_membership"},
    {"streamelements", "youtube", "gift_received"},
    {"onecomme", "youtube", "super_chat"},
    {"onecomme", "youtube", "super_sticker"},
    {"onecomme", "youtube", "membership"},
    {"onecomme", "youtube", "gift_membership"},
    {"onecomme", "youtube", "gift_received"},
    // Both alert-box sockets carry Streamlabs tips and the YouTube events Streamlabs relays.
    {"streamlabs", "streamlabs", "donation"},
    {"streamlabs", "youtube", "super_chat"},
    {"streamlabs", "youtube", "super_sticker"},
    {"streamlabs", "youtube", "membership"},
    {"streamlabs", "youtube", "gift_membership"},
    {"streamlabs", "youtube", "gift_received"},
    {"streamlabs_tipping", "streamlabs", "donation"},
    {"streamlabs_tipping", "youtube", "super_chat"},
    {"streamlabs_tipping", "youtube", "super_sticker"},
    {"streamlabs_tipping", "youtube", "membership"},
    {"streamlabs_tipping", "youtube", "gift_membership"},
    {"streamlabs_tipping", "youtube", "gift_received"},
    {"gank", "gank", "donation"},
    {"gank", "gank", "membership"},
    {"zypage", "zypage", "donation"},
    {"zypage", "zypage", "donate_music"},
    {"wescan", "wescan", "donation"},
};

}  // namespace

std::span<const SourceAlertKind> source_alert_kinds() { return kKinds; }

}  // namespace korvanel::connectors
