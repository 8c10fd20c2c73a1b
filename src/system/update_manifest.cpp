#include "system/update_manifest.h"

#include <cstdlib>
#include <mutex>

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/ids.h"
#include "core/json.h"
#include "core/time.h"
#include "system/semver.h"

#ifndef KORVANEL_UPDATE_PUBLIC_KEY
#define KORVANEL_UPDATE_PUBLIC_KEY ""
#endif

namespace korvanel::system {

namespace {

// Fixed messages double as codes: the user texts are chosen from them.

Status read_u32(JsonReader& r, std::string_view key, std::uint32_t& out) {
    std::uint64_t v = 0;
    KV_TRY_STATUS(r.required(key, v));
    if (v > 0xFFFF'FFFFull) return r.field_error(key, "json_wrong_type", "invalid value, expected u32");
    out = static_cast<std::uint32_t>(v);
    return ok_status();
}

Result<UpdateManifest> read_manifest(const JsonDocument& doc) {
    UpdateManifest m;
    KV_TRY(JsonReader r, JsonReader::open(doc, "struct UpdateManifest"));
    KV_TRY_STATUS(read_u32(r, "schemaVersion", m.schema_version));
    {
        KV_TRY(JsonReader s, r.required_record("signed", "struct SignedUpdate"));
        SignedUpdate& u = m.signed_update;
        KV_TRY_STATUS(s.required("channel", u.channel));
        KV_TRY_STATUS(s.required("version", u.version));
        KV_TRY_STATUS(s.required("publishedAt", u.published_at));
        KV_TRY_STATUS(s.required("notes", u.notes));
        KV_TRY_STATUS(s.required("downloadUrl", u.download_url));
        KV_TRY_STATUS(s.required("sha256", u.sha256));
        KV_TRY_STATUS(s.required("sizeBytes", u.size_bytes));
        KV_TRY_STATUS(s.required("minimumVersion", u.minimum_version));
        KV_TRY_STATUS(s.required("critical", u.critical));
        KV_TRY_STATUS(s.finish());
    }
    {
        KV_TRY(JsonReader s, r.required_record("signature", "struct ManifestSignature"));
        KV_TRY_STATUS(s.required("algorithm", m.signature.algorithm));
        KV_TRY_STATUS(s.required("keyId", m.signature.key_id));
        KV_TRY_STATUS(s.required("value", m.signature.value));
        KV_TRY_STATUS(s.finish());
    }
    KV_TRY_STATUS(r.finish());
    return m;
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc.ok()) return Error::coded("update_manifest_invalid_json").with_cause(doc.error());
    auto manifest = read_manifest(*doc);
    if (!manifest.ok()) return Error::coded("update_manifest_invalid_json").with_cause(manifest.error());
    return manifest;
}

std::string signed_bytes(const SignedUpdate& u) {
    std::string out = "{";
    auto member = [&out](std::string_view key) {
        if (out.size() > 1) out += ',';
        append_string(out, key);
        out += ':';
    };
    member("channel");
    append_string(out, u.channel);
    member("version");
    append_string(out, u.version);
    member("publishedAt");
    append_string(out, u.published_at);
    member("notes");
    append_string(out, u.notes);
    member("downloadUrl");
    append_string(out, u.download_url);
    member("sha256");
    append_string(out, u.sha256);
    member("sizeBytes");
    out += std::to_string(u.size_bytes);
    member("minimumVersion");
    append_string(out, u.minimum_version);
    member("critical");
    out += u.critical ? "true" : "false";
    out += '}';
    return out;
}

std::string release_key_text() {
#ifdef KORVANEL_TEST_SEAM
    // Test builds sign with a pair made at test time; the private half of the
    // real release key never exists outside the maker's signing machine.
    if (const char* test_key = std::getenv("KORVANEL_TEST_UPDATE_PUBLIC_KEY"); test_key != nullptr && *test_key) {
        return test_key;
    }
#endif
    return KORVANEL_UPDATE_PUBLIC_KEY;
}

Status parse_https_url(std::string_view text, std::string_view code) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return Error(std::string(code) + "_invalid", std::string(code) + "_invalid")
            .with_cause(Error("url_parse", parsed.error().message()));
    }
    const boost::urls::url_view u = *parsed;
    const bool public_https = u.scheme_id() == boost::urls::scheme::https && u.has_authority() &&
                              !u.encoded_host().empty() && u.encoded_user().empty() && !u.has_password();
    if (!public_https) return Error::coded(std::string(code) + "_must_be_public_https");
    return ok_status();
}

