// ZyPage as the connector meets it: the realtime database's event stream
// (a chunked text/event-stream body that stays open) and the web site's
// music-queue page and queue API, on one loopback TLS port. The stream takes
// scripted commands: send bytes, close, or go silent; the queue answers
// what the test sets.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "standins/tls_server.h"

namespace korvanel::connectors::standins {

class ZypageStandIn {
public:
    static const std::vector<std::string>& hosts();
    // `cert_names`: the names the certificate is issued for (the real hosts
    // unless a test wants a wrong-host certificate).
    explicit ZypageStandIn(testing::TestCa& ca, std::vector<std::string> cert_names = hosts());

    std::uint16_t port() const { return server_->port(); }
    std::string resolve_list() const { return server_->resolve_list(hosts()); }

    // One server-sent event: "event: <name>\ndata: <data>\n\n".
    static std::string sse(const std::string& name, const std::string& data);
    // A "put" of a record at the page's root.
    static std::string put(const Json& record);

    // The stream of the current (or next) connection.
    void send(std::string bytes);
    void close_stream();
    void stall_stream();

    // The queue page's text and the queue API's answer.
    void set_page(std::string html);
    void set_queue(int status, std::string body);

    std::atomic<int> streams{0}, pages{0}, queues{0};
    std::atomic<int> stream_status{200};

private:
    struct Command {
        enum Kind { bytes, close, stall } kind;
        std::string text;
    };
    void serve(Peer& peer);

    std::mutex mutex_;
    std::deque<Command> commands_;
    std::string page_ = "<script>window.__DATA__={\"shop_id\": \"12345\"}</script>";
    int queue_status_ = 200;
    std::string queue_body_ = R"({"data":{"donate":{"music":{"list":[]}},"info":{}}})";
    std::unique_ptr<TlsServer> server_;
};

}  // namespace korvanel::connectors::standins
