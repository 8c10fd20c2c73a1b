// The raw frame, money event and "live" status of one received frame, sent
// in that order on one channel, built in the caller's own frame. Used by the
// OneComme and Gank tasks in place of tasks::emit_money_event, whose event
// comes out of its by-value parameter with its texts already freed when
// compiled by g++ 12; drop this once the kit's form is mended.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "runtime/connectors/message.h"

namespace korvanel::connectors::tasks {

inline boost::asio::awaitable<void> emit_frame_and_event(const runtime::connectors::ConnectorSender& sender,
                                                         const std::string& source, const std::string& transport,
                                                         std::optional<std::string>& event_type,
                                                         std::optional<std::string>& external_id, Json& payload,
                                                         std::unique_ptr<runtime::MoneyEvent>& event) {
    namespace msg = runtime::connectors::message;
    using runtime::connectors::ConnectorMessage;
    ConnectorMessage frame(msg::RawFrame{source, transport, std::move(event_type), std::move(external_id),
                                         std::move(payload), event != nullptr});
    auto sending_frame = sender.send(std::move(frame));
    (void)co_await std::move(sending_frame);
    if (!event) co_return;
    ConnectorMessage money(msg::Event{std::move(event)});
    auto sending_event = sender.send(std::move(money));
    (void)co_await std::move(sending_event);
    msg::Status live;
    live.source = source;
    live.status = "live";
    live.transport = transport;
    live.event = true;
    ConnectorMessage status(std::move(live));
    auto sending_status = sender.send(std::move(status));
    (void)co_await std::move(sending_status);
}

}  // namespace korvanel::connectors::tasks
