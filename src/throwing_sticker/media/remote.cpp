#include "throwing_sticker/media/remote.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "chat/image_url.h"
#include "core/net/test_seam.h"

namespace korvanel::throwing_sticker::media {

namespace {


bool ipv4_public(const std::uint8_t* a) {
    const std::uint32_t v = std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 | a[3];
    struct Range {
        std::uint32_t base;
        int bits;
    };
    constexpr Range kClosed[] = {{0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},
                                 {0xa9fe0000, 16}, {0xac100000, 12}, {0xc0000000, 16}, {0xc0a80000, 16},
                                 {0xc6120000, 15}, {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},
                                 {0xf0000000, 4}};
    for (const auto& r : kClosed) {
        const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - r.bits);
        if ((v & mask) == r.base) return false;
    }
    return true;
}

struct Target {
    std::string host;
    std::uint16_t port = 443;
};

std::optional<Target> target_of(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return std::nullopt;
    std::string_view rest = url.substr(kScheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos || rest.empty()) return std::nullopt;
    Target t;
    const auto colon = rest.rfind(':');
    if (colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
        const std::string port(rest.substr(colon + 1));
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const unsigned long p = std::stoul(port);
        if (p == 0 || p > 65535) return std::nullopt;
        t.port = static_cast<std::uint16_t>(p);
        rest = rest.substr(0, colon);
    }
    t.host = std::string(rest);
    return t;
}

struct Download {
    std::string body;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* d = static_cast<Download*>(user);
    const std::size_t n = size * count;
    if (d->body.size() + n > kMaxImageBytes) {
        d->too_large = true;
        return 0;  // aborts the transfer at once
    }
    d->body.append(data, n);
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

bool is_public_address(std::string_view address) {
    const std::string text(address);
    std::uint8_t v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) return ipv4_public(v4);
    std::uint8_t v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
    constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, 12) == 0) return ipv4_public(v6 + 12);
    if ((v6[0] & 0xe0) != 0x20) return false;                    // outside 2000::/3
    if (v6[0] == 0x20 && v6[1] == 0x02) return false;            // 2002::/16
    if (v6[0] == 0x20 && v6[1] == 0x01 && v6[2] == 0x0d && v6[3] == 0xb8) return false;  // 2001:db8::/32
    if (v6[0] == 0x20 && v6[1] == 0x01 && v6[2] < 0x02) return false;                     // 2001::/23
    return true;
}

Result<ImageBytes> fetch_remote_image(std::string_view url) {
    const auto checked = korvanel::chat::validate_image_url(url);
    if (!checked) return Error::coded("image_host_not_allowed");
    const auto target = target_of(*checked);
    if (!target) return Error::coded("image_host_not_allowed");

    // Every address is checked and the connection may use only those: a
    // second lookup by the HTTP library could answer differently.
    std::vector<std::string> addresses;
    std::optional<net::test_seam::Mapped> seam = net::test_seam::lookup(target->host, target->port);
    if (seam) {
        // Test builds only: the stand-in on loopback stands for the host.
        addresses.push_back(seam->address);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(target->port);
        if (getaddrinfo(target->host.c_str(), port.c_str(), &hints, &found) != 0) return Error::coded("image_dns_failed");
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
        for (const addrinfo* a = found; a; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                      : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
            if (!inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
        }
        if (addresses.empty()) return Error::coded("image_address_not_public");
        for (const auto& a : addresses) {
            if (!is_public_address(a)) return Error::coded("image_address_not_public");
        }
    }

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Error::coded("image_download_failed");
    CURL* c = curl.get();
    std::string pins = target->host + ":" + std::to_string(target->port) + ":";
    std::unique_ptr<curl_slist, SlistDeleter> pinned;
    if (seam) {
        const bool v6 = seam->address.find(':') != std::string::npos;
        pins += (v6 ? "[" + seam->address + "]" : seam->address) + ":" + std::to_string(seam->port);
        pinned.reset(curl_slist_append(nullptr, pins.c_str()));
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, pinned.get());
    } else {
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const bool v6 = addresses[i].find(':') != std::string::npos;
            pins += (i ? "," : "") + (v6 ? "[" + addresses[i] + "]" : addresses[i]);
        }
        pinned.reset(curl_slist_append(nullptr, pins.c_str()));
        curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
    }
    const std::string address(*checked);
    Download download;
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 4000L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 8000L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxImageBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &download);
    const auto extra_ca = net::test_seam::extra_ca_pem();
    curl_blob ca_blob{};
    if (extra_ca) {
        ca_blob.data = const_cast<char*>(extra_ca->data());
        ca_blob.len = extra_ca->size();
        ca_blob.flags = CURL_BLOB_NOCOPY;
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca_blob);
    }
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (download.too_large) return Error::coded("image_too_large");
    if (rc == CURLE_FILESIZE_EXCEEDED) return Error::coded("image_response_rejected");
    if (rc == CURLE_OPERATION_TIMEDOUT) return Error::coded("image_timeout");
    if (rc != CURLE_OK) {
        return Error::coded(status != 0 ? "image_download_interrupted" : "image_download_failed");
    }
    if (status < 200 || status > 299) return Error::coded("image_response_rejected");
    return decode_image(download.body);
}

}  // namespace korvanel::throwing_sticker::media
