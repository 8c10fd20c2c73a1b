/*
 * Answers a web page, a queue lookup and a long-lived event stream, chosen by host and path. Tests
 * set the page and queue answers or append stream commands under mutex_; connection threads take
 * that state out under the same lock and write to the client after releasing it. Commands are not
 * cleared when a stream opens, so bytes sent early wait for the next one. Two streams open at once
 * would share the queue, and a command goes to whichever takes it first.
 */
#include "standins/zypage_standin.h"

namespace korvanel::connectors::standins {

const std::vector<std::string>& ZypageStandIn::hosts() {
    static const std::vector<std::string> h{"zypage.com", "zypage-default-rtdb.firebaseio.com"};
    return h;
}

ZypageStandIn::ZypageStandIn(testing::TestCa& ca, std::vector<std::string> cert_names)
    : server_(std::make_unique<TlsServer>(ca.issue(cert_names), [this](Peer& p) { serve(p); })) {}

std::string ZypageStandIn::sse(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

// The record is nested as an object, not as text, so the client parses the data line once.
std::string ZypageStandIn::put(const Json& record) {
    return sse("put", write_sorted(Json{{"path", "/"}, {"data", record}}));
}

void ZypageStandIn::send(std::string bytes) {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::bytes, std::move(bytes)});
}
void ZypageStandIn::close_stream() {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::close, {}});
}
void ZypageStandIn::stall_stream() {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::stall, {}});
}
void ZypageStandIn::set_page(std::string html) {
    std::lock_guard lock(mutex_);
    page_ = std::move(html);
}
void ZypageStandIn::set_queue(int status, std::string body) {
    std::lock_guard lock(mutex_);
    queue_status_ = status;
    queue_body_ = std::move(body);
}

void ZypageStandIn::serve(Peer& peer) {
    auto request = peer.read_request();
    if (!request) return;
    const std::string host = request->host();
    const std::string path = request->path();
    if (host == "zypage.com" && path.rfind("/donate-music/", 0) == 0) {
        ++pages;
        std::string page;
        {
            std::lock_guard lock(mutex_);
            page = page_;
        }
        peer.respond(200, page, "text/html");
        return;
    }
    // The full target is searched because path() drops the query. The comma must arrive escaped as
    // %2C, while the value after v= is free.
    if (host == "zypage.com" && path == "/api/get_data_by_id" &&
        request->target.find("table=shop&data=donate%2Cinfo&id=12345&v=") != std::string::npos) {
        ++queues;
        int status;
        std::string body;
        {
            std::lock_guard lock(mutex_);
            status = queue_status_;
            body = queue_body_;
        }
        peer.respond(status, body);
        return;
    }
    if (host == "zypage-default-rtdb.firebaseio.com" && path.rfind("/ZYPAGE/Page/Donate/", 0) == 0 &&
        request->headers["accept"] == "text/event-stream") {
        ++streams;
        // A refused stream is counted as well, and it leaves the queued commands for a later
        // connection.
        if (stream_status != 200) {
            peer.respond(stream_status, "{}");
            return;
        }
        // The head goes out before any command is looked at, so the client sees an open stream
        // even when nothing is queued.
        peer.start_chunked(200, "text/event-stream");
        while (!peer.ended()) {
            std::deque<Command> todo;
            {
                std::lock_guard lock(mutex_);
                todo.swap(commands_);
            }
            for (auto& c : todo) {
                // One send() becomes one chunk, so a test can split an event over two chunks or
                // put several events in one.
                if (c.kind == Command::bytes) peer.chunk(c.text);
                if (c.kind == Command::close) {
                    // Ends the body properly with the final chunk. Commands behind the close in
                    // this batch are lost; those queued later stay for the next stream.
                    peer.end_chunked();
                    return;
                }
                if (c.kind == Command::stall) {
                    peer.stall();
                    return;
                }
            }
            // Paces the loop and notices a client that left, which sets ended() and stops the
            // loop.
            peer.idle(std::chrono::milliseconds(20));
        }
        return;
    }
    peer.respond(404, "{}");
}

}  // namespace korvanel::connectors::standins
