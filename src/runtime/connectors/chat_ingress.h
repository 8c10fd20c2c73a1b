// Chat ingress diagnostics: for the running process, where the chat messages
// handed to the chat consumers came from and how long each stage took. Kept
// in memory only; the state document shows it under `chatIngress`.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "core/json.h"
#include "core/time.h"
#include "runtime/connectors/message.h"

namespace korvanel::runtime::chat_ingress_diagnostics {

inline constexpr std::size_t kRecentLimit = 32;

class ChatIngressDiagnostics {
public:
    explicit ChatIngressDiagnostics(time::UtcTime started_at = time::now_utc()) : started_at_(started_at) {}

    // The state document's object; built under the lock.
    Json to_json(std::uint64_t current_generation) const;

private:
    friend void record_chat_message(ChatIngressDiagnostics&, std::string_view, std::uint64_t,
                                    const connectors::ProviderChatMessage&, std::uint32_t);
    mutable std::mutex mutex_;
    time::UtcTime started_at_;
    std::deque<OrderedJson> recent_;
    std::uint64_t total_delivered_ = 0;
    std::uint64_t messages_with_images_ = 0;
    std::uint64_t structured_images_ = 0;
};

// The only writer: called by the connector message loop for every chat
// message it hands on. Never fails.
void record_chat_message(ChatIngressDiagnostics& diagnostics, std::string_view provider, std::uint64_t generation,
                         const connectors::ProviderChatMessage& message, std::uint32_t image_count);

}  // namespace korvanel::runtime::chat_ingress_diagnostics
