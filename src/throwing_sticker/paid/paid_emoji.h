// Paid emoji throws: a paid message without a command throws its emojis
// instead of a sticker. Where the event carries its emoji images (the YouTube
// web reader, OneComme) they fly at once; a YouTube Data API super chat waits
// up to eight seconds for the live-chat feed to bring the same message with its
// images, matched by author channel and message millisecond. Runs under the
// feature lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/record.h"
#include "throwing_sticker/state.h"

namespace korvanel::runtime {
struct MoneyEvent;
}

namespace korvanel::throwing_sticker::paid_emoji {

inline constexpr std::uint8_t kPaidEmojiKind = 2;
inline constexpr std::size_t kPendingLimit = 32;
inline constexpr std::size_t kPendingImageLimit = 1024;
inline constexpr std::size_t kResolvedLimit = 4096;

// The paid decision's hand-over of a paid message without a command.
void extract_paid_emojis(ThrowingStickerState& state, StateData& data, const runtime::MoneyEvent& event);
// Pairs the waiting paid events with buffered details, gives up on those
// that waited over seven whole seconds.
void resolve_emoji_details(ThrowingStickerState& state, StateData& data);
// The feed's tick: prunes and resolves under the lock.
void resolve_pending(ThrowingStickerState& state);
// One emoji throw of these images (the first only with firstOnly); nothing
// for none.
void enqueue_emoji_throw(ThrowingStickerState& state, StateData& data, std::vector<std::string> urls);

}  // namespace korvanel::throwing_sticker::paid_emoji
