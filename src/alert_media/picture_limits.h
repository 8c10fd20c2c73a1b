// What a picture in the streamer's media libraries may be (alert and
// emote-wall uploads, and the media a configuration package carries): the
// upload's byte bound, and canvas limits well above a throw's, for the
// animated GIF and WebP alerts often are.
#pragma once

#include "alert_media/media.h"
#include "picture/picture.h"

namespace korvanel::alert_media {

inline constexpr picture::DecodeLimits kMediaLibraryLimits{kImageSizeLimit, 8192, 134'217'728, 1'073'741'824};

}  // namespace korvanel::alert_media
