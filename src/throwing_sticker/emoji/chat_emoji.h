// Chat emoji throws: a viewer's message with emojis throws their images. The
// images do not always come with the message (OneComme sends both; YouTube
// Data API chat gets them later from the live-chat feed), so messages wait
// here to be paired with their images by author and message millisecond.
// The emoji state lives in the feature state's chat input memory; every
// function that takes `StateData&` runs with the state's lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "throwing_sticker/state.h"

namespace korvanel::throwing_sticker::emoji {

inline constexpr std::size_t kPendingChatLimit = 512;
inline constexpr std::size_t kDetailsLimit = 128;
inline constexpr std::size_t kDetailsImageLimit = 1024;
inline constexpr std::size_t kSeenLimit = 4096;
inline constexpr std::size_t kCatalogueLimit = 256;
inline constexpr std::size_t kMessageImageLimit = 200;

// Whole milliseconds since 1970, rounded down: two times are the same
// message time when these agree.
std::int64_t message_millis(time::PreciseTime t);

// Whether a message sent at `t` may throw emojis now: the feature on and
// ready, chat available, an emoji trigger on, no calibration, not stopping,
// and `t` after the last chat change and the ready instant, at most 5 s ahead
// of now and at most 20 s behind.
bool is_accepting(const ThrowingStickerState& state, const StateData& data, time::PreciseTime t);
// A chat message of this author at this millisecond was already taken.
bool was_seen(const StateData& data, std::string_view author_id, time::PreciseTime t);
// Forgets messages over 20 s old, resolved paid keys over 64 s and seen keys
// over 29 s.
void prune_recent(const ThrowingStickerState& state, StateData& data);

// Pairs the waiting chat messages with buffered images and queues the throws.
void handle_chat_emojis(ThrowingStickerState& state, StateData& data);
// The feed reads the chat sooner for the next two seconds.
void arm_two_second_deadline(ThrowingStickerState& state, StateData& data);
// Learns a channel emoji while the catalogue holds fewer than 256.
void learn_channel_emoji(StateData& data, const korvanel::chat::EmojiImage& image);

// What the live-chat feed reads now.
struct FeedTarget {
    std::string video_id;
    std::string channel_id;
    std::uint64_t epoch = 0;
    friend bool operator==(const FeedTarget&, const FeedTarget&) = default;
};
std::optional<FeedTarget> feed_target(const ThrowingStickerState& state, const StateData& data);
std::optional<FeedTarget> feed_target(ThrowingStickerState& state);

// Messages the feed read, with their images (`paid` for paid messages).
// A delivery for another target or an old epoch is ignored.
void deliver_feed_messages(ThrowingStickerState& state, const FeedTarget& target, std::vector<EmojiDetails> messages,
                           bool bootstrap);

// The live video and channel the feed reads. A pair that is not a video id
// and a "UC" channel id clears the target; any change resets the emoji state
// and the catalogue and makes earlier chat void.
void set_youtube_emoji_channel(ThrowingStickerState& state, std::string_view video_id, std::string_view channel_id);

}  // namespace korvanel::throwing_sticker::emoji
