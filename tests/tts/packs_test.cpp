// The installer's tar reader and the two pack unpackers, on archives built
// here byte by byte (ustar, GNU long names, pax paths, links) and compressed
// with the real zstd and gzip encoders.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "harness/temp_root.h"
#include "tts/installer/packs.h"
#include "tts/installer/tar_reader.h"

namespace korvanel::tts::installer {
namespace {

namespace fs = std::filesystem;

// One tar archive, written the way GNU tar and Python's tarfile write them.
class TarBuilder {
public:
    TarBuilder& file(const std::string& name, const std::string& data) { return entry(name, '0', data); }
    TarBuilder& folder(const std::string& name) { return entry(name, '5', ""); }
    // Writes a header without data, with the type flag as given and the target in the link field.
    // The tests use '1' for a hard link, '2' for a symbolic link and, with an empty target, '6'
    // for a fifo.
    TarBuilder& link(const std::string& name, char type, const std::string& target) {
        return entry(name, type, "", target);
    }
    // GNU tar carries a long name as the data of an 'L' entry, ended by a NUL, directly before the
    // entry it names. That entry keeps a name cut to 99 characters, so a reader that skipped the
    // 'L' entry would report a wrong name, not an error.
    TarBuilder& gnu_long_file(const std::string& name, const std::string& data) {
        entry("././@LongLink", 'L', name + std::string(1, '\0'));
        return entry(name.substr(0, 99), '0', data);
    }
    TarBuilder& pax_file(const std::string& path, const std::string& data) {
        std::string record = " path=" + path + "\n";
        // A pax record starts with its own length in decimal, and that number counts its own
        // digits too. The search climbs from the shortest possible length until it fits: the path
        // "ab" makes 9 bytes without the number, 10 fails since 2 + 9 is 11, and 11 fits.
        std::size_t length = record.size() + 1;
        while (std::to_string(length).size() + record.size() != length) ++length;
        entry("PaxHeaders/x", 'x', std::to_string(length) + record);
        return entry("short-name", '0', data);
    }
    TarBuilder& ustar_prefixed(const std::string& prefix, const std::string& name, const std::string& data) {
        return entry(name, '0', data, "", prefix);
    }
    // Appends the bytes as they are, without padding or checksum, for headers that entry() would
    // not write. The caller must bring whole 512-byte blocks, or the entries behind them shift.
    TarBuilder& raw(const std::string& bytes) {
        out_ += bytes;
        return *this;
    }
    // Two zero blocks mark the end of a tar archive. They go on a copy, so a finished builder can
    // still be extended.
    std::string finish() const { return out_ + std::string(1024, '\0'); }

private:
    // Appends one 512-byte ustar header, the data and its padding. Fields not written stay zero
    // from the fill. Names over 100 bytes and prefixes over 155 are cut silently, so longer ones
    // need the GNU or pax helpers, which put the full name in an entry ahead.
    TarBuilder& entry(const std::string& name, char type, const std::string& data, const std::string& target = "",
                      const std::string& prefix = "") {
        std::string h(512, '\0');
        std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
        std::snprintf(h.data() + 100, 8, "%07o", 0644);
        std::snprintf(h.data() + 108, 8, "%07o", 0);
        std::snprintf(h.data() + 116, 8, "%07o", 0);
        std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
        std::snprintf(h.data() + 136, 12, "%011o", 0);
        h[156] = type;
        std::memcpy(h.data() + 157, target.data(), std::min<std::size_t>(target.size(), 100));
        // The literal is split because "\000" would be read as one octal escape. The eight bytes
        // are the magic with its NUL and the version "00".
        std::memcpy(h.data() + 257, "ustar\0" "00", 8);
        std::memcpy(h.data() + 345, prefix.data(), std::min<std::size_t>(prefix.size(), 155));
        // The checksum is summed with its own field counted as eight spaces, so this has to follow
        // the other fields and come before the sum. A field changed later would leave the header
        // invalid.
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        // Six octal digits and a NUL overwrite seven of the eight spaces, and the last space
        // stays. The largest possible sum, 512 times 255 or 130,560, fits into six octal digits.
        std::snprintf(h.data() + 148, 8, "%06o", sum);
        out_ += h;
        out_ += data;
        // Pads to the next 512-byte boundary: 1500 bytes leave 476 in the last block and need 36
        // more. The outer remainder turns a full 512 into 0 when the data already ends on a
        // boundary.
        out_ += std::string((512 - data.size() % 512) % 512, '\0');
        return *this;
    }
    std::string out_;
};

std::string zstd_of(const std::string& tar) {
    std::string out(ZSTD_compressBound(tar.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), tar.data(), tar.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

std::string gzip_of(const std::string& tar) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The stream is finished in one deflate call, which returns Z_STREAM_END only if the output
    // has room for everything, so the buffer is sized for the worst case first.
    std::string out(deflateBound(&z, tar.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tar.data()));
    z.avail_in = static_cast<uInt>(tar.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a match with non-empty text also
// proves that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Listed {
    std::string name;
    // Holds a single element, the entry's data, which the tests read as paths[0].
    std::vector<std::string> paths;
};

// Drains an archive through open, next and read. On a failure it stores the code and returns the
// entries read so far; on success it leaves error alone, so callers pass in an empty string. A
// result that is ok but holds no entry marks the end of the archive.
std::vector<Listed> read_all(const fs::path& archive, Compression compression, std::string* error = nullptr) {
    std::vector<Listed> out;
    auto reader = TarReader::open(archive, compression);
    if (!reader.ok()) {
        if (error) *error = reader.error().code();
        return out;
    }
    for (;;) {
        auto entry = (*reader)->next();
        if (!entry.ok()) {
            if (error) *error = entry.error().code();
            return out;
        }
        if (!*entry) return out;
        std::string data(static_cast<std::size_t>((*entry)->size), '\0');
        auto got = (*reader)->read(data.data(), data.size());
        if (!got.ok()) {
            if (error) *error = got.error().code();
            return out;
        }
        // Cutting to the count really read makes a short read show up as missing bytes in the
        // comparison, not as trailing zeros.
        data.resize(*got);
        out.push_back({(*entry)->path, {data}});
    }
}

TEST(PackPath, SplitsOnBothSeparatorsAndRefusesEscapes) {
    struct Case {
        std::string path;
        std::optional<std::string> normalized;
    };
    // A ".." part is refused wherever it stands, even in "a\\..", which would not leave the root,
    // while "..." is an ordinary name. Empty and "." parts drop out, so "./" is valid with no
    // parts left. Also refused are a leading separator, a drive letter with or without a
    // separator, a NUL inside the name and bytes that are not UTF-8.
    const std::vector<Case> cases = {
        {"models/a.onnx", "models/a.onnx"},
        {"models\\a.onnx", "models/a.onnx"},
        {"./manifest.json", "manifest.json"},
        {"./", ""},
        {".", ""},
        {"models//sub/./a.onnx/", "models/sub/a.onnx"},
        {"models/.../a", "models/.../a"},
        {"..\\evil.onnx", std::nullopt},
        {"models/../../evil", std::nullopt},
        {"a\\..", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\evil", std::nullopt},
        {"C:evil", std::nullopt},
        {"c:\\evil", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"bad\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parts = pack_path_components(c.path);
        ASSERT_EQ(parts.has_value(), c.normalized.has_value()) << c.path;
        if (parts) {
            EXPECT_EQ(normalized_pack_path(*parts), *c.normalized) << c.path;
        }
    }
}

class PackTest : public ::testing::Test {
protected:
    korvanel::testing::TempRoot root_;
    fs::path dir() const { return root_.path(); }
    fs::path archive(const std::string& tar, const std::string& name = "pack.tar.zst") {
        const fs::path p = dir() / name;
        write_file(p, zstd_of(tar));
        return p;
    }
};

TEST_F(PackTest, ReaderHonoursLongNamesPaxPathsAndBothCompressions) {
    // This name has 161 characters, over the 100 of the header's name field, so it needs the GNU
    // long form. The pax name has one part of 200 characters, too long for both the name field and
    // the 155-byte prefix, and a letter outside ASCII.
    const std::string long_name = std::string(150, 'n') + "/model.onnx";
    const std::string pax_name = "pax/" + std::string(200, 'p') + "/ý.json";
    const std::string tar = TarBuilder()
                                .folder("models/")
                                .file("models/a.onnx", "abc")
                                .gnu_long_file(long_name, std::string(1500, 'x'))
                                .pax_file(pax_name, "{}")
                                .ustar_prefixed("deep/prefix", "b.bin", "b")
                                .link("evil", '2', "/etc/passwd")
                                .finish();
    write_file(dir() / "a.tar.zst", zstd_of(tar));
    write_file(dir() / "a.tar.gz", gzip_of(tar));
    for (const auto& [path, compression] : {std::pair{dir() / "a.tar.zst", Compression::zstd},
                                            std::pair{dir() / "a.tar.gz", Compression::gzip}}) {
        std::string error;
        const auto all = read_all(path, compression, &error);
        EXPECT_EQ(error, "") << path;
        // The 'L' and 'x' headers are used up by the entries they describe and are not listed. The
        // symbolic link is listed like the others: refusing links is the work of the unpackers,
        // not of the reader.
        ASSERT_EQ(all.size(), 6u) << path;
        EXPECT_EQ(all[0].name, "models/");
        EXPECT_EQ(all[1].paths[0], "abc");
        EXPECT_EQ(all[2].name, long_name);
        EXPECT_EQ(all[2].paths[0], std::string(1500, 'x'));
        EXPECT_EQ(all[3].name, pax_name);
        EXPECT_EQ(all[4].name, "deep/prefix/b.bin");
        EXPECT_EQ(all[5].name, "evil");
    }
}

TEST_F(PackTest, ReaderRefusesDamagedArchives) {
    const std::string tar = TarBuilder().file("a.onnx", std::string(4000, 'a')).finish();
    const std::string zst = zstd_of(tar);
    write_file(dir() / "cut.tar.zst", zst.substr(0, zst.size() / 2));
    const std::string gz = gzip_of(tar);
    // The gzip trailer takes eight bytes, so dropping twelve also cuts into the compressed data.
    write_file(dir() / "cut.tar.gz", gz.substr(0, gz.size() - 12));
    std::string bad_sum = tar;
    // Changing the first letter of the name after the header was summed leaves a stored checksum
    // that is one too low.
    bad_sum[0] = 'b';
    write_file(dir() / "sum.tar.zst", zstd_of(bad_sum));
    // The compression is intact here. Behind the 512-byte header only 188 of the 4000 data bytes
    // are left, so the tar layer itself has to notice the early end.
    write_file(dir() / "short.tar.zst", zstd_of(tar.substr(0, 700)));
    write_file(dir() / "garbage.tar.zst", "not a zstd stream at all");
    for (const auto& [name, compression] :
         {std::pair{"cut.tar.zst", Compression::zstd}, std::pair{"cut.tar.gz", Compression::gzip},
          std::pair{"sum.tar.zst", Compression::zstd}, std::pair{"short.tar.zst", Compression::zstd},
          std::pair{"garbage.tar.zst", Compression::zstd}}) {
        std::string error;
        (void)read_all(dir() / name, compression, &error);
        EXPECT_EQ(error, "tar_archive_invalid") << name;
    }
    std::string error;
    (void)read_all(dir() / "missing.tar.zst", Compression::zstd, &error);
    EXPECT_EQ(error, "tar_open_failed");
}

// A voice pack case: the archive's entries, what the manifest lists, and the
// error the install must end with ("" for success).
struct VoiceCase {
    std::string label;
    TarBuilder tar;
    PackAssetIndex listed;
    std::string error;
};

std::string digest(const std::string& data) { return crypto::sha256_hex(data); }

TEST_F(PackTest, VoicePackTable) {
    const std::string content = "content-model", pitch = "pitch-model", voice = "voice-model";
    const PackAssetIndex index = {{"models/content.onnx", {content.size(), digest(content)}},
                                  {"models/pitch.onnx", {pitch.size(), digest(pitch)}},
                                  {"models/voices/a.onnx", {voice.size(), digest(voice)}}};
    // Returns a new builder on each call, so a row can add entries without touching the others.
    // The names mix a backslash and a leading "./" while the index has one plain spelling, so they
    // match only after being normalized.
    auto good = [&] {
        return TarBuilder()
            .folder("./")
            .file("manifest.json", "{manifest}")
            .folder("models/")
            .file("models/content.onnx", content)
            .file("models\\pitch.onnx", pitch)
            .file("./models/voices/a.onnx", voice);
    };
    PackAssetIndex upper = index;
    for (char& c : upper["models/pitch.onnx"].sha256) c = static_cast<char>(std::toupper(c));
    // The manifest and 31 folders make 32 entries, the accepted maximum, and the copy takes one
    // more. Folders therefore count just as files do.
    TarBuilder thirty_two = TarBuilder().file("./manifest.json", "{manifest}");
    for (int i = 0; i < 31; ++i) thirty_two.folder("d" + std::to_string(i) + "/");
    TarBuilder thirty_three = thirty_two;
    thirty_three.folder("one-too-many/");
    PackAssetIndex wrong_digest = index;
    // The recorded size stays right, so this row gets past the size check and fails on the digest.
    wrong_digest["models/content.onnx"].sha256 = digest("something else");

    std::vector<VoiceCase> cases;
    cases.push_back({"folder, then manifest, then assets", good(), index, ""});
    cases.push_back({"upper-case digest", good(), upper, ""});
    cases.push_back({"exactly 32 entries", thirty_two, {}, ""});
    cases.push_back({"33 entries", thirty_three, {}, "rvc_pack_file_count_invalid"});
    cases.push_back({"model first", TarBuilder().file("models/content.onnx", content).file("manifest.json", "{}"),
                     index, "rvc_pack_manifest_must_be_first"});
    // The index lists evil.onnx with the right size and digest, so the path is the one thing left
    // to refuse.
    cases.push_back({"backslash escape", TarBuilder().file("manifest.json", "{}").file("..\\evil.onnx", "evil"),
                     {{"evil.onnx", {4, digest("evil")}}}, "rvc_pack_path_invalid"});
    // No manifest comes before the link, yet the error names the link: the kind of an entry is
    // judged ahead of the missing manifest.
    cases.push_back({"symlink", TarBuilder().folder("models/").link("models/content.onnx", '2', "/etc/passwd"),
                     index, "rvc_pack_special_entry_forbidden"});
    cases.push_back({"hard link", TarBuilder().file("manifest.json", "{}").link("x.onnx", '1', "manifest.json"),
                     index, "rvc_pack_special_entry_forbidden"});
    cases.push_back({"unlisted file", good().file("extra.onnx", "x"), index, "rvc_pack_unlisted_asset:extra.onnx"});
    // An asset can be taken once. The second copy gets the same error as a file that was not
    // listed at all.
    cases.push_back({"asset twice", good().file("models/voices/a.onnx", voice), index,
                     "rvc_pack_unlisted_asset:models/voices/a.onnx"});
    cases.push_back({"size differs", TarBuilder().file("manifest.json", "{}").file("models/content.onnx", "short"),
                     index, "rvc_pack_asset_size_invalid"});
    cases.push_back({"digest differs", good(), wrong_digest, "rvc_pack_asset_checksum_invalid"});
    cases.push_back({"second manifest", good().file("manifest.json", "{}"), index, "rvc_pack_manifest_invalid"});
    cases.push_back({"no manifest", TarBuilder().folder("models/"), index, "rvc_pack_manifest_missing"});
    cases.push_back({"asset missing",
                     TarBuilder().file("manifest.json", "{}").file("models/content.onnx", content), index,
                     "rvc_pack_asset_missing"});
    cases.push_back({"manifest refused", TarBuilder().file("manifest.json", "bad"), index, "rvc_pack_schema_invalid"});

    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path engine = dir() / c.label / "engine";
        write_file(engine / "rvc" / "old.onnx", "old voices");
        const fs::path pack = archive(c.tar.finish(), c.label + ".tar.zst");
        // Takes the place of the manifest parser: the text "bad" is refused, and other text yields
        // the row's own list. The code of its error must come out of install_voice_pack unchanged.
        const auto check = [&](std::string_view manifest) -> Result<PackAssetIndex> {
            if (manifest == "bad") return Error("rvc_pack_schema_invalid", "schemaVersion must be 1");
            return c.listed;
        };
        const auto installed = install_voice_pack(pack, engine, check);
        EXPECT_FALSE(fs::exists(engine / "rvc.installing"));
        // Nothing ever lands beside the engine root or its parent.
        EXPECT_FALSE(fs::exists(engine / "evil.onnx"));
        EXPECT_FALSE(fs::exists(engine.parent_path() / "evil.onnx"));
        if (c.error.empty()) {
            ASSERT_TRUE(installed.ok()) << installed.error().full_text();
            EXPECT_FALSE(fs::exists(engine / "rvc" / "old.onnx"));
            EXPECT_EQ(read_file(engine / "rvc" / "manifest.json"), installed->manifest);
            for (const auto& [path, asset] : c.listed) {
                EXPECT_EQ(fs::file_size(engine / "rvc" / fs::path(path)), asset.bytes) << path;
            }
        } else {
            ASSERT_FALSE(installed.ok());
            EXPECT_EQ(installed.error().code(), c.error);
            EXPECT_EQ(read_file(engine / "rvc" / "old.onnx"), "old voices");
        }
    }
}

TEST_F(PackTest, VoicePackFailureBeforeAnythingIsWrittenKeepsOldVoices) {
    const fs::path engine = dir() / "engine";
    write_file(engine / "rvc" / "manifest.json", "old");
    write_file(engine / "rvc.installing" / "left-over", "x");
    const fs::path pack = dir() / "cut.tar.zst";
    const std::string zst = zstd_of(TarBuilder().file("manifest.json", "{}").file("a.onnx", "aaaa").finish());
    // Losing the last eight bytes leaves the compressed stream unfinished. The staging folder
    // planted above, as if from an earlier run, has to be gone afterwards even though this install
    // fails too.
    write_file(pack, zst.substr(0, zst.size() - 8));
    const auto installed = install_voice_pack(pack, engine, [](std::string_view) -> Result<PackAssetIndex> {
        return PackAssetIndex{{"a.onnx", {4, digest("aaaa")}}};
    });
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(read_file(engine / "rvc" / "manifest.json"), "old");
    EXPECT_FALSE(fs::exists(engine / "rvc.installing"));
}

TEST_F(PackTest, RuntimePackTable) {
    TarBuilder at_limit;
    // One real file keeps the pack from being refused as empty. The loop starts at 1 to leave room
    // for it, so the total is exactly the limit.
    at_limit.file("venv/bin/python3", "#!");
    // Entries that name nothing still count towards the limit.
    for (std::size_t i = 1; i < runtime_pack_max_entries; ++i) at_limit.folder("./");
    TarBuilder over_limit = at_limit;
    over_limit.folder("one-too-many/");
    // A header that claims more than the limit: refused before any data is read.
    std::string huge_header(512, '\0');
    {
        // entry() takes the size from real data, so this header is made by hand: it claims one
        // byte more than the limit and no such data follows. Its checksum has to be right, or the
        // reader would refuse it as damaged before the size mattered.
        std::memcpy(huge_header.data(), "big.bin", 7);
        std::snprintf(huge_header.data() + 124, 12, "%011llo", static_cast<unsigned long long>(runtime_pack_max_bytes + 1));
        huge_header[156] = '0';
        std::memcpy(huge_header.data() + 257, "ustar\0" "00", 8);
        std::memset(huge_header.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char ch : huge_header) sum += ch;
        std::snprintf(huge_header.data() + 148, 8, "%06o", sum);
    }
    struct Case {
        std::string label;
        std::string tar;
        std::string error;
    };
    // A pack needs at least one file, so folders alone are an error although each entry is valid.
    // In the dot-dot and too-large rows a good file comes first, so the staging folder has to
    // disappear even when an earlier entry was acceptable.
    const std::vector<Case> cases = {
        {"files and folders", TarBuilder().folder("./").folder("venv/").file("venv/bin/python3", "#!").file("models\\m.onnx", "m").finish(), ""},
        {"exactly 12000 entries", at_limit.finish(), ""},
        {"12001 entries", over_limit.finish(), "vieneu_runtime_pack_file_count_invalid"},
        {"folders only", TarBuilder().folder("venv/").folder("models/").finish(), "vieneu_runtime_pack_empty"},
        {"dot-dot", TarBuilder().file("a", "a").file("venv/../../evil", "e").finish(), "vieneu_runtime_pack_path_invalid"},
        {"symlink", TarBuilder().link("venv/bin/python", '2', "/usr/bin/python3").finish(), "vieneu_runtime_pack_special_entry_forbidden"},
        {"fifo", TarBuilder().link("pipe", '6', "").finish(), "vieneu_runtime_pack_special_entry_forbidden"},
        {"too large", TarBuilder().file("a", "a").raw(huge_header).finish(), "vieneu_runtime_pack_uncompressed_size_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path staging = dir() / c.label / "engine.installing";
        // A file as an interrupted run might leave it. It must not survive into the new tree, and
        // on failure the whole staging folder goes.
        write_file(staging / "left-over", "x");
        std::vector<std::uint64_t> seen;
        const auto unpacked = unpack_runtime_pack(archive(c.tar, c.label + ".tar.zst"), staging,
                                                  [&](std::uint64_t total) { seen.push_back(total); });
        EXPECT_FALSE(fs::exists(staging.parent_path().parent_path() / "evil"));
        if (c.error.empty()) {
            ASSERT_TRUE(unpacked.ok()) << unpacked.error().full_text();
            EXPECT_FALSE(fs::exists(staging / "left-over"));
            EXPECT_EQ(read_file(staging / "venv" / "bin" / "python3"), "#!");
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), *unpacked);
        } else {
            ASSERT_FALSE(unpacked.ok());
            EXPECT_EQ(unpacked.error().code(), c.error);
            EXPECT_FALSE(fs::exists(staging));
        }
    }
}

TEST_F(PackTest, UvProgramComesOutOfItsGzipArchive) {
    struct Case {
        std::string label;
        std::string tar;
        std::string expected;  // the program's bytes, "" for the error
    };
    // The program is taken from the top level or from the release folder, and the top-level one
    // wins even when it comes second in the archive. The neighbour uvx must not be mistaken for
    // it, a link called uv does not count, and folders such as bin are ignored.
    const std::vector<Case> cases = {
        {"release folder", TarBuilder().folder("uv-x86_64-unknown-linux-gnu/").file("uv-x86_64-unknown-linux-gnu/uvx", "uvx")
                               .file("uv-x86_64-unknown-linux-gnu/uv", "#!uv").finish(), "#!uv"},
        {"top level wins", TarBuilder().file("uv-x86_64-unknown-linux-gnu/uv", "folder").file("./uv", "top").finish(), "top"},
        {"only a link", TarBuilder().link("uv", '2', "/bin/sh").finish(), ""},
        {"other names", TarBuilder().file("bin/uv", "x").file("uv/uv", "y").finish(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path tools = dir() / c.label / "tools";
        fs::create_directories(tools);
        write_file(tools / "uv.tar.gz", gzip_of(c.tar));
        const Status s = extract_uv_executable(tools / "uv.tar.gz", tools);
        EXPECT_FALSE(fs::exists(tools / "uv.tmp"));
        if (c.expected.empty()) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().code(), "uv_executable_missing_from_archive");
            EXPECT_FALSE(fs::exists(tools / "uv"));
        } else {
            ASSERT_TRUE(s.ok()) << s.error().full_text();
            EXPECT_EQ(read_file(tools / "uv"), c.expected);
            EXPECT_NE(fs::status(tools / "uv").permissions() & fs::perms::owner_exec, fs::perms::none);
        }
    }
    // An existing program is kept without opening the archive.
    const fs::path tools = dir() / "kept";
    write_file(tools / "uv", "old");
    EXPECT_TRUE(extract_uv_executable(tools / "missing.tar.gz", tools).ok());
    EXPECT_EQ(read_file(tools / "uv"), "old");
}

// Archives as Python's tarfile writes them (pax and GNU headers, with the
// extra records real tools add) and as the zstd tool compresses them.
TEST_F(PackTest, ReadsWhatPythonTarfileAndTheZstdToolWrite) {
    if (!fs::exists("/usr/bin/python3") || !fs::exists("/usr/bin/zstd")) GTEST_SKIP() << "python3 or zstd missing";
    const fs::path script = dir() / "make.py";
    write_file(script, R"(import io, sys, tarfile
out = sys.argv[1]
long = "models/" + "n" * 120 + "/voice.onnx"
for fmt, name in ((tarfile.PAX_FORMAT, "pax"), (tarfile.GNU_FORMAT, "gnu")):
    for mode, ext in (("w", "tar"), ("w:gz", "tar.gz")):
        with tarfile.open(out + "/" + name + "." + ext, mode, format=fmt) as t:
            d = tarfile.TarInfo("models"); d.type = tarfile.DIRTYPE; t.addfile(d)
            for path, data in ((long, b"x" * 70000), ("manifest.json", b"{}"), ("caf\u00e9.onnx", b"")):
                i = tarfile.TarInfo(path); i.size = len(data); i.mtime = 1700000000.5; t.addfile(i, io.BytesIO(data))
            l = tarfile.TarInfo("link"); l.type = tarfile.SYMTYPE; l.linkname = "/etc/" + "p" * 120; t.addfile(l)
)");
    // The script leaves a plain and a gzip archive in both header formats. zstd then writes a .zst
    // file beside each plain one, and runs only if the script succeeded.
    const std::string cmd = "/usr/bin/python3 " + script.string() + " " + dir().string() + " && /usr/bin/zstd -q " +
                            (dir() / "pax.tar").string() + " " + (dir() / "gnu.tar").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string long_name = "models/" + std::string(120, 'n') + "/voice.onnx";
    for (const auto& [name, compression] :
         {std::pair{"pax.tar.zst", Compression::zstd}, std::pair{"gnu.tar.zst", Compression::zstd},
          std::pair{"pax.tar.gz", Compression::gzip}, std::pair{"gnu.tar.gz", Compression::gzip}}) {
        SCOPED_TRACE(name);
        std::string error;
        const auto all = read_all(dir() / name, compression, &error);
        EXPECT_EQ(error, "");
        ASSERT_EQ(all.size(), 5u);
        EXPECT_EQ(all[0].name, "models/");
        EXPECT_EQ(all[1].name, long_name);
        EXPECT_EQ(all[1].paths[0], std::string(70000, 'x'));
        EXPECT_EQ(all[2].name, "manifest.json");
        // The raw string hands the escape to Python untouched, and the name must come back as
        // UTF-8, where the accented letter is the two bytes c3 a9. This file is empty, so the next
        // header follows without a data block between.
        EXPECT_EQ(all[3].name, "caf\xc3\xa9.onnx");
        EXPECT_EQ(all[4].name, "link");
    }
}

TEST_F(PackTest, RuntimePackReplacesTheEngineRootOnlyWhenComplete) {
    // The staging folder lies beside the root. Its suffix replaces an extension, so ".v3"
    // disappears in the second example, while a name without a dot just gets the suffix added.
    EXPECT_EQ(runtime_staging_path("/r/vieneu-v3-turbo"), fs::path("/r/vieneu-v3-turbo.installing"));
    EXPECT_EQ(runtime_staging_path("/r/engine.v3"), fs::path("/r/engine.installing"));

    const fs::path pack = archive(TarBuilder().file("venv/bin/python3", "#!").finish());
    struct Case {
        std::string label;
        // Whether the first callback, which finishes the staged tree, succeeds.
        bool completes;
        // What the last callback answers when asked whether the tree is complete.
        bool complete;
        std::string error;
    };
    for (const Case& c : {Case{"installed", true, true, ""}, Case{"scripts fail", false, true, "scripts_failed"},
                          Case{"incomplete", true, false, "vieneu_runtime_pack_manifest_or_assets_invalid"}}) {
        SCOPED_TRACE(c.label);
        const fs::path root = dir() / c.label / "vieneu-v3-turbo";
        write_file(root / "old", "old runtime");
        std::vector<fs::path> settled;
        // The first callback adds to the staging folder, the last one judges completeness, and the
        // middle one receives the final root. The middle one is not called in the incomplete row,
        // so the judgement comes before it, and a refusal leaves the old runtime in place. An
        // error from the first callback comes out with its own code.
        const Status s = install_runtime_pack(
            pack, root,
            [&](const fs::path& staging) -> Status {
                write_file(staging / "worker.py", "print()");
                if (!c.completes) return Error("scripts_failed", "scripts_failed");
                return ok_status();
            },
            [&](const fs::path& final_root) -> Status {
                settled.push_back(final_root);
                return ok_status();
            },
            [&](const fs::path&) { return c.complete; });
        EXPECT_FALSE(fs::exists(runtime_staging_path(root)));
        if (c.error.empty()) {
            ASSERT_TRUE(s.ok()) << s.error().full_text();
            EXPECT_EQ(read_file(root / "venv" / "bin" / "python3"), "#!");
            EXPECT_EQ(read_file(root / "worker.py"), "print()");
            EXPECT_FALSE(fs::exists(root / "old"));
            EXPECT_EQ(settled, (std::vector<fs::path>{root}));
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().code(), c.error);
            EXPECT_EQ(read_file(root / "old"), "old runtime");
            EXPECT_TRUE(settled.empty());
        }
    }
}

}  // namespace
}  // namespace korvanel::tts::installer