Status verify_update_manifest(const UpdateManifest& m, std::string_view release_key) {
    const SignedUpdate& u = m.signed_update;
    // 1-3: the format and the signature's description.
    if (m.schema_version != 1) return Error::coded("update_manifest_schema_unsupported");
    if (u.channel != "stable") return Error::coded("update_manifest_channel_invalid");
    if (m.signature.algorithm != "ed25519" || m.signature.key_id != kReleaseKeyId) {
        return Error::coded("update_manifest_signature_metadata_invalid");
    }
    // 4-8: versions, notes, time.
    auto version = parse_semver(u.version);
    if (!version.ok()) return Error::coded("update_version_invalid").with_cause(version.error());
    if (!version_matches_channel("stable", u.version)) return Error::coded("update_version_channel_invalid");
    if (u.notes.size() > kMaxNotesBytes) return Error::coded("update_notes_too_large");
    if (auto published = time::parse_rfc3339(u.published_at); !published.ok()) {
        return Error::coded("update_published_at_invalid").with_cause(published.error());
    }
    if (!u.minimum_version.empty()) {
        auto minimum = parse_semver(u.minimum_version);
        if (!minimum.ok()) return Error::coded("update_minimum_version_invalid").with_cause(minimum.error());
        if (!version_matches_channel("stable", u.minimum_version)) return Error::coded("update_minimum_version_channel_invalid");
        if (compare_semver(*minimum, *version) > 0) return Error::coded("update_minimum_version_after_release");
    }
    // 9-11: where the archive lies and what it must be.
    KV_TRY_STATUS(parse_https_url(u.download_url, "update_download_url"));
    bool lower_hex = u.sha256.size() == 64;
    for (char c : u.sha256) lower_hex = lower_hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!lower_hex) return Error::coded("update_sha256_invalid");
    if (u.size_bytes == 0 || u.size_bytes > kMaxArchiveBytes) return Error::coded("update_size_invalid");
    // 12-13: the key and the signature as bytes.
    std::string_view key_text = release_key;
    while (!key_text.empty() && (key_text.back() == '\n' || key_text.back() == '\r' || key_text.back() == ' ')) {
        key_text.remove_suffix(1);
    }
    while (!key_text.empty() && key_text.front() == ' ') key_text.remove_prefix(1);
    auto key = hex_decode(key_text);
    if (!key.ok()) return Error("update_public_key_invalid", "public_key: " + key.error().message());
    if (key->size() != crypto_sign_PUBLICKEYBYTES) return Error::coded("update_public_key_invalid");
    auto signature = base64_decode(m.signature.value);
    if (!signature.ok()) return Error("update_signature_invalid", "signature: " + signature.error().message());
    if (signature->size() != crypto_sign_BYTES) return Error::coded("update_signature_invalid");
    // 14-16: Ed25519 in its strict form over the canonical text: a canonical
    // S, no small-order R or key (libsodium refuses all three).
    const std::string message = signed_bytes(u);
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
    if (!sodium_ready()) return Error("update_signature_invalid", "signature error: the signature library cannot start");
    if (crypto_core_ed25519_is_valid_point(key_bytes) != 1) {
        return Error("update_public_key_invalid", "signature error: the release key is not a valid Ed25519 point");
    }
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    key_bytes) != 0) {
        return Error::coded("update_signature_invalid");
    }
    return ok_status();
}

}  // namespace korvanel::system
