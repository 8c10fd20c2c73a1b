// The emote wall as one of the runtime's features: its engine comes up with
// the runtime from the stored document (a document that does not read or
// validate stops the start-up) and follows the chat provider's state words.
#pragma once

namespace korvanel::chat_effects {

// Registers the feature for the program's runtime build; call once at
// start-up, before runtime::build.
void register_feature();

}  // namespace korvanel::chat_effects
