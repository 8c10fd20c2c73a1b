#include "runtime/connectors/message.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace korvanel::runtime::connectors {

bool relay_stamps(const ConnectorMessage& m) {
    return m.is<message::ChatMessage>() || m.is<message::ChatProviderState>() || m.is<message::ChatEmojiContext>() ||
           m.is<message::YouTubeChatMessage>() || m.is<message::AlertOnlyEvent>() || m.is<message::Status>();
}

asio::awaitable<void> relay_task_messages(ConnectorReceiver local, ConnectorSender runtime_sender,
                                          std::uint64_t generation) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        std::variant<std::optional<ConnectorMessage>, std::monostate> next;
        try {
            next = co_await (local.receive() || runtime_sender.wait_closed());
        } catch (const asio::multiple_exceptions& e) {
            std::rethrow_exception(e.first_exception());  // an abort: end as cancelled
        }
        if (next.index() == 1) break;  // the loop is gone
        auto& received = std::get<0>(next);
        if (!received) break;  // the task body has ended and the local channel is drained
        ConnectorMessage m = std::move(*received);
        if (relay_stamps(m)) {
            m = ConnectorMessage(message::Tagged{std::make_shared<ConnectorMessage>(std::move(m)), generation});
        }
        const bool sent = co_await runtime_sender.send(std::move(m));
        if (!sent) break;
    }
    local.close();
}

}  // namespace korvanel::runtime::connectors
