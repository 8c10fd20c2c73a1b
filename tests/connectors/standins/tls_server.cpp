/*
 * Runs a small TLS server on loopback that speaks just enough HTTP/1.1 and WebSocket for a test to
 * script the remote side. An accept thread starts one worker per connection; the worker does the
 * TLS handshake and hands a Peer to the test's handler, and the connection ends when the handler
 * returns. Reads in Peer go through fill(), which adds decrypted bytes to in_, and the parsers cut
 * what they need from its front. stopping_ ends waiting reads and the accept loop, while mutex_
 * guards the lists of sockets and workers.
 */
#include "standins/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "core/ids.h"

namespace korvanel::connectors::standins {

namespace {

SSL* as_ssl(void* p) { return static_cast<SSL*>(p); }

std::string lower(std::string s) {
    // tolower is undefined for negative values, so each byte goes through unsigned char first.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

const char* reason(int status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 302: return "Found";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

// "Example.com:8443" gives "example.com". Without a port, find returns npos and the whole value is
// kept.
std::string Request::host() const {
    auto it = headers.find("host");
    if (it == headers.end()) return {};
    return lower(it->second.substr(0, it->second.find(':')));
}

std::string Request::path() const { return target.substr(0, target.find('?')); }

// False means that the time is up or the connection is over; only the second sets ended_, so after
// a timeout the peer can still be used. True can come without new bytes, which is why callers
// loop.
bool Peer::fill(std::chrono::milliseconds limit) {
    if (ended_) return false;
    // Bytes that OpenSSL has already decrypted no longer show on the socket, and poll would wait
    // for data that is in hand.
    if (SSL_pending(as_ssl(ssl_)) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (stopping_) {
                ended_ = true;
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // Waits in slices of at most 50 ms so that a stopping server is noticed soon, even
            // under a long limit.
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
            if (r > 0) break;
            if (r < 0) {
                ended_ = true;
                return false;
            }
        }
    }
    char buf[16384];
    const int n = SSL_read(as_ssl(ssl_), buf, sizeof buf);
    if (n <= 0) {
        const int err = SSL_get_error(as_ssl(ssl_), n);
        if (err == SSL_ERROR_WANT_READ) return true;
        ended_ = true;
        return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// All or nothing: on a timeout the bytes that did arrive stay in in_ for a later call. The limit
// covers the whole wait and not each fill.
std::optional<std::string> Peer::take(std::size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (in_.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
    std::string out = in_.substr(0, n);
    in_.erase(0, n);
    return out;
}

std::optional<Request> Peer::read_request(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
    const std::string head = in_.substr(0, end);
    // Only the head and its blank line are removed; what came along with it is the start of the
    // body or of the first WebSocket frame.
    in_.erase(0, end + 4);
    Request r;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 8 - 3 - 1 = 4
    // characters from position 4.
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // line_end stands on the line break before the next header and becomes npos after the last
    // one. Names are stored in lower case for the lookups, and a repeated header keeps its last
    // value.
    while (line_end != std::string::npos) {
        const auto next = head.find("\r\n", line_end + 2);
        const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) r.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
        line_end = next;
    }
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
        // The body gets the full limit again, so the call can take up to twice as long as asked.
        const auto body = take(static_cast<std::size_t>(std::stoul(it->second)), limit);
        if (!body) return std::nullopt;
        r.body = *body;
    }
    return r;
}

// Goes on after a partial write until all bytes are out. An empty input succeeds without calling
// SSL_write.
bool Peer::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = SSL_write(as_ssl(ssl_), bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The body's length is sent and the connection is announced as closing, so one request per
// connection is the pattern here.
bool Peer::respond(int status, std::string_view body, std::string_view content_type) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return write(out);
}

// Sends only the head; the handler follows it with chunk() calls and one end_chunked(). Leaving
// out the last call gives the client a body that breaks off.
bool Peer::start_chunked(int status, std::string_view content_type) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += "Content-Type: " + std::string(content_type) + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    return write(out);
}

bool Peer::chunk(std::string_view piece) {
    // A chunk of size zero is the end mark of the body, so an empty piece must not be written.
    if (piece.empty()) return true;
    char size[32];
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return write(std::string(size) + std::string(piece) + "\r\n");
}

bool Peer::end_chunked() { return write("0\r\n\r\n"); }

bool Peer::accept_websocket(const Request& request) {
    auto it = request.headers.find("sec-websocket-key");
    if (it == request.headers.end()) return respond(400, "no key");
    // The handshake of RFC 6455: the client's key with the fixed GUID of the standard behind it,
    // hashed with SHA-1 and sent back in base64, proves that the server speaks WebSocket.
    const std::string magic = it->second + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    const std::string accept = base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    return write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                 accept + "\r\n\r\n");
}

// The caller's limit is for a frame to begin. Once its two header bytes are there, each further
// part gets 5 s, so a short limit does not cut a frame in half.
std::optional<Frame> Peer::read_frame(std::chrono::milliseconds limit) {
    if (in_.size() < 2 && !fill(limit)) return std::nullopt;
    const auto head = take(2, limit);
    if (!head) return std::nullopt;
    Frame f;
    // Only the opcode is kept and the FIN bit is dropped, so the parts of a fragmented message
    // come out as separate frames.
    f.opcode = (*head)[0] & 0x0F;
    const bool masked = ((*head)[1] & 0x80) != 0;
    std::uint64_t len = (*head)[1] & 0x7F;
    const auto slow = std::chrono::seconds(5);
    if (len == 126) {
        auto ext = take(2, slow);
        if (!ext) return std::nullopt;
        // Lengths are big-endian: the bytes 0x01 0x2C give 256 + 44 = 300. The casts keep bytes
        // from 0x80 up from turning negative.
        len = (static_cast<unsigned char>((*ext)[0]) << 8) | static_cast<unsigned char>((*ext)[1]);
    } else if (len == 127) {
        auto ext = take(8, slow);
        if (!ext) return std::nullopt;
        len = 0;
        for (char c : *ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    std::string mask;
    if (masked) {
        auto m = take(4, slow);
        if (!m) return std::nullopt;
        mask = *m;
    }
    auto payload = take(static_cast<std::size_t>(len), slow);
    if (!payload) return std::nullopt;
    if (masked) {
        for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
    }
    f.payload = std::move(*payload);
    return f;
}

// Sends one complete message, with the FIN bit set. RFC 6455 forbids a server to mask its frames,
// so `masked` lets a test send a frame that a client has to reject.
bool Peer::send_frame(int opcode, std::string_view payload, bool masked) {
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    // Up to 125 the length fits in the second byte. 300 is sent as 126, 0x01, 0x2C, and 65536 and
    // above as 127 with eight bytes.
    if (payload.size() < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>((payload.size() >> 8) & 0xFF);
        out += static_cast<char>(payload.size() & 0xFF);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    }
    std::string body(payload);
    if (masked) {
        // The mask travels in the frame, so a fixed value can be undone by the receiver as well as
        // a random one.
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        out.append(mask, 4);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ mask[i % 4]);
    }
    return write(out + body);
}

// Announces the end of the TLS stream and then reads and discards for up to 50 x 20 ms, until the
// client is gone. Closing a socket with unread data can reset the connection and cost the client
// the last bytes sent.
void Peer::finish() {
    SSL_shutdown(as_ssl(ssl_));
    for (int i = 0; i < 50 && !ended_; ++i) {
        (void)fill(std::chrono::milliseconds(20));
        in_.clear();
    }
}

// Keeps the connection open without answering and returns only when the client leaves or the
// server stops.
void Peer::stall() {
    while (!stopping_ && !ended_) {
        (void)fill(std::chrono::milliseconds(50));
        in_.clear();
    }
}

TlsServer::TlsServer(const testing::LeafCertificate& cert, Handler handler) : handler_(std::move(handler)) {
    // A client that went away must not end the test process on our next write.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("stand-in certificate not usable");
    ctx_ = ctx;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname below reads back which it was.
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
        throw std::runtime_error("stand-in cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listener and the context as soon as it runs.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() {
    // Set before the sockets are shut down, so that the threads this wakes see it and leave
    // instead of going on.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    drop_connections();
    // After this join no new worker can be added, so the list taken next is complete.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The threads are joined without the lock, because each worker takes mutex_ at its end and
        // would otherwise never finish.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Gives the same host:port:address list that the KORVANEL_TEST_RESOLVE variable takes, with each
// name on this server's port.
std::string TlsServer::resolve_list(const std::vector<std::string>& hosts) const {
    std::string out;
    for (const auto& h : hosts) {
        if (!out.empty()) out += ",";
        out += h + ":" + std::to_string(port_) + ":127.0.0.1";
    }
    return out;
}

void TlsServer::drop_connections() {
    std::lock_guard lock(mutex_);
    // Shuts down but does not close: the worker still uses the descriptor, and a closed number
    // could be given to another socket meanwhile.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void TlsServer::accept_loop() {
    while (!stopping_) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        // Held from the check of stopping_ until the socket is listed. The destructor sets
        // stopping_ before it drops connections, so a new socket is either refused here or found
        // in open_fds_.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        // Connections are served in parallel, so a handler that touches shared state needs its own
        // lock. The thread objects stay in workers_ until the destructor joins them.
        workers_.emplace_back([this, fd] {
            SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                Peer peer(fd, ssl, stopping_);
                // An exception that left the thread function would end the whole test process, so
                // it ends only this connection.
                try {
                    handler_(peer);
                } catch (...) {
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            std::lock_guard inner(mutex_);
            // Taken off the list and closed under one lock, so drop_connections never meets a
            // number that has already been closed.
            open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
            ::close(fd);
        });
    }
}

}  // namespace korvanel::connectors::standins
