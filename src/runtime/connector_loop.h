// The connector message loop: the one consumer of the connector channel. It
// stores raw frames, cursors and source statuses, publishes
// "connector.updated", hands money events to the engine one at a time, and
// passes chat traffic, alert-only events and ZyPage music on to their
// features. Messages are handled strictly one at a time in arrival order, so
// money events are recorded in the order the connectors sent them.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async/task.h"
#include "runtime/connectors/message.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::runtime {

class AppRuntime;

// Starts the loop on `io` and gives its handle (the start-up drops it: the
// loop lives as long as the process). The loop keeps only a weak reference to
// the runtime and ends when every sender is gone or the runtime is.
async::TaskHandle spawn_connector_message_loop(const std::shared_ptr<AppRuntime>& runtime,
                                               connectors::ConnectorReceiver receiver, async::IoRuntime& io);

boost::asio::awaitable<void> run_connector_message_loop(std::weak_ptr<AppRuntime> runtime,
                                                        connectors::ConnectorReceiver receiver,
                                                        async::IoRuntime& io);

// A OneComme status other than "stopped", not from the OneComme overlay
// transport, within this long after a bridge delivery is not stored: the
// bridge is the live path then.
inline constexpr std::int64_t onecomme_bridge_quiet_ms = 12000;

}  // namespace korvanel::runtime
