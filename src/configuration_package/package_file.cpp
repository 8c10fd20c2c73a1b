// The sealed file and the archive inside it. The archive is written by hand
// over zlib so that every buffer holding plaintext is ours to wipe; it is
// read with libzip straight from the opened plaintext.
#include <argon2.h>
#include <openssl/crypto.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <set>

#include "configuration_package/configuration_package.h"
#include "configuration_package/refusals.h"
#include "core/crypto.h"
#include "core/text.h"
#include "platform/secure_random.h"

namespace korvanel::configuration_package {

namespace {

// The numbers in this sentence repeat the bounds in check_password, so a change to either has to
// be made in both.
constexpr std::string_view kPasswordText = "Mật khẩu cần ít nhất 8 ký tự (tối đa 1.024 byte).";
constexpr std::string_view kSealedTooLarge = "Gói nén vượt 256 MB.";
constexpr std::string_view kNotPackageText = "Không phải gói cấu hình .korvanel hợp lệ.";
constexpr std::string_view kWrongPasswordText =
    "Sai mật khẩu hoặc gói đã bị thay đổi/hỏng. Không có dữ liệu nào được ghi.";
constexpr std::string_view kRejectedEntryText = "duplicate/directory/symlink entry rejected";

// The three limits are 8 MiB per JSON entry, 64 MiB per asset and 528 MiB in total. Two JSON
// entries at their full 16 MiB still leave 512 MiB for assets. read_archive applies them to
// unpacked sizes.
constexpr std::uint64_t kJsonEntryLimit = 8'388'608;
constexpr std::uint64_t kAssetEntryLimit = 67'108'864;
constexpr std::uint64_t kExpandedLimit = 553'648'128;
// Counts every entry in the archive, the two JSON documents included.
constexpr zip_int64_t kMaxEntries = 4098;

Error file_invalid(std::string_view text) { return Error(std::string(kInvalidCode), std::string(text)); }

// ---- records ----

Status only_members(const Json& value, std::initializer_list<std::string_view> members, std::string_view record) {
    // A value that is not an object passes here with no complaint; each caller opens it with
    // JsonReader straight afterwards.
    if (!value.is_object()) return ok_status();
    for (const auto& [key, member] : value.items()) {
        bool known = false;
        for (auto m : members) known = known || m == key;
        if (known) continue;
        std::string expected;
        // Builds the list for the message: for FileIdentity it grows from `bytes` to `bytes`,
        // `sha256`, the comma being added once the text is no longer empty.
        for (auto m : members) expected += (expected.empty() ? "`" : ", `") + std::string(m) + "`";
        return Error("json_unknown_field", "unknown field `" + key + "` in " + std::string(record) +
                                               ", expected one of " + expected);
    }
    return ok_status();
}

// Both members are required, so an identity with only a size or only a hash is refused together
// with the whole manifest.
Result<FileIdentity> read_identity(const Json& value, const std::string& path) {
    KV_TRY_STATUS(only_members(value, {"bytes", "sha256"}, "FileIdentity"));
    KV_TRY(auto r, JsonReader::open(value, "FileIdentity"));
    FileIdentity out;
    KV_TRY_STATUS(r.required("bytes", out.bytes));
    KV_TRY_STATUS(r.required("sha256", out.sha256));
    KV_TRY_STATUS(r.finish());
    return out;
}

// Keeps the order of the sequence and stops at the first item that read refuses, returning that
// item's error. An empty sequence gives an empty vector; name serves only the wrong-type message.
template <class T, class Read>
Result<std::vector<T>> read_list(const Json& value, std::string_view name, Read read) {
    if (!value.is_array()) return Error("json_wrong_type", std::string(name) + ": expected a sequence");
    std::vector<T> out;
    for (const auto& item : value) {
        KV_TRY(auto one, read(item));
        out.push_back(std::move(one));
    }
    return out;
}

// Checks only that the outer value is a map; the documents under its keys are copied as they are,
// whatever their type.
Result<std::map<std::string, Json>> read_document_map(const Json& value, std::string_view name) {
    if (!value.is_object()) return Error("json_wrong_type", std::string(name) + ": expected a map");
    std::map<std::string, Json> out;
    for (const auto& [key, member] : value.items()) out.emplace(key, member);
    return out;
}

// ---- the archive writer ----

void put16(std::string& out, std::uint32_t v) {
    // ZIP numbers are little-endian, so the low byte goes first.
    out.push_back(char(v & 0xff));
    out.push_back(char((v >> 8) & 0xff));
}
// Writes the low half, then the high half: 0x04034b50 becomes the bytes 50 4b 03 04, the "PK" mark
// that begins a local header.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// Compresses the whole input in one call. The negative window size asks zlib for raw deflate data
// without its own header and checksum, which is the form a ZIP entry holds; a positive one would
// make the entries unreadable.
Result<std::string> deflate_raw(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return Error("zip_write_failed", "deflate init failed");
    }
    // deflateBound gives the largest size this input can need, so one deflate call with Z_FINISH
    // has room to complete. That is why anything other than Z_STREAM_END counts as failure below.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // Cuts the buffer from the bound down to the bytes produced, since the caller takes size() as
    // the compressed size.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) {
        // Even a partial result is derived from plaintext, so it is wiped before the error goes
        // back.
        wipe(out);
        return Error("zip_write_failed", "deflate failed");
    }
    return out;
}

