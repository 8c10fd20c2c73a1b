// Configuration packages as units: the sealed file, the archive entry rules,
// package paths, the import rules, the content checks, and the store's rows
// for export and restore.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "configuration_package/configuration_package.h"
#include "configuration_package/restore.h"
#include "core/crypto.h"
#include "core/ids.h"
#include "harness/font_files.h"
#include "store/configuration_rows.h"
#include "store/store.h"
#include "store/sqlite.h"
#include "throwing_sticker/media/image.h"
#include "zip_writer.h"

namespace korvanel::configuration_package {
namespace {

namespace fs = std::filesystem;

// A failed authentication tag can't tell a wrong password from a changed byte, so both cases are
// expected to give this one text.
constexpr std::string_view kWrongPassword = "Sai mật khẩu hoặc gói đã bị thay đổi/hỏng. Không có dữ liệu nào được ghi.";
constexpr std::string_view kNotPackage = "Không phải gói cấu hình .korvanel hợp lệ.";
// Eight characters is the shortest length the password table below accepts, so the other tests run
// at the lower bound.
const std::string kPassword = "12345678";

// The smallest package that passes the checks: a creation time and a timer rule, with everything
// else left at its defaults. Tests change one thing in it, so a refusal can be laid to that
// change.
ConfigurationPackage minimal_package() {
    ConfigurationPackage package;
    package.manifest.created_at = "2026-01-02T03:04:05.5+00:00";
    package.snapshot.timer_rule = Json{{"vndPerUnit", "10000"}, {"secondsPerUnit", 60}};
    return package;
}

// Keeps the asset bytes and the manifest's inventory in step by taking size and hash from the
// bytes given. A test that wants a mismatch must edit one side afterwards.
void put(ConfigurationPackage& package, const std::string& path, const std::string& bytes) {
    package.assets[path] = bytes;
    package.manifest.files[path] = FileIdentity{bytes.size(), crypto::sha256_hex(bytes)};
}

// Seals any archive as the file format does, so the entry rules can be fed
// archives no writer of ours would make.
std::string seal(const std::string& archive, const std::string& password) {
    // The header is 36 bytes: the 8-byte magic, a 16-byte salt at offset 8 and a 12-byte nonce at
    // offset 24. The two substr calls below rely on these offsets.
    std::string header(kMagic);
    header += std::string(16, 's') + std::string(12, 'n');
    auto key = derive_key(password, header.substr(8, 16));
    EXPECT_TRUE(key.ok());
    // The whole header goes in as associated data, so the tag covers the magic, salt and nonce as
    // well as the archive. The reader has to pass the same 36 bytes or opening fails.
    auto sealed = crypto::aes256gcm_seal_with_nonce(*key, header.substr(24, 12), archive, header);
    EXPECT_TRUE(sealed.ok());
    return header + sealed->ciphertext + sealed->tag;
}

// These two give the text of the required entries for archives built by hand, so that such an
// archive departs from a good one just in the entry under test.
std::string manifest_text(const ConfigurationPackage& p) { return write_ordered(to_json(p.manifest)); }
std::string snapshot_text(const ConfigurationPackage& p) { return write_ordered(to_json(p.snapshot)); }

// Success becomes the empty string, which lets a table use "" for "accepted" and compare with one
// EXPECT_EQ. The overload below does the same for results that carry a value.
std::string message_of(const Status& status) { return status.ok() ? "" : status.error().message(); }
template <class T>
std::string message_of(const Result<T>& result) {
    return result.ok() ? "" : result.error().message();
}

const std::string kFont = testing::font_file("wOF2");

TEST(ConfigurationPackageFile, PasswordsCountCharactersAndBytes) {
    // Counted in bytes this would clear the minimum of eight, so its refusal shows that the lower
    // bound counts characters.
    const std::string seven_viet = "ắằẳẵặăâ";  // 7 characters, 21 bytes
    // The upper bound counts bytes instead: 1,024 one-byte letters pass, while 342 three-byte
    // letters make 1,026 bytes and are refused although they are far fewer characters.
    struct Case {
        std::string password;
        bool accepted;
    } cases[] = {
        {"1234567", false},
        {seven_viet, false},
        {"ắằẳẵặăâấ", true},
        {std::string(8, ' '), true},
        {std::string(1024, 'a'), true},
        {std::string(1025, 'a'), false},
        {[] { std::string s; for (int i = 0; i < 342; ++i) s += "ắ"; return s; }(), false},  // 1,026 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_password(c.password).ok(), c.accepted) << c.password.size();
    }
}

// Covers the round trip through write_package and read_package, then damages one byte at a time to
// see that no part of the file can change unnoticed.
TEST(ConfigurationPackageFile, TwoWritesDifferAndBothOpenAndEveryByteIsSealed) {
    auto package = minimal_package();
    put(package, "fonts/a/b.woff2", kFont);
    auto first = write_package(package, kPassword);
    auto second = write_package(package, kPassword);
    ASSERT_TRUE(first.ok() && second.ok()) << message_of(first);
    EXPECT_TRUE(first->starts_with("QUENCFG1"));
    // Package and password are the same in both writes, so the difference has to come from values
    // chosen anew for each file.
    EXPECT_NE(*first, *second);
    // The loop holds pointers to the strings inside the two results, so nothing is copied and both
    // results must outlive it.
    for (const auto* file : {&*first, &*second}) {
        auto read = read_package(*file, kPassword);
        ASSERT_TRUE(read.ok()) << message_of(read);
        EXPECT_EQ(read->assets, package.assets);
        EXPECT_EQ(read->manifest.created_at, package.manifest.created_at);
    }
    EXPECT_EQ(message_of(read_package(*first, "87654321")), kWrongPassword);
    // Salt, nonce, ciphertext and tag.
    for (const std::size_t at : {std::size_t(8), std::size_t(30), std::size_t(40), first->size() - 1}) {
        std::string damaged = *first;
        // Flipping the lowest bit guarantees a different byte whatever was there. Offset 8 is the
        // first salt byte, 30 lies in the nonce (24 to 35), 40 in the ciphertext that starts at
        // 36, and the last byte belongs to the tag.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        EXPECT_EQ(message_of(read_package(damaged, kPassword)), kWrongPassword) << at;
    }
    // The magic is judged before any decryption, so damage there gives the "not a package" text
    // even though the password is right.
    std::string wrong_magic = *first;
    wrong_magic[0] = 'X';
    EXPECT_EQ(message_of(read_package(wrong_magic, kPassword)), kNotPackage);
}

TEST(ConfigurationPackageFile, LengthBoundsAndAPlainArchiveIsNoPackage) {
    // After the magic a file needs at least 16 bytes of salt, 12 of nonce and 16 of tag, 44 in
    // all. With 43 it is too short to be a package; with 44 it has an empty ciphertext, passes the
    // length check and fails at the tag.
    EXPECT_EQ(message_of(open_envelope(std::string(kMagic) + std::string(43, 'x'), kPassword)), kNotPackage);
    EXPECT_EQ(message_of(open_envelope(std::string(kMagic) + std::string(44, 'x'), kPassword)), kWrongPassword);
    auto package = minimal_package();
    const std::string plain =
        testing::make_zip({{"manifest.json", manifest_text(package)}, {"configuration.json", snapshot_text(package)}});
    EXPECT_EQ(message_of(read_package(plain, kPassword)), kNotPackage);
    // The very same archive opens once it is sealed, so the refusal above came from the absent
    // envelope and not from the archive's content.
    EXPECT_TRUE(read_package(seal(plain, kPassword), kPassword).ok());
}

// Each archive is sealed correctly, so it gets past the password and tag and is refused by the
// entry rules alone.
TEST(ConfigurationPackageFile, ArchiveEntriesAreHeldToTheirRules) {
    auto package = minimal_package();
    auto with_font = package;
    put(with_font, "fonts/A.woff2", kFont);
    const testing::ZipItem manifest{"manifest.json", manifest_text(package)};
    const testing::ZipItem configuration{"configuration.json", snapshot_text(package)};
    // The two size cases carry these ten bytes but declare 11 and 9, so a declared size is wrong
    // on either side of the real one.
    const std::string ten(10, 'x');
    // The link entry has an ordinary font name and is told apart by its Unix mode: the type bits
    // in 0120777 mean a symbolic link. The capital manifest shows that the required names are
    // matched by exact case.
    struct Case {
        std::string name;
        std::vector<testing::ZipItem> items;
        std::string message;
    } cases[] = {
        {"case-only duplicate", {manifest, configuration, {"fonts/A.woff2", kFont}, {"fonts/a.woff2", kFont}},
         "duplicate/directory/symlink entry rejected"},
        {"folder entry", {manifest, configuration, {"fonts/"}}, "duplicate/directory/symlink entry rejected"},
        {"link entry", {manifest, configuration, {"fonts/x.woff2", "target", 0120777}},
         "duplicate/directory/symlink entry rejected"},
        {"capital manifest", {{"Manifest.json", manifest_text(package)}, configuration},
         "Gói chứa đường dẫn hoặc loại file không được phép."},
        {"declared one more", {manifest, configuration, {"fonts/x.woff2", ten, std::nullopt, true, 11}},
         "incomplete/oversized entry"},
        {"declared one less", {manifest, configuration, {"fonts/x.woff2", ten, std::nullopt, true, 9}},
         "incomplete/oversized entry"},
        {"no configuration", {manifest}, "missing configuration"},
        {"neither", {}, "missing manifest"},
        {"manifest with a comment member",
         {{"manifest.json", R"({"product":"korvanel-configuration","schemaVersion":1,"sourceVersion":"5.1.0",)"
                            R"("createdAt":"2026-01-02T03:04:05+00:00","files":{},"comment":"x"})"},
          configuration},
         "unknown field `comment`"},
    };
    for (const auto& c : cases) {
        const auto message = message_of(read_package(seal(testing::make_zip(c.items), kPassword), kPassword));
        // A part of the message is enough, because the parser may put more text around its own
        // words. A package accepted by mistake gives an empty message, in which no expected text
        // is found, so it still fails here.
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
    }
}

TEST(ConfigurationPackageFile, EntryCountLimitComesBeforeAnyEntryIsRead) {
    auto package = minimal_package();
    // The manifest text is made before the fonts are added and lists none of them. That is what
    // the archive stumbles on when its entry count is within the limit.
    std::vector<testing::ZipItem> items{{"manifest.json", manifest_text(package)},
                                        {"configuration.json", snapshot_text(package)}};
    // No entry is judged by its content here, so a few bytes stand for each font.
    const std::string font = kFont.substr(0, 16);
    // The number in the name keeps the entries distinct; otherwise the duplicate rule would refuse
    // the archive first.
    for (int i = 0; i < 4096; ++i) items.push_back({"fonts/f" + std::to_string(i) + ".woff2", font});
    // 4,098 entries pass the count and stop at the inventory check instead.
    EXPECT_EQ(message_of(read_package(seal(testing::make_zip(items), kPassword), kPassword)), "file inventory invalid");
    // This is entry 4,099, one over the limit. The fonts are still not in the manifest, so the
    // change of message shows that the count is checked before the inventory.
    items.push_back({"fonts/extra.woff2", font});
    EXPECT_EQ(message_of(read_package(seal(testing::make_zip(items), kPassword), kPassword)),
              "too many package entries");
}

TEST(ConfigurationPackagePaths, AllowedPaths) {
    // Files under throwing have a bare id as their name. The table accepts it in lower case with
    // hyphens and refuses the same id in capitals or without hyphens.
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Windows treats names such as CON, NUL and COM1 as devices whatever their case or extension,
    // and drops a trailing dot or space, so these are refused. Names that merely begin alike,
    // com10 and console, must stay allowed.
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {"alerts/logo.png", true},
        {"alerts/sub/logo.png", false},
        {"fonts/family/bold/x.woff2", true},
        // As deep as the font index looks, and no deeper; voices keep their own bound.
        {"fonts/1/2/3/4/5/6/7/8/x.woff2", true},
        {"fonts/1/2/3/4/5/6/7/8/9/x.woff2", false},
        {"voices/1/2/3/4/5/6/7/8/x.json", false},
        {"fonts/x.TTF", true},
        {"fonts/x.ttf.", false},
        {"fonts/x.ttf ", false},
        {"fonts/x.fon", false},
        {"sounds/com1.mp3", false},
        {"stickers/CON.gif", false},
        {"stickers/nul.png", false},
        {"sounds/com10.mp3", true},
        {"stickers/console.gif", true},
        {"throwing/" + uuid, true},
        {"throwing/0F8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"throwing/0f8fad5bd9cb469fa16570867728950e", false},
        {"connections/google.dpapi", true},
        {"connections/other.dpapi", false},
        {"fonts/a:b.woff2", false},
        {"fonts/a\\b.woff2", false},
        {"fonts/a\x01.woff2", false},
        {"fonts/a\xC2\x85.woff2", false},
        {"fonts/a\x85.woff2", false},  // a lone byte of the C1 range, not UTF-8
        {"fonts/caf\xC3\xA9.woff2", true},
        {"fonts/../x.woff2", false},
        {"voices/a.json", true},
        {"other/a.json", false},
        {"fonts/" + std::string(228, 'a') + ".woff2", true},   // 240 bytes
        {"fonts/" + std::string(229, 'a') + ".woff2", false},  // 241 bytes
    };
    // The path is printed on failure because the table has no case names; control characters in it
    // will show up raw.
    for (const auto& c : cases) EXPECT_EQ(is_allowed_package_path(c.path), c.allowed) << c.path;
}

TEST(ConfigurationPackagePaths, LinksAnywhereOnThePathAreRefused) {
    // The random id gives each run its own folder, so parallel or aborted runs don't meet each
    // other's files.
    const fs::path root = fs::temp_directory_path() / ("kv-links-" + new_uuid_v4());
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "linked");
    // Parts of the path that don't exist yet are accepted, which a restore needs because it checks
    // targets before making them. The next check has a link as parent and is refused although the
    // file itself is missing.
    EXPECT_TRUE(reject_links(root / "real" / "missing" / "x.woff2").ok());
    EXPECT_EQ(message_of(reject_links(root / "linked" / "missing.woff2")),
              "Không hỗ trợ thư mục/tài nguyên liên kết. Hãy dùng file local thực.");
    {
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the five bytes are on disk for the reads below.
        std::ofstream(root / "real" / "f") << "12345";
    }
    // The bound is inclusive: five bytes fail against 4 and pass against 5.
    EXPECT_EQ(message_of(read_bounded_file(root / "real" / "f", 4)), "file too large");
    EXPECT_EQ(*read_bounded_file(root / "real" / "f", 5), "12345");

