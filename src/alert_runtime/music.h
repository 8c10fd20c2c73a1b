// The alert presenter's side of donation music: alert texts are rendered
// with a "!music" request taken out of the message, so that an alert never
// reads or shows the link.
#pragma once

#include <string>
#include <string_view>

#include "alerts/queue_item.h"

namespace korvanel::runtime::alerts {

// The template rendered with a copy of the item whose message lost the
// request's words; the item as it is when the message is no command.
std::string render_without_music_request(std::string_view template_text,
                                         const ::korvanel::alerts::AlertQueueItem& item);

}  // namespace korvanel::runtime::alerts