// Entries with the fixed 1980-01-01 00:00:00 time, deflate, Unix mode 0600
// of a regular file, UTF-8 names; no directories, no comment, no ZIP64 (the
// package limits keep every offset below 4 GiB).
class ArchiveWriter {
public:
    // Both buffers are wiped here, so a writer abandoned after a failed add leaves its contents no
    // longer than one that finished.
    ~ArchiveWriter() {
        wipe(body_);
        wipe(directory_);
    }
    // Appends one entry to body_ and its matching record to directory_. The two must describe the
    // same sizes, checksum, name and offset, because readers find entries through the directory.
    // Names are not checked for duplicates here.
    Status add(std::string_view name, std::string_view data) {
        KV_TRY(auto packed, deflate_raw(data));
        // ZIP wants the checksum of the uncompressed bytes, so it is taken from data and not from
        // packed.
        const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                          static_cast<uInt>(data.size())));
        // Taken before anything is appended, so it points at this entry's local header; the
        // central record stores it at its end.
        const auto offset = static_cast<std::uint32_t>(body_.size());
        // DOS dates hold years since 1980 from bit 9, the month from bit 5 and the day below: 0, 1
        // and 1 give 33. A zero month or day would not be a valid date.
        constexpr std::uint32_t kDosDate = (0u << 9) | (1u << 5) | 1u;
        // Local header.
        put32(body_, 0x04034b50);
        // From here the field order and widths are fixed by the ZIP format: version needed, flags,
        // method 8 for deflate, time, date, checksum, compressed size, full size, name length and
        // extra length. Together with the signature they take 30 bytes.
        put16(body_, 20);
        put16(body_, 0x0800);  // UTF-8 names
        put16(body_, 8);
        put16(body_, 0);
        put16(body_, kDosDate);
        put32(body_, crc);
        put32(body_, static_cast<std::uint32_t>(packed.size()));
        put32(body_, static_cast<std::uint32_t>(data.size()));
        put16(body_, static_cast<std::uint32_t>(name.size()));
        put16(body_, 0);
        body_.append(name);
        body_.append(packed);
        // wipe also empties the string, so packed.size() is 0 from here on and the central record
        // has to work the compressed size out another way.
        wipe(packed);
        // Central record.
        put32(directory_, 0x02014b50);
        // The high byte names the system that made the entry. Value 3, Unix, is what gives the
        // mode bits written below their meaning.
        put16(directory_, (3u << 8) | 20);  // made by Unix
        put16(directory_, 20);
        put16(directory_, 0x0800);
        put16(directory_, 8);
        put16(directory_, 0);
        put16(directory_, kDosDate);
        put32(directory_, crc);
        // The compressed size is what body_ gained, less the 30-byte header and the name. With
        // offset 0, the 13-byte name manifest.json and 100 packed bytes, body_ is 143 long and 143
        // - 0 - 30 - 13 gives 100.
        put32(directory_, static_cast<std::uint32_t>(body_.size() - offset - 30 - name.size()));
        put32(directory_, static_cast<std::uint32_t>(data.size()));
        put16(directory_, static_cast<std::uint32_t>(name.size()));
        // These four zeros are the extra length, comment length, disk number and internal
        // attributes.
        put16(directory_, 0);
        put16(directory_, 0);
        put16(directory_, 0);
        put16(directory_, 0);
        // The Unix mode sits in the upper 16 bits of the external attributes. Octal 0100600 is a
        // regular file its owner may read and write, which passes the type test in read_archive.
        put32(directory_, (0100600u) << 16);
        put32(directory_, offset);
        directory_.append(name);
        ++count_;
        // Stops a growing archive early, right after the entry that crossed the limit. The
        // directory is not counted here, so write_package measures the finished archive again.
        if (body_.size() > kMaxArchiveSize) return Error(std::string(kPackageTooLargeCode), std::string(kSealedTooLarge));
        return ok_status();
    }
    // Joins entries, directory and the 22-byte end record. It copies and leaves body_ and
    // directory_ in place, so their plaintext remains until the writer is destroyed.
    std::string finish() {
        std::string out;
        // Reserving the exact final size keeps the appends from reallocating, which would leave an
        // unwiped copy of the plaintext behind.
        out.reserve(body_.size() + directory_.size() + 22);
        out.append(body_);
        out.append(directory_);
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        // The format asks for the entry count twice, on this disk and overall; they are equal in a
        // single-part archive. Both fields are 16 bits wide.
        put16(out, count_);
        put16(out, count_);
        put32(out, static_cast<std::uint32_t>(directory_.size()));
        // The directory follows the entries directly, so its offset is the length of body_.
        put32(out, static_cast<std::uint32_t>(body_.size()));
        put16(out, 0);
        return out;
    }

