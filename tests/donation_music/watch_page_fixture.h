// Watch pages for the music credits tests: a minimal page in the video
// site's shape with the two script assignments.
#pragma once

#include <string>

#include "core/json.h"

namespace korvanel::donation_music::testing_pages {

inline Json player(const std::string& id, const std::string& status = "OK") {
    return Json{{"videoDetails", {{"videoId", id}}}, {"playabilityStatus", {{"status", status}}}};
}

inline Json data(const std::string& id, Json rows) {
    Json secondary = {{"videoSecondaryInfoRenderer",
                       {{"metadataRowContainer", {{"metadataRowContainerRenderer", {{"rows", std::move(rows)}}}}}}}};
    return Json{{"currentVideoEndpoint", {{"watchEndpoint", {{"videoId", id}}}}},
                {"contents",
                 {{"twoColumnWatchNextResults",
                   {{"results", {{"results", {{"contents", Json::array({Json{{"videoPrimaryInfoRenderer", Json::object()}}, secondary})}}}}}}}}}};
}

inline Json song_row() {
    return Json{{"metadataRowRenderer",
                 {{"title", {{"simpleText", "Song"}}}, {"contents", Json::array({Json{{"runs", Json::array({Json{{"text", "Hello"}}})}}})}}}};
}

inline std::string page(const Json& data_object, const Json& player_object, const std::string& extra = "") {
    return "<!doctype html><html><head><!-- <script>var ytInitialData = 1;</script> --></head><body>"
           "<script nonce=\"a>b\">var ytInitialPlayerResponse = " + write_sorted(player_object) + ";</script>" + extra +
           "<script>window[\"ytInitialData\"] = " + write_sorted(data_object) + ";</script></body></html>";
}

}  // namespace korvanel::donation_music::testing_pages
