// A scripted stand-in connector task for tests of the supervision and the
// message loop: it plays a fixed list of steps through the task kit, then
// waits until it is aborted or its channel closes. A "fetch" step reaches a
// platform host through the connector HTTP client, so with the test seam it
// talks TLS to a loopback stand-in exactly as a real client would.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connectors/tasks/kit.h"

namespace korvanel::connectors::tasks::scripted {

struct SendStatus {
    std::string status;
    std::string transport;
    std::optional<std::string> error;
};
struct EmitFrame {
    std::string transport;
    std::optional<std::string> event_type;
    std::optional<std::string> external_id;
    Json payload;
    std::optional<runtime::MoneyEvent> event;
};
struct Wait {
    std::chrono::milliseconds delay;
};
// GET an https URL; the answer's status and body become a raw frame
// {"status": n, "body": "..."} (or {"error": code}) of event type "fetch".
struct Fetch {
    std::string url;
    std::size_t body_limit = 65'536;
};
using Step = std::variant<SendStatus, EmitFrame, Wait, Fetch>;

// A task body that plays `steps` under the launch's source name.
runtime::connectors::TaskFactory factory(std::vector<Step> steps);

}  // namespace korvanel::connectors::tasks::scripted
