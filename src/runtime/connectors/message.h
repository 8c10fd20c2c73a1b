// The one message from connector tasks to the runtime's connector message
// loop, and the channel it travels on. A task holds a sender (the runtime
// channel, or its task-local channel when a relay stamps its traffic); the
// loop holds the receiver and handles one message at a time in arrival order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "chat/record.h"
#include "core/async/channel.h"
#include "core/json.h"
#include "core/time.h"
#include "engine_records/money_event.h"

namespace korvanel::runtime::connectors {

namespace asio = boost::asio;

inline constexpr std::size_t kConnectorChannelCapacity = 2048;

// A chat message of a chat provider and the emoji images that came with it
// (the record of the chat readers, which the chat consumers read).
using ChatIngressTiming = chat::ChatIngressTiming;
using ProviderChatMessage = chat::ProviderChatMessage;
using EmojiImage = chat::EmojiImage;

struct ConnectorMessage;

namespace message {

struct Status {
    std::string source;
    std::string status;  // "connecting", "reconnecting", "live", "error", "waiting", "stopped"
    std::optional<std::string> transport;
    std::optional<std::string> error;
    std::optional<std::uint16_t> http_status;
    std::uint32_t attempt = 0;
    bool event = false;  // follows a delivered event
};
struct RawFrame {
    std::string source;
    std::string transport;
    std::optional<std::string> event_type;
    std::optional<std::string> external_id;
    Json payload;
    bool normalized = false;
};
struct Event {
    std::unique_ptr<MoneyEvent> event;
};
// ZyPage music metadata, joined to a recent donation by the engine.
struct EnrichmentEvent {
    std::unique_ptr<MoneyEvent> event;
};
// "gift_received" (a received gifted membership) or "youtube_jewel": alert only, never the ledger.
struct AlertOnlyEvent {
    std::string kind;
    std::unique_ptr<MoneyEvent> event;
};
struct Cursor {
    std::string source;
    std::string cursor;
};
struct ChatMessage {
    std::string source;
    ProviderChatMessage message;
    // Images read with the message (OneComme's HTML, the web reader's runs,
    // standard emojis of an API text); none when the provider sends them later.
    std::optional<std::vector<EmojiImage>> images;
};
struct YouTubeChatMessage {
    ProviderChatMessage message;
};
struct ChatProviderState {
    std::string source;
    std::string state;  // "connecting", "live", "error", "waiting"
    std::string detail;
};
struct ChatEmojiContext {
    std::string source;
    std::string video_id;
    std::string channel_id;
};
// Traffic of a relayed chat-provider task, stamped with the chat generation
// it was started at; the loop drops it once the generation is outdated.
struct Tagged {
    std::shared_ptr<ConnectorMessage> inner;
    std::uint64_t generation = 0;
};

}  // namespace message

struct ConnectorMessage {
    using Kind = std::variant<message::Status, message::RawFrame, message::Event, message::EnrichmentEvent,
                              message::AlertOnlyEvent, message::Cursor, message::ChatMessage,
                              message::YouTubeChatMessage, message::ChatProviderState, message::ChatEmojiContext,
                              message::Tagged>;
    Kind kind;

    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, ConnectorMessage>)
    ConnectorMessage(T value) : kind(std::move(value)) {}  // NOLINT(implicit): every kind is a message
    template <class T>
    bool is() const { return std::holds_alternative<T>(kind); }
    template <class T>
    T& as() { return std::get<T>(kind); }
    template <class T>
    const T& as() const { return std::get<T>(kind); }
};

// Whether the relay stamps this kind with its generation (chat traffic,
// statuses and alert-only events) or passes it on as it is.
bool relay_stamps(const ConnectorMessage& message);

using ConnectorSender = async::Sender<ConnectorMessage>;
using ConnectorReceiver = async::Receiver<ConnectorMessage>;

// Forwards every message of a task-local channel to the runtime channel,
// stamping chat traffic with `generation`; ends when either end closes.
asio::awaitable<void> relay_task_messages(ConnectorReceiver local, ConnectorSender runtime_sender,
                                          std::uint64_t generation);

// The spawned unit of a relayed chat-provider task: creates the task-local
// channel of `capacity`, runs `body(local_sender)` beside the relay, and ends
// when both have ended.
template <class Body>
asio::awaitable<void> run_with_relay(Body body, ConnectorSender runtime_sender, std::uint64_t generation,
                                     std::size_t capacity);

}  // namespace korvanel::runtime::connectors

#include "runtime/connectors/message_impl.h"