    // The restore's writes: folders made on the way, the target replaced
    // whole, nothing written through a linked folder.
    ASSERT_TRUE(restore::write_file_atomically(root / "real" / "new" / "deep" / "g", "first").ok());
    // The second write finds the target in place and has to replace it, not append to it or
    // refuse.
    ASSERT_TRUE(restore::write_file_atomically(root / "real" / "new" / "deep" / "g", "second").ok());
    EXPECT_EQ(*read_bounded_file(root / "real" / "new" / "deep" / "g", 100), "second");
    // Exactly one entry means that neither write left a temporary file beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "real" / "new" / "deep"), fs::directory_iterator()), 1);
    EXPECT_FALSE(restore::write_file_atomically(root / "linked" / "h", "x").ok());
    // A write through the link would have landed in the real folder, so that is where to look for
    // a stray file.
    EXPECT_FALSE(fs::exists(root / "real" / "h"));
    // remove_all deletes a symbolic link itself and does not follow it, so the order of "real" and
    // "linked" doesn't matter.
    fs::remove_all(root);
}

// Runs validate_configuration on the snapshot alone, with no manifest or asset bytes involved.
TEST(ConfigurationPackageImportRules, RefusedAndAcceptedSnapshots) {
    auto base = minimal_package().snapshot;
    // Copies the base, applies one change and returns the refusal text, so cases can't influence
    // one another whatever their order.
    auto with = [&](auto change) {
        Snapshot s = base;
        change(s);
        return message_of(validate_configuration(s));
    };
    // The unchanged base must pass first; otherwise the refusals below would prove nothing.
    EXPECT_EQ(with([](Snapshot&) {}), "");
    EXPECT_EQ(with([](Snapshot& s) {
                  for (int i = 0; i < 256; ++i) s.settings["k" + std::to_string(i)] = 1;
              }),
              "");
    EXPECT_EQ(with([](Snapshot& s) {
                  // One more than the 256 settings accepted above. The keys and values are of the
                  // same harmless form, so the count is the sole reason for the refusal.
                  for (int i = 0; i < 257; ++i) s.settings["k" + std::to_string(i)] = 1;
              }),
              "configuration limits");
    // The first three are the keys that the store's export leaves out, so a package that has them
    // can't have come from a plain export. The last is 161 characters long, one more than the 160
    // accepted below.
    for (const std::string& key : std::vector<std::string>{"throwing_warudo_pairing.v1", "throwing_obs_connection.v1",
                                                          "configuration.restore-commit.v1", "goal_settings:abc",
                                                          std::string(161, 'k')}) {
        EXPECT_EQ(with([&](Snapshot& s) { s.settings[key] = 1; }), "configuration key invalid") << key;
    }
    EXPECT_EQ(with([](Snapshot& s) { s.settings[std::string(160, 'k')] = 1; }), "");
    EXPECT_EQ(with([](Snapshot& s) { s.timer_rule["vndPerUnit"] = "0"; }), "timer rule invalid");
    EXPECT_EQ(with([](Snapshot& s) { s.settings["ui_language.v1"] = "en"; }), "");
    EXPECT_EQ(with([](Snapshot& s) { s.settings["ui_language.v1"] = "fr"; }), "invalid interface language");
    // A value of zero is accepted and a negative one is not. The two Gold Star rows differ in case
    // and in the number of spaces, yet count as the same membership, so the list is refused as
    // having a duplicate.
    struct Members {
        std::vector<Membership> list;
        std::string message;
    } memberships[] = {
        {{{"youtube", "Gold", "0"}}, ""},
        {{{"youtube", "Gold", "-1"}}, "membership invalid"},
        {{{"youtube", "Gold  Star", "1"}, {"youtube", "gold star", "2"}}, "membership invalid"},
        {{{"youtube_web_gift", "Gift", "1000"}}, "YouTube Web gift valuation scope invalid"},
    };
    for (const auto& m : memberships) {
        EXPECT_EQ(with([&](Snapshot& s) { s.memberships = m.list; }), m.message);
    }
    // Each name could lead out of the media folder or name something other than a plain file: the
    // parent folder, a Windows drive or stream, and a subfolder.
    for (const std::string& name : std::vector<std::string>{"..", "a:b", "a/b"}) {
        // The other members are filled in with ordinary values, so the check gets as far as the
        // file name.
        const Json media = {{"assets", Json::array({{{"id", "x"}, {"name", "x"}, {"kind", "image"},
                                                      {"fileName", name}, {"mimeType", "image/png"},
                                                      {"sizeBytes", 1}, {"createdAt", "2026-01-01T00:00:00.000Z"},
                                                      {"source", "upload"}}})}};
        EXPECT_EQ(with([&](Snapshot& s) { s.settings["donation_alert_media.v1"] = media; }), "media filename invalid")
            << name;
    }
}

TEST(ConfigurationPackageContent, FilesAreCheckedByTheirFolder) {
    Json embedding = Json::array();
    // A voice embedding here has 192 numbers. The voice cases reuse this one, so their refusals
    // come from the preset count or the codes row.
    for (int i = 0; i < 192; ++i) embedding.push_back(0.5);
    auto presets = [&](int count) {
        Json set = Json::object();
        // Names p0, p1 and so on are distinct, so the object really holds as many presets as asked
        // for. 128 are accepted and 129 are not.
        for (int i = 0; i < count; ++i) set["p" + std::to_string(i)] = Json{{"speaker_emb", embedding}};
        return Json{{"presets", set}}.dump();
    };
    // Makes a flat list of one repeated coordinate. 180,009 is a multiple of nine just as 180,000
    // is, so it breaks the size bound and not the grouping; 1.01 is still within the coordinate
    // range and 1.02 is outside it.
    auto mesh = [](std::size_t count, double value) {
        return Json{{"positions", Json(std::vector<double>(count, value))}}.dump();
    };
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    throwing_sticker::media::Rgba pixels{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 200)};
    const std::string png = **throwing_sticker::media::encode_png(pixels);
    // One row of 2,049 pixels is over the width limit with a buffer of just 8,196 bytes, so the
    // picture is refused for its dimensions and not for its weight.
    const std::string wide_png = **throwing_sticker::media::encode_png(
        throwing_sticker::media::Rgba{2049, 1, std::vector<std::uint8_t>(2049 * 4, 200)});
    // An empty kind means the file is not a throwing asset and is judged by folder and extension.
    // An empty message means the package is accepted.
    struct Case {
        std::string name, path, bytes, kind, message;
    } cases[] = {
        // A folder's files are judged as the library judges them there: by the
        // folder's kind and the name's extension.
        {"png named mp3 under sounds", "sounds/a.mp3", png, "", "sounds/a.mp3: Âm thanh chuông phải là WAV hoặc MP3."},
        {"png named jpg under stickers", "stickers/a.jpg", png, "",
         "stickers/a.jpg: Đuôi tên file không khớp với nội dung file."},
        {"png image asset", "throwing/" + id, png, "image", ""},
        // Whole, but wider than a throw upload takes: a restore takes no more.
        {"throw picture over the throws' limits", "throwing/" + id, wide_png, "image", "image_dimensions_too_large"},
        // The media library's own check, naming the file and its reason.
        {"png cut short", "alerts/a.png", png.substr(0, png.size() / 2), "",
         "alerts/a.png: Ảnh bị hỏng hoặc không trọn vẹn nên không hiển thị được; hãy xuất lại ảnh rồi tải lên lần "
         "nữa."},
        {"woff2", "fonts/a.woff2", kFont, "", ""},
        {"apple truetype", "fonts/a.ttf", testing::font_file("true"), "", ""},
        {"truetype cut short", "fonts/a.ttf", testing::font_file("true").substr(0, 30), "",
         "fonts/a.ttf: invalid font"},
        {"png as font", "fonts/a.woff2", "\x89PNG\r\n\x1a\n", "", "fonts/a.woff2: invalid font"},
        {"128 presets", "voices/v.json", presets(128), "", ""},
        {"129 presets", "voices/v.json", presets(129), "", "voice names invalid"},
        {"codes row of 15", "voices/v.json",
         Json{{"name", "A"}, {"speaker_emb", embedding}, {"codes", Json::array({std::vector<int>(15, 1)})}}.dump(), "",
         "invalid voice codes"},
        {"mesh of 180,000", "throwing/" + id, mesh(180'000, 1.01), "mesh", ""},
        {"mesh of 180,009", "throwing/" + id, mesh(180'009, 0.5), "mesh", "invalid bounded mesh"},
        {"mesh of 1.02", "throwing/" + id, mesh(9, 1.02), "mesh", "invalid bounded mesh"},
        {"mesh with another member", "throwing/" + id, R"({"positions":[0,0,0,0,0,0,0,0,0],"x":1})", "mesh",
         "invalid bounded mesh"},
        {"not media", "alerts/a.png", "hello", "", "alerts/a.png: Chỉ nhận PNG, JPG, GIF hoặc WebP."},
        {"empty", "alerts/a.png", "", "", "empty asset"},
    };
    for (const auto& c : cases) {
        auto package = minimal_package();
        // put records the true size and hash, so the inventory check passes and the content check
        // is what decides, even for cut or empty bytes.
        put(package, c.path, c.bytes);
        // A throwing file has no extension, so the snapshot entry with its id must say whether the
        // bytes are to be read as an image or as a mesh.
        if (!c.kind.empty()) package.snapshot.throwing_assets.push_back({id, "Star", c.kind});
        EXPECT_EQ(message_of(validate_package(package)), c.message) << c.name;
    }
}

// Each part copies a package and spoils one thing in the copy, so the parts don't build on one
// another.
TEST(ConfigurationPackageContent, InventoryVersionAndLibrary) {
    auto package = minimal_package();
    put(package, "fonts/a.woff2", kFont);
    auto upper = package;
    // A reference into the copy's manifest, so the loop below changes the stored hash in place.
    auto& digest = upper.manifest.files["fonts/a.woff2"].sha256;
    // The hash keeps its value but not its spelling. The comparison is by exact text, so capitals
    // are refused as if the file were damaged. The cast matters because toupper is undefined for
    // negative char values.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(message_of(validate_package(upper)), "Tài nguyên thiếu hoặc bị hỏng.");
    auto newer_minor = package;
    // A higher minor version is accepted, while the next major version below is refused before its
    // content is used.
    newer_minor.manifest.source_version = "5.9.0";
    EXPECT_TRUE(validate_package(newer_minor).ok());
    auto newer_major = package;
    newer_major.manifest.source_version = "6.0.0";
    EXPECT_EQ(message_of(validate_package(newer_major)), "Gói thuộc thế hệ app mới hơn. Hãy cập nhật app trước.");
    auto listed_only = minimal_package();
    // The snapshot names an asset whose bytes are in neither the assets nor the manifest, so the
    // check has to go from the list to the files as well.
    listed_only.snapshot.throwing_assets.push_back({"0f8fad5b-d9cb-469f-a165-70867728950e", "Star", "image"});
    EXPECT_EQ(message_of(validate_package(listed_only)), "Thiếu vật ném trong gói.");
    auto token = package;
    token.snapshot.settings["throwing_sticker_auth_token.v1"] = Json{{"portableToken", ""}};
    EXPECT_TRUE(validate_package(token).ok());
    // The escape puts a real line break in the token. An empty token, as above, is accepted, but
    // one with a control character is not.
    token.snapshot.settings["throwing_sticker_auth_token.v1"] = Json{{"portableToken", "a\nb"}};
    EXPECT_EQ(message_of(validate_package(token)), "VTS credentials invalid");
}

// ---- the store's rows ----

class ConfigurationRowsTest : public ::testing::Test {
protected:
    // Each test gets a new database in its own folder, with one session. If an assertion fails
    // here, googletest skips the test body, so tests may use store_ and session_ without checking
    // them.
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("kv-rows-" + new_uuid_v4());
        fs::create_directories(folder_);
        auto opened = store::Store::open(folder_ / "db.sqlite");
        ASSERT_TRUE(opened.ok());
        store_ = *opened;
        auto session = store::ensure_session(*store_, "Main");
        ASSERT_TRUE(session.ok());
        session_ = *session;
    }
    void TearDown() override {
        // The store is let go before its folder is removed, because Windows refuses to delete a
        // database file that is still open.
        store_.reset();
        fs::remove_all(folder_);
    }
    // Stores the text as it stands, so a string value needs its own JSON quotes, as in R"("vi")".
    // A failed assertion in here ends this helper but not the test that called it.
    void set(const std::string& key, const std::string& json) {
        ASSERT_TRUE(store::put_setting_text(*store_, key, json).ok());
    }
    fs::path folder_;
    std::shared_ptr<store::Store> store_;
    // Scoped settings are stored under a name, a colon and this id.
    std::string session_;
};

TEST_F(ConfigurationRowsTest, RowsKeepTheirSessionAndLeaveLocalRecordsOut) {
    // Has the form of a session id but is not this fixture's session, so its row must not reach
    // the export.
    const std::string other = "11111111-2222-4333-8444-555555555555";
    set("goal_settings:" + other, R"({"other":true})");
    set("throwing_obs_connection.v1", "{}");
    set("throwing_warudo_pairing.v1", "{}");
    set("configuration.restore-commit.v1", R"("x")");
    set("obs_layout.v1", R"({"kept":1})");
    set("custom_prefix:" + session_, R"({"mine":1})");
    set("custom_prefix:not-a-uuid", R"({"global":1})");
    // The session's own id in capitals. Ids are compared by exact case, so a row stored under this
    // spelling belongs to another session.
    auto upper = session_;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    set("reduction_rule:" + upper, R"({"upper":1})");
    auto rows = store::export_configuration_rows(*store_, session_);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    // The size is checked before the lookups below, since operator[] would add an absent name and
    // change the count.
    EXPECT_EQ(rows->scoped.size(), 9u);  // eight defaults and the custom prefix
    // The row was stored with the session id in its key but comes back under the bare name, which
    // lets an import attach it to another session.
    EXPECT_EQ(rows->scoped["custom_prefix"], Json({{"mine", 1}}));
    // The name itself is present because of its default, so the test looks for the foreign row's
    // member inside the value.
    EXPECT_FALSE(rows->scoped["goal_settings"].contains("other"));
    EXPECT_FALSE(rows->scoped["reduction_rule"].contains("upper"));
    EXPECT_EQ(rows->settings.count("throwing_obs_connection.v1") + rows->settings.count("throwing_warudo_pairing.v1") +
                  rows->settings.count("configuration.restore-commit.v1"),
              0u);
    EXPECT_EQ(rows->settings["obs_layout.v1"], Json({{"kept", 1}}));
    // A suffix that is not a UUID doesn't make a scoped key, so this row is exported as an
    // ordinary setting under its full name.
    EXPECT_EQ(rows->settings["custom_prefix:not-a-uuid"], Json({{"global", 1}}));
}

TEST_F(ConfigurationRowsTest, ApplyWritesKnownKeysOnlyAndAFailureChangesNothing) {
    set("obs_layout.v1", R"({"old":1})");
    set("ui_language.v1", R"("vi")");
    store::ConfigurationRows rows;
    rows.settings["ui_language.v1"] = "en";
    // Nothing in the store knows this key. It must be passed over without failing the call, which
    // the missing value below confirms.
    rows.settings["planted_unknown.v1"] = Json{{"path", "/etc"}};
    rows.scoped["goal_settings"] = Json{{"x", 1}};
    rows.timer_rule = Json{{"vndPerUnit", "5000"}, {"secondsPerUnit", 30}};
    rows.memberships.push_back({"youtube", "Gold", "50000"});
    // With no throwing assets listed, the empty fourth argument is enough. The last argument is
    // the journal id that the commit marker will hold.
    ASSERT_TRUE(store::configuration_checkpoint::apply_configuration(*store_, session_, rows, {}, "journal-1").ok());
    EXPECT_EQ(**store::get_setting_text(*store_, "ui_language.v1"), R"("en")");
    // The rows don't mention this key, so its old value stays: applying merges into the settings
    // and does not clear them first.
    EXPECT_EQ(**store::get_setting_text(*store_, "obs_layout.v1"), R"({"old":1})");
    EXPECT_FALSE(store::get_setting_text(*store_, "planted_unknown.v1")->has_value());
    // The scoped name is stored with this session's id added, the reverse of what the export does.
    EXPECT_EQ(**store::get_setting_text(*store_, "goal_settings:" + session_), R"({"x":1})");
    // The marker is written together with the rows, so its value tells which journal's restore
    // reached the database.
    EXPECT_EQ(**store::get_setting_text(*store_, "configuration.restore-commit.v1"), R"("journal-1")");

    // A listed throwing asset without bytes fails the transaction as a whole.
    store::ConfigurationRows failing = rows;
    // Differs from the "en" now stored, so a partly applied call would show in the check below.
    failing.settings["ui_language.v1"] = "vi";
    failing.throwing_assets.push_back({"0f8fad5b-d9cb-469f-a165-70867728950e", "Star", "image"});
    EXPECT_FALSE(
        store::configuration_checkpoint::apply_configuration(*store_, session_, failing, {}, "journal-2").ok());
    EXPECT_EQ(**store::get_setting_text(*store_, "ui_language.v1"), R"("en")");
    // The marker still names the first journal: it was rolled back with the settings and can't
    // claim a restore that failed.
    EXPECT_EQ(**store::get_setting_text(*store_, "configuration.restore-commit.v1"), R"("journal-1")");
}

TEST_F(ConfigurationRowsTest, CheckpointsKeepTheNewestThreeVersionsAndTheProbeCounts) {
    namespace cc = store::configuration_checkpoint;
    ASSERT_TRUE(cc::record_checkpoint(*store_, "5.1.0").ok());
    // Recording the same version again adds no second row, which is why the probe below counts 1.
    ASSERT_TRUE(cc::record_checkpoint(*store_, "5.1.0").ok());
    auto probed = cc::probe_profile_state(*store_, session_);
    ASSERT_TRUE(probed.ok()) << probed.error().message();
    EXPECT_EQ((*probed)["preMigrationCheckpoints"], 1);
    // With 5.1.0 this makes four distinct versions. Three are kept, so the oldest has to go.
    for (const char* version : {"5.2.0", "5.3.0", "5.4.0"}) ASSERT_TRUE(cc::record_checkpoint(*store_, version).ok());
    auto versions = store_->connection([](store::Db& db) -> Result<std::vector<std::string>> {
        // KV_TRY returns the error from the lambda, so a failed prepare or step comes out as a
        // failed result instead of an empty list. Ordering by sequence puts the oldest first.
        KV_TRY(auto st, db.prepare("SELECT version FROM configuration_checkpoints ORDER BY sequence"));
        std::vector<std::string> out;
        while (true) {
            // step gives true while there is a row to read and false at the end, so columns may be
            // read only after the check below.
            KV_TRY(bool row, st.step());
            if (!row) break;
            out.push_back(st.column_text(0));
        }
        return out;
    });
    ASSERT_TRUE(versions.ok());
    EXPECT_EQ(*versions, (std::vector<std::string>{"5.2.0", "5.3.0", "5.4.0"}));

    set("goal_settings:" + session_, "{}");
    set("goal_settings:11111111-2222-4333-8444-555555555555", "{}");
    set("profile_identity.v1", R"("not a uuid")");
    // An identity that is not a UUID is already stored. The call succeeds but leaves it alone, as
    // the last line of the test confirms.
    ASSERT_TRUE(cc::ensure_profile_identity(*store_).ok());
    probed = cc::probe_profile_state(*store_, session_);
    ASSERT_TRUE(probed.ok());
    // Two goal_settings rows were stored, and the one under the other id is not counted.
    EXPECT_EQ((*probed)["currentSessionSettingsRows"], 1);
    // The stored identity is not a valid UUID, so the probe reports null and does not pass the bad
    // text on.
    EXPECT_TRUE((*probed)["databaseRef"].is_null());
    EXPECT_EQ((*probed)["configurationRestoreApplied"], false);
    // A settings row for an unknown session id does not create that session; the one from SetUp
    // remains the sole one.
    EXPECT_EQ((*probed)["sessionCount"], 1);
    EXPECT_EQ(**store::get_setting_text(*store_, "profile_identity.v1"), R"("not a uuid")");
}

}  // namespace
}  // namespace korvanel::configuration_package
