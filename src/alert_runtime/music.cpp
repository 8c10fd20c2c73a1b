/*
 * Renders alert texts from a queue item, first taking the music request out of its message when
 * there is one.
 */
#include "alert_runtime/music.h"

#include "alert_rendering/rendering.h"
#include "donation_music/parsing.h"

namespace korvanel::runtime::alerts {

std::string render_without_music_request(std::string_view template_text,
                                         const ::korvanel::alerts::AlertQueueItem& item) {
    if (!donation_music::parsing::is_music_command(item.donation_message)) {
        return ::korvanel::alerts::rendering::render_template(template_text, item);
    }
    ::korvanel::alerts::AlertQueueItem copy = item;
    // The change is made on a copy; the caller's item keeps its full message, so later code can
    // still recognise the command.
    copy.donation_message = donation_music::parsing::message_without_music_request(item.donation_message);
    return ::korvanel::alerts::rendering::render_template(template_text, copy);
}

}  // namespace korvanel::runtime::alerts
