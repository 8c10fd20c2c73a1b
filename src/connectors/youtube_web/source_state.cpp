#include "connectors/youtube_web/source_state.h"

#include "connectors/tasks/kit.h"
#include "connectors/youtube_web/dispatch.h"

namespace korvanel::connectors::tasks::youtube_web {

namespace asio = boost::asio;
namespace msg = runtime::connectors::message;
using runtime::connectors::ConnectorMessage;

asio::awaitable<Reported> publish_source_state(ReporterState& reporter, runtime::connectors::ConnectorSender sender,
                                               std::string status, std::optional<std::string> code, bool force) {
    std::pair<std::string, std::optional<std::string>> chat_state{status, code};
    if (reporter.last_chat_state != chat_state) {
        reporter.last_chat_state = chat_state;
        ConnectorMessage m(msg::ChatProviderState{std::string(kSource), status, code.value_or("")});
        const bool sent = co_await sender.send(std::move(m));
        if (!sent) co_return Reported::stopped;
    }
    std::optional<std::string> last_error = code;
    if (!last_error && status == "live" && reporter.unrecognised_item_seen) last_error = "youtube_web_event_unrecognized";
    std::pair<std::string, std::optional<std::string>> reported{status, last_error};
    if (reporter.last_status == reported && !force) co_return Reported::continues;
    reporter.last_status = reported;
    const std::string transport = reporter.transport.value_or("youtube-web-chat");
    auto status_sent = send_status(sender, kSource, status, transport, last_error, std::nullopt, 0, force);
    co_await std::move(status_sent);
    co_return sender.is_closed() ? Reported::stopped : Reported::continues;
}

}  // namespace korvanel::connectors::tasks::youtube_web