private:
    std::string body_;
    std::string directory_;
    std::uint32_t count_ = 0;
};

// ---- the archive reader ----

struct ZipDiscard {
    // Discarding closes the archive without trying to write anything back.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Takes the message before zip_error_fini, which releases what the error holds. The error must not
// be used again after this call.
Error zip_failure(zip_error_t* error) {
    Error out("zip_read_failed", zip_error_strerror(error));
    zip_error_fini(error);
    return out;
}

// Wipes a buffer on every way out of a scope.
struct WipeOnExit {
    // Holds a reference, so the string has to be declared before the guard and outlive it. What
    // gets wiped is whatever the string contains when the scope ends.
    std::string& secret;
    ~WipeOnExit() { wipe(secret); }
};

// Turns the opened archive into a package, refusing it at the first bad entry. It checks names,
// types, sizes and the presence of both JSON documents; whether assets agree with the manifest is
// left to validate_package, which read_package calls next.
Result<ConfigurationPackage> read_archive(std::string& plain) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads from plain directly, so plain must stay
    // unchanged until the archive is discarded.
    zip_source_t* source = zip_source_buffer_create(plain.data(), plain.size(), 0, &error);
    if (source == nullptr) return zip_failure(&error);
    std::unique_ptr<zip_t, ZipDiscard> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        // A failed open leaves the source with the caller; after a successful one the archive owns
        // it, and freeing it here would free it twice.
        zip_source_free(source);
        return zip_failure(&error);
    }
    zip_error_fini(&error);
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    if (entries > kMaxEntries) return file_invalid("too many package entries");

    ConfigurationPackage package;
    std::set<std::string> seen;
    bool have_manifest = false, have_configuration = false;
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), index, 0, &st) != 0 || st.name == nullptr) {
            return Error("zip_read_failed", zip_strerror(archive.get()));
        }
        // libzip hands out the stored name as UTF-8, or its code page 437
        // reading when it is not UTF-8.
        const std::string name = st.name;
        // Names are compared in lower case, so A.png and a.png count as duplicates; on a file
        // system that ignores case they would be one file.
        if (!seen.insert(text::to_lower_full(name)).second) return file_invalid(kRejectedEntryText);
        if (name.ends_with('/') || name.ends_with('\\')) return file_invalid(kRejectedEntryText);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) != 0) {
            return Error("zip_read_failed", zip_strerror(archive.get()));
        }
        // The file type is in the upper half of the attributes for Unix entries. A regular file is
        // 0x8000, giving 0 under this mask, while a directory (0x4000) gives 0x4000 and a symlink
        // (0xA000) gives 0x2000. An entry with no type bits also passes.
        if (opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0x7000) != 0) return file_invalid(kRejectedEntryText);
        const bool is_manifest = name == "manifest.json", is_configuration = name == "configuration.json";
        std::uint64_t limit = kJsonEntryLimit;
        if (!is_manifest && !is_configuration) {
            if (!is_allowed_package_path(name)) {
                return file_invalid("Gói chứa đường dẫn hoặc loại file không được phép.");
            }
            limit = kAssetEntryLimit;
        }
        // The limits below rest on the declared size, and they are applied before any memory is
        // reserved or data unpacked for the entry.
        if ((st.valid & ZIP_STAT_SIZE) == 0) return Error("zip_read_failed", "entry without a size");
        if (st.size > limit) return file_invalid("asset exceeds size limit");
        if (total + st.size < total) return file_invalid(refusals::kSizeOverflow);
        total += st.size;
        if (total > kExpandedLimit) return file_invalid("expanded package too large");

        std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive.get(), index, 0));
        if (!file) return Error("zip_read_failed", zip_strerror(archive.get()));
        // Reserves one byte more than declared. For a declared 10 the buffer is 11: an honest
        // stream ends at 10, a longer one reaches 11, and a short one stops below 10. An empty
        // entry still gets one byte to read into.
        std::string content(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, limit)) + 1, '\0');
        std::size_t got = 0;
        // zip_fread may return fewer bytes than asked, so reading goes on until the stream ends or
        // the buffer is full.
        while (got < content.size()) {
            const zip_int64_t n = zip_fread(file.get(), content.data() + got, content.size() - got);
            if (n < 0) {
                Error failure("zip_read_failed", zip_file_strerror(file.get()));
                wipe(content);
                return failure;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A stream longer than declared shows as the one extra byte read.
        if (got > limit || got != st.size) {
            wipe(content);
            return file_invalid("incomplete/oversized entry");
        }
        // Drops the spare byte, which would otherwise become part of the JSON text or the asset.
        content.resize(got);
        if (is_manifest) {
            KV_TRY(package.manifest, read_manifest(content));
            have_manifest = true;
        } else if (is_configuration) {
            // The configuration text carries opened secrets, so it is wiped whether or not
            // read_snapshot succeeds.
            WipeOnExit guard{content};
            KV_TRY(package.snapshot, read_snapshot(content));
            have_configuration = true;
        } else {
            package.assets.emplace(name, std::move(content));
        }
    }
    // The two documents may stand anywhere in the archive, so their absence is known only after
    // the last entry.
    if (!have_manifest) return file_invalid("missing manifest");
    if (!have_configuration) return file_invalid("missing configuration");
    return package;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on a buffer about to be dropped may be optimised
// away. The string is empty afterwards, so any size still needed must be taken first.
void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// ---- records ----

OrderedJson to_json(const ConfigurationManifest& manifest) {
    OrderedJson files = OrderedJson::object();
    for (const auto& [path, identity] : manifest.files) {
        files[path] = OrderedJson{{"bytes", identity.bytes}, {"sha256", identity.sha256}};
    }
    return OrderedJson{{"product", manifest.product},
                       {"schemaVersion", manifest.schema_version},
                       {"sourceVersion", manifest.source_version},
                       {"createdAt", manifest.created_at},
                       {"files", std::move(files)}};
}

// The result holds any secret in the snapshot in plain form, so write_package wipes the text made
// from it. Names here have to stay in step with read_snapshot.
OrderedJson to_json(const Snapshot& snapshot) {
    OrderedJson settings = OrderedJson::object(), scoped = OrderedJson::object();
    for (const auto& [key, value] : snapshot.settings) settings[key] = value;
    for (const auto& [key, value] : snapshot.scoped) scoped[key] = value;
    OrderedJson memberships = OrderedJson::array(), assets = OrderedJson::array();
    for (const auto& m : snapshot.memberships) {
        memberships.push_back(
            OrderedJson{{"platform", m.platform}, {"levelName", m.level_name}, {"amountVnd", m.amount_vnd}});
    }
    for (const auto& a : snapshot.throwing_assets) {
        assets.push_back(OrderedJson{{"id", a.id}, {"name", a.name}, {"kind", a.kind}});
    }
    return OrderedJson{{"settings", std::move(settings)},
                       {"scoped", std::move(scoped)},
                       {"timerRule", snapshot.timer_rule},
                       {"memberships", std::move(memberships)},
                       {"throwingAssets", std::move(assets)}};
}

// Unknown members are refused before the required ones are read, so a manifest with both faults is
// reported for the unknown field.
Result<ConfigurationManifest> read_manifest(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY_STATUS(only_members(doc.value, {"product", "schemaVersion", "sourceVersion", "createdAt", "files"},
                               "ConfigurationManifest"));
    KV_TRY(auto r, JsonReader::open(doc, "ConfigurationManifest"));
    ConfigurationManifest out;
    KV_TRY_STATUS(r.required("product", out.product));
    KV_TRY_STATUS(r.required("schemaVersion", out.schema_version));
    KV_TRY_STATUS(r.required("sourceVersion", out.source_version));
    KV_TRY_STATUS(r.required("createdAt", out.created_at));
    Json files;
    KV_TRY_STATUS(r.required("files", files));
    KV_TRY_STATUS(r.finish());
    if (!files.is_object()) return Error("json_wrong_type", "files: expected a map");
    for (const auto& [path, value] : files.items()) {
        KV_TRY(auto identity, read_identity(value, path));
        out.files.emplace(path, std::move(identity));
    }
    return out;
}

// Reads the outer members as raw JSON first and converts them only once the whole outline is
// complete. One bad membership or asset fails the entire snapshot, so no partial one is returned.
Result<Snapshot> read_snapshot(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY_STATUS(only_members(doc.value, {"settings", "scoped", "timerRule", "memberships", "throwingAssets"},
                               "Snapshot"));
    KV_TRY(auto r, JsonReader::open(doc, "Snapshot"));
    Json settings, scoped, memberships, assets;
    Snapshot out;
    KV_TRY_STATUS(r.required("settings", settings));
    KV_TRY_STATUS(r.required("scoped", scoped));
    KV_TRY_STATUS(r.required("timerRule", out.timer_rule));
    KV_TRY_STATUS(r.required("memberships", memberships));
    KV_TRY_STATUS(r.required("throwingAssets", assets));
    KV_TRY_STATUS(r.finish());
    KV_TRY(out.settings, read_document_map(settings, "settings"));
    KV_TRY(out.scoped, read_document_map(scoped, "scoped"));
    KV_TRY(out.memberships, read_list<Membership>(memberships, "memberships", [](const Json& v) -> Result<Membership> {
               KV_TRY_STATUS(only_members(v, {"platform", "levelName", "amountVnd"}, "Membership"));
               KV_TRY(auto m, JsonReader::open(v, "Membership"));
               Membership one;
               KV_TRY_STATUS(m.required("platform", one.platform));
               KV_TRY_STATUS(m.required("levelName", one.level_name));
               KV_TRY_STATUS(m.required("amountVnd", one.amount_vnd));
               KV_TRY_STATUS(m.finish());
               return one;
           }));
    KV_TRY(out.throwing_assets, read_list<Asset>(assets, "throwingAssets", [](const Json& v) -> Result<Asset> {
               KV_TRY_STATUS(only_members(v, {"id", "name", "kind"}, "Asset"));
               KV_TRY(auto a, JsonReader::open(v, "Asset"));
               Asset one;
               KV_TRY_STATUS(a.required("id", one.id));
               KV_TRY_STATUS(a.required("name", one.name));
               KV_TRY_STATUS(a.required("kind", one.kind));
               KV_TRY_STATUS(a.finish());
               return one;
           }));
    return out;
}

// ---- the sealed file ----

Status check_password(std::string_view password) {
    // Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. "mật
    // khẩu" with precomposed letters is 12 bytes but 8 characters, so it just passes. The upper
    // bound is in bytes.
    std::size_t characters = 0;
    for (const unsigned char c : password) characters += (c & 0xC0) != 0x80;
    if (password.size() > 1024 || characters < 8) return Error(std::string(kPasswordCode), std::string(kPasswordText));
    return ok_status();
}

// Sealing and opening both come through here, so a password outside the bounds gets the password
// error instead of the wrong-password one. The caller owns the returned key and has to wipe it.
Result<std::string> derive_key(std::string_view password, std::string_view salt) {
    KV_TRY_STATUS(check_password(password));
    std::string key(crypto::aes_key_size, '\0');
    // Argon2id with 2 passes, 19,456 KiB of memory and 1 lane. These costs are not stored in the
    // package, so changing one gives a different key and existing packages no longer open.
    const int rc = argon2id_hash_raw(2, 19'456, 1, password.data(), password.size(), salt.data(), salt.size(),
                                     key.data(), key.size());
    if (rc != ARGON2_OK) {
        wipe(key);
        return Error(std::string(kSealCode), "Không tạo được khóa bảo vệ gói.");
    }
    return key;
}

// Builds the archive, then seals it as header, ciphertext and tag. The header is the magic, a
// 16-byte salt and a 12-byte nonce; open_envelope cuts the file at the same offsets, which need
// the magic to be 8 bytes long.
Result<std::string> write_package(const ConfigurationPackage& package, std::string_view password) {
    std::string archive;
    {
        ArchiveWriter writer;
        KV_TRY_STATUS(writer.add("manifest.json", write_ordered(to_json(package.manifest))));
        std::string configuration = write_ordered(to_json(package.snapshot));
        // The status is kept and returned only after the wipe, so a failed add does not leave the
        // configuration text behind.
        const Status added = writer.add("configuration.json", configuration);
        wipe(configuration);
        KV_TRY_STATUS(added);
        for (const auto& [path, bytes] : package.assets) KV_TRY_STATUS(writer.add(path, bytes));
        // The writer's scope ends here, so its own copy of the plaintext is wiped before the slow
        // key derivation starts.
        archive = writer.finish();
    }
    WipeOnExit archive_guard{archive};
    if (archive.size() > kMaxArchiveSize) return Error(std::string(kPackageTooLargeCode), std::string(kSealedTooLarge));
    std::string header(kMagic);
    // 16 bytes of salt and 12 of nonce, drawn anew for each package. AES-GCM loses its protection
    // if a nonce repeats under one key, so neither part may be fixed or reused.
    std::string random(28, '\0');
    if (!platform::fill_secure_random({reinterpret_cast<std::uint8_t*>(random.data()), random.size()}).ok()) {
        return Error(std::string(kSealCode), "secure random failed");
    }
    header += random;
    KV_TRY(auto key, derive_key(password, std::string_view(header).substr(8, 16)));
    WipeOnExit key_guard{key};
    // The header is passed as authenticated data: it stays readable, but changing any byte of it
    // makes opening fail, just like a change to the ciphertext.
    auto sealed = crypto::aes256gcm_seal_with_nonce(key, std::string_view(header).substr(24, 12), archive, header);
    if (!sealed.ok()) return Error(std::string(kSealCode), "Không mã hóa được gói.");
    std::string out;
    out.reserve(header.size() + sealed->ciphertext.size() + sealed->tag.size());
    out += header;
    out += sealed->ciphertext;
    out += sealed->tag;
    return out;
}

Result<std::string> open_envelope(std::string_view file, std::string_view password) {
    // The size test comes before the slicing, since the ciphertext length below would wrap around
    // in a file shorter than header plus tag. It also spares the costly key derivation for files
    // that are plainly something else.
    if (file.size() < kMinFileSize || file.size() > kMaxFileSize || !file.starts_with(kMagic)) {
        return Error(std::string(kNotPackageCode), std::string(kNotPackageText));
    }
    KV_TRY(auto key, derive_key(password, file.substr(8, 16)));
    WipeOnExit key_guard{key};
    crypto::Sealed sealed;
    sealed.nonce = std::string(file.substr(24, 12));
    sealed.ciphertext = std::string(file.substr(kHeaderSize, file.size() - kHeaderSize - 16));
    sealed.tag = std::string(file.substr(file.size() - 16));
    auto opened = crypto::aes256gcm_open(key, sealed, file.substr(0, kHeaderSize));
    // AES-GCM fails in the same way for a wrong key and for altered data, so one message has to
    // cover both.
    if (!opened.ok()) return Error(std::string(kSealCode), std::string(kWrongPasswordText));
    return opened;
}

Result<ConfigurationPackage> read_package(std::string_view file, std::string_view password) {
    // The opened archive is needed only while it is read: the package keeps its own copies, so the
    // guard can wipe plain on return. The package itself still holds secrets in plain form.
    KV_TRY(auto plain, open_envelope(file, password));
    WipeOnExit plain_guard{plain};
    KV_TRY(auto package, read_archive(plain));
    KV_TRY_STATUS(validate_package(package));
    return package;
}

// The sign-in is left out of the asset count but its size is included in bytes. The settings
// figure adds 1 to both maps, so 10 settings and 3 scoped ones show as 14.
Json preview(const ConfigurationPackage& package) {
    std::uint64_t bytes = 0, assets = 0;
    for (const auto& [path, content] : package.assets) {
        bytes += content.size();
        if (!path.starts_with("connections/")) ++assets;
    }
    return Json{{"sourceVersion", package.manifest.source_version},
                {"createdAt", package.manifest.created_at},
                {"settings", package.snapshot.settings.size() + package.snapshot.scoped.size() + 1},
                {"assets", assets},
                {"bytes", bytes},
                {"hasGoogleLogin", package.assets.contains("connections/google.dpapi")}};
}

}  // namespace korvanel::configuration_package
