// The update download at scale: a 512 MiB release archive from a loopback
// HTTPS host under the real host name (through the test seam), fetched,
// hashed, extracted and staged by the real program through its routes. The
// floor, measured in the same run on the same file: `curl -o` and then
// `sha256sum`. Printed: both times, their ratio, and the program's peak
// resident memory before and after the download.
//
//   korvanel_update_download <korvanel binary> [MiB]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sodium.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"
#include "system/update_manifest.h"

namespace {

using namespace korvanel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHost = "updates.example.test";

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A stored ZIP with the three required entries, the program file `mib` MiB
// of pseudo-random bytes, written straight to `path`.
void write_archive(const std::string& path, std::size_t mib) {
    std::ofstream out(path, std::ios::binary);
    std::string entries;
    std::string directory;
    std::uint32_t offset = 0;
    auto add = [&](const std::string& name, std::uint64_t size, std::uint32_t mode, const auto& fill) {
        std::vector<char> chunk(1 << 20);
        uLong crc = crc32(0, Z_NULL, 0);
        // First pass: the CRC, so the local header can be written before the data.
        std::mt19937_64 rng(42);
        for (std::uint64_t done = 0; done < size; done += chunk.size()) {
            fill(chunk, rng);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
            crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n));
        }
        std::string head;
        put32(head, 0x04034b50); put16(head, 20); put16(head, 0x0800); put16(head, 0); put16(head, 0); put16(head, 0x21);
        put32(head, static_cast<std::uint32_t>(crc)); put32(head, static_cast<std::uint32_t>(size));
        put32(head, static_cast<std::uint32_t>(size)); put16(head, static_cast<std::uint32_t>(name.size())); put16(head, 0);
        head += name;
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        rng.seed(42);
        for (std::uint64_t done = 0; done < size; done += chunk.size()) {
            fill(chunk, rng);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
            out.write(chunk.data(), static_cast<std::streamsize>(n));
        }
        put32(directory, 0x02014b50); put16(directory, (3u << 8) | 20u); put16(directory, 20); put16(directory, 0x0800);
        put16(directory, 0); put16(directory, 0); put16(directory, 0x21); put32(directory, static_cast<std::uint32_t>(crc));
        put32(directory, static_cast<std::uint32_t>(size)); put32(directory, static_cast<std::uint32_t>(size));
        put16(directory, static_cast<std::uint32_t>(name.size())); put16(directory, 0); put16(directory, 0);
        put16(directory, 0); put16(directory, 0); put32(directory, mode << 16); put32(directory, offset);
        directory += name;
        offset += static_cast<std::uint32_t>(head.size() + size);
    };
    auto random_fill = [](std::vector<char>& c, std::mt19937_64& rng) {
        for (std::size_t i = 0; i + 8 <= c.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(c.data() + i, &v, 8);
        }
    };
    auto text_fill = [](const std::string& text) {
        return [text](std::vector<char>& c, std::mt19937_64&) { std::copy(text.begin(), text.end(), c.begin()); };
    };
    const std::string identity = R"({"schemaVersion":1,"product":"korvanel","version":"5.2.0","channel":"stable"})";
    add("korvanel", static_cast<std::uint64_t>(mib) << 20, 0100755, random_fill);
    add("LICENSE", 7, 0100644, text_fill("licence"));
    add("release.json", identity.size(), 0100644, text_fill(identity));
    std::string end;
    put32(end, 0x06054b50); put16(end, 0); put16(end, 0); put16(end, 3); put16(end, 3);
    put32(end, static_cast<std::uint32_t>(directory.size())); put32(end, offset); put16(end, 0);
    out.write(directory.data(), static_cast<std::streamsize>(directory.size()));
    out.write(end.data(), static_cast<std::streamsize>(end.size()));
}

// A one-file HTTPS host that streams each answer from disk in 1 MiB pieces.
class FileHost {
public:
    FileHost(const testing::LeafCertificate& cert, std::string manifest, std::string archive_path)
        : manifest_(std::move(manifest)), archive_(std::move(archive_path)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, cert.cert_file.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FileHost() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::thread([this, c] { answer(c); }).detach();
        }
    }
    void answer(int c) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            const bool archive = req.find("GET /stable/Korvanel") == 0;
            std::ifstream in;
            std::uint64_t size = manifest_.size();
            if (archive) {
                in.open(archive_, std::ios::binary | std::ios::ate);
                size = static_cast<std::uint64_t>(in.tellg());
                in.seekg(0);
            }
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
            SSL_write(ssl, head.data(), static_cast<int>(head.size()));
            if (!archive) {
                SSL_write(ssl, manifest_.data(), static_cast<int>(manifest_.size()));
            } else {
                std::vector<char> chunk(1 << 20);
                while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
                    if (SSL_write(ssl, chunk.data(), static_cast<int>(in.gcount())) <= 0) break;
                }
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(c);
    }

    std::string manifest_;
    std::string archive_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

