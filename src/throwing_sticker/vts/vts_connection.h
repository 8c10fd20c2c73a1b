// The socket under a VTube Studio session: a reader on the runner's strand
// keeps every text message that arrives, so a wait for the next one can end
// at its time limit without losing a message or the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace korvanel::throwing_sticker::vts {

class Connection {
public:
    struct Inbox;
    // "vts_unreachable" when no connection is made within 3 seconds.
    static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(std::uint16_t port,
                                                                             std::size_t message_limit);
    explicit Connection(std::shared_ptr<Inbox> inbox);
    ~Connection();
    boost::asio::awaitable<Status> send(std::string text);
    // The next text message; none when nothing came within `limit`; an
    // error once the connection has ended.
    boost::asio::awaitable<Result<std::optional<std::string>>> next(std::chrono::milliseconds limit);

private:
    std::shared_ptr<Inbox> inbox_;
};

}  // namespace korvanel::throwing_sticker::vts
