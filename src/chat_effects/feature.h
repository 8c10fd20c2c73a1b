// The emote wall as one of the runtime's features: its engine comes up with
// the runtime from the stored document (a document that does not read or
// validate stops the start-up) and follows the chat provider's state words.
#pragma once

#include <memory>

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::chat_effects {

class EmoteWallState;

// Registers the feature for the program's runtime build; call once at
// start-up, before runtime::build.
void register_feature();

// The emote wall's engine kept by this runtime's feature: none without the
// feature, or before its start.
std::shared_ptr<EmoteWallState> emote_wall_of(const runtime::AppRuntime& rt);

}  // namespace korvanel::chat_effects
