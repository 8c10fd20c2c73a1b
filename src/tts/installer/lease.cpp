/*
 * Turns a broker's answer into a checked download lease and keeps the current lease for the
 * installer. lease_from_broker_answer reads the JSON, resolves the path against the broker's
 * address and runs check_download_lease. LeaseStore repeats that check before storing, so a lease
 * that breaks a rule never replaces the one held.
 */
#include "tts/installer/lease.h"

#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/json.h"

namespace korvanel::tts::installer {

namespace {

// 512 MiB (512 × 1024 × 1024); a pack of exactly this size is accepted.
constexpr std::uint64_t kMaxPackBytes = 536'870'912;


// Explicit ranges keep the test independent of the locale. Spaces and line breaks fail, so an
// accepted token fits in one header line.
bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// True for an empty string, so callers check the length themselves.
bool all_token_chars(std::string_view s) {
    for (char c : s) {
        if (!token_char(c)) return false;
    }
    return true;
}

bool lease_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

Result<std::string> resolve(std::string_view base_url, std::string_view relative) {
    auto base = boost::urls::parse_absolute_uri(base_url);
    auto rel = boost::urls::parse_relative_ref(relative);
    if (!base || !rel) return Error::coded("ai_engine_lease_url_invalid");
    boost::urls::url out;
    if (!boost::urls::resolve(*base, *rel, out)) return Error::coded("ai_engine_lease_url_invalid");
    return std::string(out.buffer());
}

}  // namespace

Status check_download_lease(const AiEngineLease& lease) {
    // Any URI form parses here, fragments included, so that each rule below
    // can refuse what it must.
    auto parsed = boost::urls::parse_uri(lease.url);
    if (!parsed) return Error::coded("ai_engine_lease_url_invalid");
    const Error invalid = Error::coded("ai_engine_lease_invalid");
    const auto& u = *parsed;
    // Scheme and path are compared exactly, so "HTTPS" or a trailing slash is refused.
    if (u.scheme() != "https" || !u.has_authority() || u.encoded_host().empty() || !u.encoded_user().empty() ||
        u.has_password() || u.encoded_path() != "/v1/ai-engine/download" || u.has_query() || u.has_fragment())
        return invalid;
    if (lease.token.size() < 64 || lease.token.size() > 4096 || !all_token_chars(lease.token)) return invalid;
    if (lease.bytes < 1 || lease.bytes > kMaxPackBytes) return invalid;
    if (!lease_hex64(lease.sha256)) return invalid;
    if (lease.pack_revision.empty() || lease.pack_revision.size() > 128 || !all_token_chars(lease.pack_revision))
        return invalid;
    return {};
}

Result<AiEngineLease> lease_from_broker_answer(std::string_view broker_base, long status, std::string_view body) {
    if (status < 200 || status > 299) return Error::coded("ai_engine_lease_rejected:" + std::string(body));
    const Error invalid = Error::coded("ai_engine_lease_response_invalid");
    auto doc = parse_json(body);
    if (!doc.ok() || !doc->is_object()) return invalid;
    const Json& o = *doc;
    auto text = [&](const char* key, std::string& out) {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    AiEngineLease lease;
    std::string path;
    auto bytes = o.find("bytes");
    // The unsigned test refuses negative, fractional and quoted sizes. Zero gets through here and
    // is refused by check_download_lease.
    if (!text("downloadPath", path) || !text("downloadToken", lease.token) || bytes == o.end() ||
        !bytes->is_number_unsigned() || !text("sha256", lease.sha256) || !text("packRevision", lease.pack_revision))
        return invalid;
    lease.bytes = bytes->get<std::uint64_t>();
    // Leading slashes are dropped so that "//other/x" becomes the path "other/x" and can't name
    // another host.
    std::string_view relative = path;
    while (relative.starts_with('/')) relative.remove_prefix(1);
    KV_TRY(lease.url, resolve(broker_base, relative));
    KV_TRY_STATUS(check_download_lease(lease));
    return lease;
}

Status LeaseStore::validate_and_store(AiEngineLease lease) {
    KV_TRY_STATUS(check_download_lease(lease));
    // The check allows either case, but the stored digest is lower case. This happens before
    // locking, which keeps the lock short.
    for (char& c : lease.sha256) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    std::unique_lock lock(mu_);
    lease_ = std::move(lease);
    return {};
}

// Returns a copy that later stores don't affect, or nothing before the first lease is stored.
std::optional<AiEngineLease> LeaseStore::copy() const {
    std::shared_lock lock(mu_);
    return lease_;
}

}  // namespace korvanel::tts::installer
