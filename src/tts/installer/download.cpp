#include "tts/installer/download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/text.h"
#include "core/numbers.h"
#include "platform/atomic_file.h"
#include "tts/speech_files.h"

namespace korvanel::tts::installer {
namespace {

namespace fs = std::filesystem;


Error file_error(const std::string& what, const fs::path& path, int err) {
    return Error("download_file_failed", what + " " + path.string() + ": " + std::strerror(err)).with_os_code(err);
}

Error fs_error(const std::string& what, const fs::path& path, const std::error_code& ec) {
    return Error("download_file_failed", what + " " + path.string() + ": " + ec.message()).with_os_code(ec.value());
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

bool same_digest(std::string_view lower_hex, std::string_view expected) {
    if (lower_hex.size() != expected.size()) return false;
    return text::ascii_lower(expected) == lower_hex;
}

Status remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fs_error("cannot delete", path, ec);
    return ok_status();
}

// Why no response came, in the installer's four words.
std::string transport_kind(const Error& error) {
    const std::string& c = error.code();
    if (c == "http_timeout") return "timeout";
    if (c == "http_connect_failed" || c == "http_tls_failed") return "connect";
    if (c == "http_send_failed" || c == "response_read_failed") return "body";
    return "request";
}

// A body that broke off midway, named like the I/O error kinds.
std::string stream_kind(const Error& error) {
    const std::string& c = error.code();
    if (c == "http_timeout") return "timed_out";
    if (c == "response_read_failed") return "unexpected_eof";
    if (c == "http_cancelled") return "interrupted";
    return "other";
}

bool retryable_status(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// The part file being written, with the digest of everything in it.
class PartWriter {
public:
    ~PartWriter() {
        if (file_ != nullptr) std::fclose(file_);
    }
    // Resuming hashes the bytes already there first, then appends.
    Status open(const fs::path& path, bool resume) {
        path_ = path;
        if (resume) {
            std::FILE* in = std::fopen(path.c_str(), "rb");
            if (in == nullptr) return file_error("cannot open", path, errno);
            std::vector<char> block(1024 * 1024);
            for (;;) {
                const std::size_t got = std::fread(block.data(), 1, block.size(), in);
                if (got > 0) digest_.update(std::string_view(block.data(), got));
                if (got < block.size()) break;
            }
            const bool failed = std::ferror(in) != 0;
            const int err = errno;
            std::fclose(in);
            if (failed) return file_error("cannot read", path, err);
        }
        file_ = std::fopen(path.c_str(), resume ? "ab" : "wb");
        if (file_ == nullptr) return file_error("cannot open", path, errno);
        return ok_status();
    }
    Status write(std::string_view data) {
        if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) return file_error("cannot write", path_, errno);
        digest_.update(data);
        return ok_status();
    }
    Status close() {
        std::FILE* f = file_;
        file_ = nullptr;
        if (f != nullptr && std::fclose(f) != 0) return file_error("cannot write", path_, errno);
        return ok_status();
    }
    std::string digest() { return digest_.finish_hex(); }
    bool is_open() const { return file_ != nullptr; }

private:
    fs::path path_;
    std::FILE* file_ = nullptr;
    crypto::Sha256 digest_;
};


}  // namespace

net::HttpClient make_installer_client() {
    net::HttpClientOptions options;
    options.user_agent = std::string(installer_user_agent);
    return net::HttpClient(std::move(options));
}

fs::path part_path_for(const fs::path& target) {
    const std::string extension = target.extension().string();
    fs::path out = target;
    if (extension.size() > 1 && text::is_valid_utf8(extension)) {
        out += ".part";
    } else {
        out.replace_extension("bin.part");
    }
    return out;
}

Status download_file(const net::HttpClient& client, const DownloadSpec& spec, const DownloadHooks& hooks) {
    const std::string name = spec.target.filename().string();
    const std::string label = name.empty() ? "model" : name;
    const auto progress = [&](std::uint64_t bytes) {
        if (hooks.progress) hooks.progress(bytes);
    };

    if (is_file(spec.target)) {
        std::error_code ec;
        const auto size = fs::file_size(spec.target, ec);
        if (!ec && size == spec.bytes) {
            KV_TRY(const std::string present, sha256_file_hex(spec.target));
            if (same_digest(present, spec.sha256)) {
                progress(spec.bytes);
                return ok_status();
            }
        }
    }
    {
        std::error_code ec;
        fs::create_directories(spec.target.parent_path(), ec);
        if (ec) return fs_error("cannot create", spec.target.parent_path(), ec);
    }
    const fs::path part = part_path_for(spec.target);

    const auto finish = [&]() -> Status {
        if (auto moved = platform::move_into_place(part, spec.target); !moved.ok()) {
            return Error("download_file_failed", "cannot rename " + part.string()).with_cause(moved.error());
        }
        progress(spec.bytes);
        return ok_status();
    };

    std::string last_error;
    for (std::size_t attempt = 0; attempt < download_attempts; ++attempt) {
        std::uint64_t resume_at = 0;
        if (is_file(part)) {
            std::error_code ec;
            resume_at = fs::file_size(part, ec);
            if (ec) return fs_error("cannot read", part, ec);
            if (resume_at > spec.bytes) {
                KV_TRY_STATUS(remove_file(part));
                resume_at = 0;
            } else if (resume_at == spec.bytes) {
                KV_TRY(const std::string present, sha256_file_hex(part));
                if (same_digest(present, spec.sha256)) return finish();
                KV_TRY_STATUS(remove_file(part));
                resume_at = 0;
            }
        }
        progress(resume_at);

        net::HttpRequest request;
        request.url = spec.url;
        request.require_https = true;
        request.follow_redirects = true;
        request.timeout = installer_request_timeout;
        request.connect_timeout = installer_connect_timeout;
        request.headers.emplace_back("Accept", "application/octet-stream");
        if (spec.bearer) request.headers.emplace_back("Authorization", "Bearer " + *spec.bearer);
        if (resume_at > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(resume_at) + "-");

        long status = 0;
        std::optional<std::string> retry_after;
        std::optional<Error> fatal;
        bool writing = false;
        std::uint64_t written = 0;
        PartWriter writer;
        request.on_response_head = [&](long head_status, const net::HeaderList& headers) -> Status {
            status = head_status;
            for (const auto& [n, v] : headers) {
                if (n == "retry-after") retry_after = v;
            }
            if (status < 200 || status > 299) return ok_status();
            const bool resume = resume_at > 0 && status == 206;
            written = resume ? resume_at : 0;
            if (Status opened = writer.open(part, resume); !opened.ok()) {
                fatal = opened.error();
                return opened;
            }
            writing = true;
            return ok_status();
        };
        request.on_body_chunk = [&](std::string_view chunk) -> Status {
            if (hooks.cancelled && hooks.cancelled()) {
                fatal = Error::coded("download_cancelled:" + label);
                return *fatal;
            }
            // A refusal's body is of no use; only its status counts.
            if (!writing) return ok_status();
            if (Status wrote = writer.write(chunk); !wrote.ok()) {
                fatal = wrote.error();
                return wrote;
            }
            written = add_saturating(written, chunk.size());
            progress(written);
            return ok_status();
        };

        auto response = client.perform(std::move(request));
        if (fatal) {
            if (writing) (void)writer.close();
            return *fatal;
        }
        bool wait_before_next = true;
        if (!response.ok()) {
            if (response.error().code() == "http_invalid_url") {
                // No attempt can mend an address we refuse to fetch.
                return Error::coded("download_transport_failed:" + label + ":request");
            }
            last_error = writing ? "download_stream_failed:" + label + ":" + stream_kind(response.error())
                                 : "download_transport_failed:" + label + ":" + transport_kind(response.error());
            if (writing) KV_TRY_STATUS(writer.close());
        } else if (retryable_status(status)) {
            last_error = "download_http_status:" + label + ":" + std::to_string(status);
        } else if (status == 416 && resume_at > 0) {
            KV_TRY_STATUS(remove_file(part));
            last_error = "download_range_rejected:" + label;
            wait_before_next = false;
        } else if (status < 200 || status > 299) {
            return Error::coded("download_http_status:" + label + ":" + std::to_string(status));
        } else {
            KV_TRY_STATUS(writer.close());
            const std::string got_digest = writer.digest();
            if (written == spec.bytes && same_digest(got_digest, spec.sha256)) return finish();
            if (written == spec.bytes) {
                KV_TRY_STATUS(remove_file(part));
                last_error = "download_checksum_mismatch:" + label;
            } else {
                last_error = "download_size_mismatch:" + label + ":" + std::to_string(written) + ":" +
                             std::to_string(spec.bytes);
                if (written > spec.bytes) (void)remove_file(part);
            }
        }

        if (attempt + 1 == download_attempts) break;
        if (!wait_before_next) continue;
        const auto delay = std::chrono::seconds(retry_delay_seconds(retry_after, attempt));
        if (hooks.retry_notice) hooks.retry_notice(last_error, delay);
        if (hooks.sleep) {
            hooks.sleep(delay);
        } else {
            // In slices, so that a stopping program is not held by a wait.
            const auto until = std::chrono::steady_clock::now() + delay;
            while (std::chrono::steady_clock::now() < until) {
                if (hooks.cancelled && hooks.cancelled()) return Error::coded("download_cancelled:" + label);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (hooks.cancelled && hooks.cancelled()) return Error::coded("download_cancelled:" + label);
    }
    return Error::coded(last_error);
}

std::string model_file_url(std::string_view hub_base, std::string_view repository, std::string_view revision,
                           std::string_view path_in_repository) {
    std::string url(hub_base);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/";
    url += repository;
    url += "/resolve/";
    url += revision;
    url += "/";
    url += path_in_repository;
    url += "?download=true";
    return url;
}

Status download_model_files(const net::HttpClient& client, const fs::path& engine_root,
                            std::span<const ModelDownload> rows, const DownloadHooks& hooks) {
    std::uint64_t done = 0;
    for (const auto& row : rows) {
        DownloadHooks per_file = hooks;
        if (hooks.progress) {
            per_file.progress = [&hooks, done](std::uint64_t bytes) { hooks.progress(done + bytes); };
        }
        const DownloadSpec spec{row.url, std::nullopt, engine_root / row.target, row.bytes, row.sha256};
        KV_TRY_STATUS(download_file(client, spec, per_file));
        done += row.bytes;
    }
    return ok_status();
}

}  // namespace korvanel::tts::installer
