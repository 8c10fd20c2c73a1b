// The receiving side of the realtime channel, for the socket sessions.
//
//   auto rx = runtime::subscribe(runtime->realtime);
//   auto item = co_await rx.recv();   // RealtimeEnvelope, async::Lagged or async::Closed
#pragma once

#include "core/async/broadcast.h"
#include "core/json.h"
#include "runtime/realtime.h"

namespace korvanel::runtime {

struct RealtimeChannel {
    explicit RealtimeChannel(std::size_t capacity) : broadcast(capacity) {}
    async::Broadcast<RealtimeEnvelope> broadcast;
};

using RealtimeReceiver = async::Broadcast<RealtimeEnvelope>::Receiver;

// A receiver that sees the envelopes sent from now on.
RealtimeReceiver subscribe(const RealtimeSender& sender);

}  // namespace korvanel::runtime
