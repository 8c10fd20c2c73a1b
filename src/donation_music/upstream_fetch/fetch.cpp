/*
 * Fetches one byte range of an audio file, with a loop that takes one turn per redirect hop. Each
 * turn resolves the host, sends one GET and lets two callbacks fill a local Hop record: the head
 * callback decides whether a body may come, and the body callback relies on the head it stored.
 * Control returns through the client's result, where a private error code tells a redirect from a
 * real failure. One deadline, set before the first hop, spans the whole chain.
 */
#include "donation_music/upstream_fetch/fetch.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "core/net/http_client.h"
#include "core/net/test_seam.h"
#include "donation_music/audio/upstream/redirect.h"

namespace korvanel::donation_music::audio::upstream {
namespace {

using Clock = std::chrono::steady_clock;

// The head callback returns this code to stop a transfer at a redirect. read_source_range catches
// it, so callers do not see it.
constexpr std::string_view kRedirectSeen = "upstream_redirect_seen";

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Blocks for as long as the system resolver takes, so it runs on its own thread. Entries that are
// neither IPv4 nor IPv6 are skipped, which means a lookup can succeed with an empty list.
Result<std::vector<IpAddress>> lookup_addresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0) {
        return Error(std::string(kAudioUnavailable), "the media host does not resolve");
    }
    std::vector<IpAddress> out;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        IpAddress ip;
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            ip.v6 = true;
            std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(ip);
    }
    ::freeaddrinfo(found);
    return out;
}

// What the callbacks learn about one answer. The head stays empty until check_page_head accepts
// it, and the error handling later uses that to tell a failed body from a failed request.
struct Hop {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<range_source::PageHead> head;
    std::vector<std::uint8_t> body;
};

}  // namespace

Result<std::vector<IpAddress>> resolve_media_host(const std::string& host) {
    if (auto mapped = net::test_seam::lookup(host, 443)) {
        KV_TRY(const IpAddress ip, parse_ip_address(mapped->address));
        return std::vector<IpAddress>{ip};
    }
    // getaddrinfo cannot be stopped: a lookup past its limit is left to end
    // on its own thread, and its answer is dropped.
    auto task = std::make_shared<std::packaged_task<Result<std::vector<IpAddress>>()>>(
        [host] { return lookup_addresses(host); });
    auto answer = task->get_future();
    // The thread shares ownership of the task, which holds its own copy of the host, so both stay
    // valid after a timeout returns. A packaged_task's future does not block when destroyed,
    // unlike one from std::async.
    std::thread([task] { (*task)(); }).detach();
    if (answer.wait_for(kResolveLimit) != std::future_status::ready) {
        return Error("music_audio_timeout", "the media host took too long to resolve");
    }
    KV_TRY(auto addresses, answer.get());
    return require_public_addresses(addresses);
}

Result<range_source::SourcePage> read_source_range(const net::HttpClient& client, const AudioUrl& url,
                                                   std::uint64_t first, std::uint64_t last,
                                                   std::optional<std::uint64_t> known_total) {
    if (!check_audio_host(url.href).ok()) return Error(std::string(kNetworkBlocked), "audio URL refused");
    // Set once, so hops share the 15 s: if 9 s have gone by when a request is built, its timeout
    // is the remaining 6 s.
    const auto deadline = Clock::now() + kRequestLimit;
    AudioUrl current = url;
    std::vector<std::string> visited = {current.href};
    for (int hop = 0; hop <= kMaxRedirectHop; ++hop) {
        if (current.host.empty()) return Error(std::string(kNetworkBlocked), "audio URL without a host");
        KV_TRY(const auto addresses, resolve_media_host(current.host));
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) return Error("music_audio_timeout", "the media server took too long");

        net::HttpRequest req;
        req.method = "GET";
        req.url = current.href;
        // The body is counted against the range's length, so the server is asked not to compress
        // it.
        req.headers = {{"user-agent", "Mozilla/5.0"},
                       {"accept-encoding", "identity"},
                       {"range", range_source::range_value(first, last)}};
        req.connect_timeout = kConnectLimit;
        req.timeout = remaining;
        req.require_https = true;
        for (const IpAddress& a : addresses) req.pinned_addresses.push_back(address_text(a));

        Hop answer;
        req.on_response_head = [&](long status, const net::HeaderList& headers) -> Status {
            answer.status = status;
            answer.headers = headers;
            // Status and headers are stored before this return because the redirect branch below
            // reads them.
            if (is_redirect(status)) return Error(std::string(kRedirectSeen), "redirect");
            KV_TRY(answer.head, range_source::check_page_head(status, headers, first, last, known_total));
            answer.body.reserve(static_cast<std::size_t>(answer.head->length));
            return ok_status();
        };
        req.on_body_chunk = [&](std::string_view chunk) -> Status {
            if (chunk.empty()) return ok_status();
            // The body never exceeds the head's length, so the subtraction cannot wrap. With a
            // length of 1000 and 900 bytes held, a chunk of 101 is refused.
            if (chunk.size() > answer.head->length - answer.body.size()) {
                return Error("music_recognition_source_length_invalid", "body longer than the page");
            }
            answer.body.insert(answer.body.end(), chunk.begin(), chunk.end());
            return ok_status();
        };
        auto sent = client.perform(std::move(req));
        if (!sent.ok()) {
            const std::string& code = sent.error().code();
            if (code == kRedirectSeen) {
                KV_TRY(AudioUrl next, check_redirect(current, answer.headers, hop, visited));
                visited.push_back(next.href);
                current = std::move(next);
                continue;
            }
            // Errors the callbacks raised themselves pass through unchanged. This test must
            // precede the next one, which would turn a body that is too long into a general source
            // failure.
            if (code.starts_with("music_")) return sent.error();
            // Tested before the timeout code, so a timeout after an accepted head also counts as a
            // failed body.
            if (answer.head) return Error(std::string(clip_transport::kSourceUnavailable), "the page body failed");
            if (code == "http_timeout") return Error("music_audio_timeout", "the media server took too long");
            return Error(std::string(kAudioUnavailable), "the media server cannot be reached").with_cause(sent.error());
        }
        if (!answer.head) return Error(std::string(clip_transport::kSourceUnavailable), "answer without a head");
        // Longer bodies were already stopped in the chunk callback, so a mismatch here means a
        // short one.
        if (answer.body.size() != answer.head->length) {
            return Error("music_recognition_source_length_invalid", "body shorter than the page");
        }
        range_source::SourcePage page;
        page.bytes = std::move(answer.body);
        page.total = answer.head->total;
        page.validators = std::move(answer.head->validators);
        return page;
    }
    return Error("music_audio_redirect_limit", "too many redirects");
}

}  // namespace korvanel::donation_music::audio::upstream
