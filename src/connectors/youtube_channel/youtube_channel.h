// YouTube channel addresses and the search for a channel's live video inside
// the owned browser: a hidden page on the YouTube home page runs the channel
// discovery script, which reads the channel's own pages and answers "live"
// with the video, "waiting", or "unavailable" when it cannot be sure.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/json.h"
#include "runtime/connectors/addresses.h"
#include "youtube_browser/browser.h"

namespace korvanel::connectors::youtube_channel {

namespace asio = boost::asio;
using runtime::connectors::addresses::decode_channel_segment;
using runtime::connectors::addresses::parse_channel_url;

// The hidden page of one discovery; dropping it closes the page in the
// background, however the discovery ended.
class DiscoveryTarget {
public:
    DiscoveryTarget(std::string target_id, std::shared_ptr<youtube_browser::OwnedBrowser> browser,
                    asio::any_io_executor executor);
    ~DiscoveryTarget();
    DiscoveryTarget(const DiscoveryTarget&) = delete;
    DiscoveryTarget& operator=(const DiscoveryTarget&) = delete;
    const std::string& target_id() const { return target_id_; }
    const std::string& session_id() const { return session_id_; }
    const std::shared_ptr<youtube_browser::OwnedBrowser>& browser() const { return browser_; }
    void set_session(std::string id) { session_id_ = std::move(id); }

private:
    std::string target_id_;
    std::string session_id_;
    std::shared_ptr<youtube_browser::OwnedBrowser> browser_;
    asio::any_io_executor executor_;
};

// A hidden page on the YouTube home page (waits up to 20 x 250 ms for it).
// Error "youtube_web_discovery_unavailable".
asio::awaitable<Result<std::unique_ptr<DiscoveryTarget>>> open_discovery_target(
    std::shared_ptr<youtube_browser::OwnedBrowser> browser);
// The script's answer on an open page: an object with a text `state`, at
// most 4095 bytes as compact JSON. Errors "youtube_web_channel_invalid",
// "youtube_web_discovery_unavailable".
asio::awaitable<Result<Json>> run_channel_discovery(DiscoveryTarget& target, std::string channel_url,
                                                    std::optional<std::string> current_video);

// The channel id a "/channel/<id>" address names, for checking the answer.
std::optional<std::string> channel_id_of_address(std::string_view canonical);

}  // namespace korvanel::connectors::youtube_channel
