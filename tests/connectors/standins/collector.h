// The runtime's side of the connector channel in the connector tests: every
// message a task sends is kept as a plain summary, and the test thread waits
// for what it expects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "runtime/connectors/message.h"

namespace korvanel::connectors::standins {

struct Seen {
    std::string kind;  // "status", "raw", "event", "enrichment", "cursor", "other"
    std::string source;
    std::string status;
    std::optional<std::string> transport;
    std::optional<std::string> error;
    std::uint32_t attempt = 0;
    bool event_flag = false;
    std::optional<std::string> event_type;
    std::optional<std::string> external_id;  // raw frame, event, enrichment or cursor
    bool normalized = false;
    Json payload;
    std::optional<runtime::MoneyEvent> money;
    std::chrono::steady_clock::time_point at;
};

class Collector {
public:
    explicit Collector(async::IoRuntime& io);
    ~Collector();

    const runtime::connectors::ConnectorSender& sender() const { return sender_; }
    // Drops the receiving end, as the runtime does at shutdown.
    void close();

    // Waits until `done` holds for the messages so far.
    bool wait_for(const std::function<bool(const std::vector<Seen>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::vector<Seen> messages();
    // Waits for at least `count` messages of `kind` (with `status` when given).
    bool wait_count(std::string_view kind, std::size_t count, std::optional<std::string> status = std::nullopt,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    static std::size_t count(const std::vector<Seen>& seen, std::string_view kind,
                             const std::optional<std::string>& status = std::nullopt);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    runtime::connectors::ConnectorSender sender_;
    async::TaskHandle drainer_;
};

}  // namespace korvanel::connectors::standins
