// The template part of message.h.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace korvanel::runtime::connectors {

template <class Body>
asio::awaitable<void> run_with_relay(Body body, ConnectorSender runtime_sender, std::uint64_t generation,
                                     std::size_t capacity) {
    using namespace asio::experimental::awaitable_operators;
    auto [local_tx, local_rx] = async::make_channel<ConnectorMessage>(capacity);
    // The body gets the only local sender: when it ends the local channel
    // closes and the relay drains what is left, then ends too.
    auto body_unit = [](Body b, ConnectorSender tx) -> asio::awaitable<void> { co_await b(std::move(tx)); };
    auto body_run = body_unit(std::move(body), std::move(local_tx));
    auto relay_run = relay_task_messages(std::move(local_rx), std::move(runtime_sender), generation);
    co_await (std::move(body_run) && std::move(relay_run));
}

}  // namespace korvanel::runtime::connectors