long status_kib(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return -1;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <korvanel binary> [MiB]\n", argv[0]);
        return 2;
    }
    const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512;
    testing::TempRoot root("korvanel-bench-update");
    testing::TestCa ca(root.path() / "ca");
    const auto cert = ca.issue({kHost});
    const std::string archive_path = (root.path() / "served.zip").string();
    write_archive(archive_path, mib);

    if (sodium_init() < 0) return 1;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    std::string archive_digest;
    {
        // The digest the manifest signs, computed once here.
        const std::string cmd = "sha256sum " + archive_path;
        FILE* p = ::popen(cmd.c_str(), "r");
        char hex[65] = {0};
        if (p == nullptr || std::fread(hex, 1, 64, p) != 64) return 1;
        ::pclose(p);
        archive_digest.assign(hex, 64);
    }
    system::SignedUpdate u{"stable", "5.2.0", "2026-03-01T10:00:00Z", "bench", "https://" + kHost + "/stable/Korvanel-v5.2.0.zip",
                           archive_digest, static_cast<std::uint64_t>(std::filesystem::file_size(archive_path)), "", false};
    const std::string message = system::signed_bytes(u);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    const Json manifest = {{"schemaVersion", 1},
                           {"signed", {{"channel", u.channel}, {"version", u.version}, {"publishedAt", u.published_at},
                                       {"notes", u.notes}, {"downloadUrl", u.download_url}, {"sha256", u.sha256},
                                       {"sizeBytes", u.size_bytes}, {"minimumVersion", u.minimum_version}, {"critical", u.critical}}},
                           {"signature", {{"algorithm", "ed25519"}, {"keyId", "korvanel-release-2026-01"},
                                          {"value", base64_encode(std::string(reinterpret_cast<char*>(sig), sizeof sig))}}}};
    FileHost host(cert, manifest.dump(), archive_path);

    const std::string pk_hex = hex_encode(std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
    auto app = testing::RunningProgram::start(
        {.program = argv[1],
         .args = {"--console"},
         .env = {{"KORVANEL_UPDATE_MANIFEST_URL", "https://" + kHost + "/stable/update-manifest.json"},
                 {"KORVANEL_TEST_RESOLVE", kHost + ":443:127.0.0.1:" + std::to_string(host.port())},
                 {"KORVANEL_TEST_CA_FILE", ca.ca_file().string()},
                 {"KORVANEL_TEST_UPDATE_PUBLIC_KEY", pk_hex}},
         .root = root.path() / "app"});
    if (!app->wait_for_health(30s)) {
        std::fprintf(stderr, "program did not start: %s\n", app->stderr_text().c_str());
        return 1;
    }
    auto post = [&](const std::string& path) {
        net::HttpRequest req;
        req.method = "POST";
        req.url = app->base_url() + path;
        req.headers = {{"Origin", app->base_url()}};
        req.timeout = 30min;
        return net::HttpClient().perform(std::move(req));
    };
    auto checked = post("/api/system/update/check");
    if (!checked.ok() || checked->body.find("\"available\"") == std::string::npos) {
        std::fprintf(stderr, "check failed: %s\n", checked.ok() ? checked->body.c_str() : checked.error().full_text().c_str());
        return 1;
    }
    const long rss_before = status_kib(app->pid(), "VmRSS:");
    const long hwm_before = status_kib(app->pid(), "VmHWM:");
    const auto started = Clock::now();
    auto downloaded = post("/api/system/update/download");
    const double program_s = seconds_since(started);
    const long hwm_after = status_kib(app->pid(), "VmHWM:");
    if (!downloaded.ok() || downloaded->status != 200) {
        std::fprintf(stderr, "download failed: %s\n", downloaded.ok() ? downloaded->body.c_str() : downloaded.error().full_text().c_str());
        return 1;
    }

    const std::string floor_file = (root.path() / "floor.zip").string();
    const std::string curl = "curl -s -o " + floor_file + " --cacert " + ca.ca_file().string() + " --connect-to " + kHost +
                             ":443:127.0.0.1:" + std::to_string(host.port()) + " https://" + kHost +
                             "/stable/Korvanel-v5.2.0.zip && sha256sum " + floor_file + " > /dev/null";
    const auto floor_started = Clock::now();
    if (std::system(curl.c_str()) != 0) return 1;
    const double floor_s = seconds_since(floor_started);

    std::printf("archive_mib=%zu\n", mib);
    std::printf("program_download_hash_extract_s=%.2f\n", program_s);
    std::printf("floor_curl_plus_sha256sum_s=%.2f\n", floor_s);
    std::printf("ratio=%.2f\n", program_s / floor_s);
    std::printf("program_rss_before_kib=%ld peak_before_kib=%ld peak_after_kib=%ld peak_growth_mib=%.1f\n", rss_before,
                hwm_before, hwm_after, (hwm_after - std::max(hwm_before, rss_before)) / 1024.0);
    app->send_signal(SIGINT);
    app->wait_exit(20s);
    return 0;
}
