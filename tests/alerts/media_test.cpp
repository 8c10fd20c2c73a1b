// The alert media library: content typing, audio lengths and the portable
// folder scan on real files in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>

#include "alert_media/media.h"
#include "core/crypto.h"
#include "core/json.h"
#include "harness/temp_root.h"
#include "media_fixtures.h"
#include "sound/sound.h"
#include "starter_art/starter_art.h"

namespace korvanel::alert_media {
namespace {

namespace fs = std::filesystem;
namespace fx = testing::media;

// The kind asked for decides which signatures count: the same JPEG bytes are a picture under
// "image" and MPEG audio under "audio", and a RIFF file needs WEBP at offset 8 to be a picture.
// Kinds match by exact case, so "Image" finds nothing.
TEST(AlertMediaTypes, DetectionTable) {
    struct Case {
        std::string bytes;
        const char* kind;
        const char* mime;  // "" for none
    };
    // These two strings pin the edge of the search for a frame sync. Here FF sits at offset 4095,
    // the last start that counts, so the E0 after it must still be read at offset 4096.
    std::string late_sync(4095, '\0');
    late_sync += "\xFF\xE0";
    // One zero more puts the sync at offset 4096, which is too far in to be found.
    std::string too_late(4096, '\0');
    too_late += "\xFF\xE0";
    const Case cases[] = {
        {fx::png(), "image", "image/png"},
        {"GIF89a", "image", "image/gif"},
        {"GIF87a", "image", "image/gif"},
        {fx::jpeg(), "image", "image/jpeg"},
        {"RIFF\x01\x02\x03\x04WEBP", "image", "image/webp"},
        {"RIFF\x01\x02\x03\x04WAVE", "image", ""},
        {fx::png(), "Image", ""},
        {fx::wav(10), "audio", "audio/wav"},
        {"ID3", "audio", "audio/mpeg"},
        {fx::jpeg(), "audio", "audio/mpeg"},  // FF D8 FF E0: a frame sync at offset 2
        {fx::png(), "audio", ""},
        {late_sync, "audio", "audio/mpeg"},
        {too_late, "audio", ""},
        {"", "audio", ""},
    };
    for (const auto& c : cases) {
        const auto type = detect_media_type(c.bytes, c.kind);
        // No type at all is compared as "", so the table can hold a missing answer as plain text.
        EXPECT_EQ(type ? std::string(type->mime_type) : "", c.mime) << c.kind << " " << c.bytes.size();
    }
}

TEST(AlertMediaTypes, AudioLengths) {
    // The length comes from the data size over the byte rate: 80,000 bytes at 8,000 a second give
    // 10,000 ms. One millisecond more must not be rounded away, because the folder scan draws its
    // limit between these two values.
    EXPECT_EQ(audio_duration_ms(fx::wav(10000), "audio/wav"), 10000u);
    EXPECT_EQ(audio_duration_ms(fx::wav(10001), "audio/wav"), 10001u);
    // The byte rate stands in the fmt chunk, so without it there is data but no length, and the
    // answer is empty rather than 0.
    EXPECT_FALSE(audio_duration_ms(fx::wav(100, false), "audio/wav"));
    // A data chunk that claims more than the file holds counts what is there.
    std::string cut = fx::wav(1000);
    // The header still declares 8,000 data bytes but 4,000 are left, and 4,000 / 8 gives 500 ms.
    cut.resize(cut.size() - 4000);
    EXPECT_EQ(audio_duration_ms(cut, "audio/wav"), 500u);
    // Integer division rounds down: 11,520,000 / 44,100 gives 261 ms.
    EXPECT_EQ(audio_duration_ms(fx::mp3_frames(10), "audio/mpeg"), 10 * 1152 * 1000 / 44100u);
    // Walked from offset 1000: the two frames inside the tag do not count.
    const std::string tagged = fx::mp3_with_id3(990, 10);
    // The tag's 10-byte header and its 990 declared bytes put the first real frame at offset 1000.
    // Counting the two frames inside the tag would give 313 ms instead of 261.
    EXPECT_EQ(audio_duration_ms(tagged, "audio/mpeg"), 10 * 1152 * 1000 / 44100u);
    // A last frame cut short is not counted.
    std::string short_tail = fx::mp3_frames(3);
    // Three frames take 1,251 bytes. With 1,241 left the third is incomplete, so two frames count,
    // which is 52 ms.
    short_tail.resize(short_tail.size() - 10);
    EXPECT_EQ(audio_duration_ms(short_tail, "audio/mpeg"), 2 * 1152 * 1000 / 44100u);
    // The detection table types these bytes as audio/mpeg by the FF E0 at offset 2. That header
    // has the reserved layer bits 00, so it starts no frame and there is no length: a detected
    // type does not yet mean a playable sound.
    EXPECT_FALSE(audio_duration_ms(fx::jpeg(), "audio/mpeg"));
    EXPECT_FALSE(audio_duration_ms(fx::wav(100), "audio/mpeg"));
    EXPECT_FALSE(audio_duration_ms("ID3\x04\x00\x00\x7f\x7f\x7f\x7f", "audio/mpeg"));
}

// Gives every test its own temporary root with a picture folder and a sound folder. The helpers
// write files, scan both folders and look assets up by name.
class AlertMediaFolders : public ::testing::Test {
protected:
    fs::path images() const { return root_.path() / "stickers"; }
    fs::path sounds() const { return root_.path() / "sounds"; }
    // Creates the folder on first use and replaces a file of the same name. The temporary stream
    // closes at the end of its statement, so the bytes are written out before a scan that follows.
    void put(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Folders that a test put nothing in are passed all the same, and the scan is still expected
    // to succeed. A failed scan is reported without stopping the test, since ASSERT cannot return
    // from a function with a result, and an empty index stands in for it.
    PortableMediaIndex scan() {
        auto index = scan_media_roots(images(), sounds());
        EXPECT_TRUE(index.ok());
        return index.ok() ? std::move(*index) : PortableMediaIndex{};
    }
    // The pointer leads into `index.assets`, so it holds only while that index lives unchanged. It
    // is null when no asset has exactly this name, upper and lower case included.
    static const AlertMediaAsset* by_name(const PortableMediaIndex& index, std::string_view name) {
        for (const auto& a : index.assets) {
            if (a.name == name) return &a;
        }
        return nullptr;
    }

    testing::TempRoot root_{"korvanel-alert-media"};
};

TEST_F(AlertMediaFolders, ScanAcceptsBySizeTypeExtensionAndLength) {
    put(images() / "photo.JPEG", fx::jpeg());
    put(images() / "x.png", fx::jpeg());
    put(images() / "noext", fx::png());
    // A name that is nothing but a leading dot and letters has no extension in std::filesystem, so
    // this whole PNG is refused like "noext".
    put(images() / ".png", fx::png());
    put(images() / "empty.png", "");
    // The size limit is inclusive: this picture is padded to exactly the limit and accepted, and
    // the next one is a single byte larger and refused.
    put(images() / "limit.png", fx::png(kImageSizeLimit));
    put(images() / "over.png", fx::png(kImageSizeLimit + 1));
    fs::create_symlink(images() / "photo.JPEG", images() / "link.jpg");
    put(sounds() / "ten.wav", fx::wav(10000));
    put(sounds() / "long.wav", fx::wav(10001));
    put(sounds() / "nofmt.wav", fx::wav(100, false));
    put(sounds() / "tagged.mp3", fx::mp3_with_id3(990, 10));
    put(sounds() / "hyena-laughing.wav", fx::wav(300));
    const PortableMediaIndex index = scan();

    std::vector<std::string> names;
    for (const auto& a : index.assets) names.push_back(a.name);
    // Pictures and sounds come back in one list sorted by name, not grouped by folder. The list of
    // unusable files below follows the same order.
    EXPECT_EQ(names, (std::vector<std::string>{"hyena-laughing.wav", "limit.png", "photo.JPEG", "tagged.mp3", "ten.wav"}));
    const auto* photo = by_name(index, "photo.JPEG");
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ(photo->id, folder_asset_id("image", "photo.JPEG"));
    EXPECT_EQ(photo->id.rfind("folder:image:", 0), 0u);
    // The id is the kind's prefix and 24 characters more. The tests further down show that they
    // follow the file's name and not its content.
    EXPECT_EQ(photo->id.size(), std::string("folder:image:").size() + 24);
    EXPECT_EQ(photo->mime_type, "image/jpeg");
    EXPECT_EQ(photo->source, "folder");
    EXPECT_FALSE(photo->duration_ms);
    EXPECT_EQ(index.paths.at(photo->id), images() / "photo.JPEG");
    EXPECT_EQ(by_name(index, "ten.wav")->duration_ms, 10000u);
    EXPECT_EQ(by_name(index, "tagged.mp3")->duration_ms, 10 * 1152 * 1000 / 44100u);
    // The bytes are 300 ms of generated silence, so a sound gets its starter id by its name.
    // Starter pictures must match in content too.
    EXPECT_EQ(by_name(index, "hyena-laughing.wav")->id, "starter:hyena-laughing");
    EXPECT_EQ(by_name(index, "limit.png")->size_bytes, kImageSizeLimit);
    EXPECT_EQ(index.image_directory, images().string());
    // Every other file is listed with the reason it cannot be used; the link
    // too, never followed to the picture it names.
    std::vector<std::string> unusable;
    // A file has one reason even where several could be looked for, so the pairs can be compared
    // as a plain list.
    for (const auto& u : index.unusable) unusable.push_back(u.file.name + ":" + u.code);
    EXPECT_EQ(unusable, (std::vector<std::string>{".png:media_extension", "empty.png:media_size",
                                                  "link.jpg:file_linked", "long.wav:sound_too_long",
                                                  "noext:media_extension", "nofmt.wav:sound_length_unreadable",
                                                  "over.png:media_size", "x.png:media_extension"}));
}

// A rescan judges again only the files whose stamp changed: with the
// decoder unable to run, every unchanged sound stays usable however many
// the folder holds, and the memory holds no more than the folder does.
TEST_F(AlertMediaFolders, ARescanDecodesOnlyWhatChangedWhateverTheFolderHolds) {
    // Large enough to show a memory that keeps just a fixed, smaller number of judgements: sounds
    // pushed out of it would need the decoder again and turn unusable below.
    constexpr int kSounds = 600;
    for (int i = 0; i < kSounds; ++i) put(sounds() / ("s" + std::to_string(1000 + i) + ".wav"), fx::wav(20 + i % 7));
    // This first scan runs with a working decoder and fills the memory that the second scan
    // depends on.
    ASSERT_EQ(scan().assets.size(), static_cast<std::size_t>(kSounds));
    // With no program at this path a sound that needs decoding ends as "sound_unchecked", which
    // makes a needless second decode visible.
    sound::use_check_worker(root_.path() / "no-decoder-here");
    // The new length changes the file size from 204 to 364 bytes, so the stamp differs even if
    // both writes fall on the same clock tick.
    put(sounds() / "s1000.wav", fx::wav(40));
    for (int i = kSounds - 100; i < kSounds; ++i) fs::remove(sounds() / ("s" + std::to_string(1000 + i) + ".wav"));
    const PortableMediaIndex rescanned = scan();
    // The worker is set outside the fixture and would outlast this test. It is put back before the
    // checks because a failing ASSERT returns at once and would leave later tests without a
    // decoder.
    sound::use_check_worker({});
    // Of 600 sounds 100 were removed and one was rewritten, which leaves 499 usable without
    // decoding.
    EXPECT_EQ(rescanned.assets.size(), static_cast<std::size_t>(kSounds - 101));
    ASSERT_EQ(rescanned.unusable.size(), 1u);
    EXPECT_EQ(rescanned.unusable[0].file.name, "s1000.wav");
    EXPECT_EQ(rescanned.unusable[0].code, "sound_unchecked");
    // Judgements of the 100 removed files must be dropped by the rescan; if they stayed, the count
    // would still be 600.
    EXPECT_LE(remembered_judgements(sounds()), static_cast<std::size_t>(kSounds - 100));
}

// The uploads are judged like the folders' files: as their files are now,
// under the names the library gives them.
TEST_F(AlertMediaFolders, UploadsAreJudgedAsTheirFilesAreNow) {
    const fs::path uploads = root_.path() / "alerts";
    put(uploads / "aaaa.png", fx::png());
    // 60 bytes keep the signature and the header chunk but not the end, so the file is still typed
    // as a PNG and fails as damaged, not as a wrong type.
    put(uploads / "bbbb.png", fx::png().substr(0, 60));
    put(uploads / "stray.png", fx::png());
    put(uploads / ".DS_Store", "litter");
    AlertMediaLibrary stored;
    // The record claims 3 bytes, which fits none of the files. "Whole" still comes out usable, so
    // the judgement rests on the file on disk and not on the stored size.
    auto upload = [](std::string id, std::string name) {
        return AlertMediaAsset{
            id, name, "image", id + ".png", "image/png", 3, std::nullopt, "2026-01-01T00:00:00Z", "upload"};
    };
    // The third record has no file, and stray.png above has no record, so both directions of
    // mismatch are covered.
    stored.assets = {upload("aaaa", "Whole"), upload("bbbb", "Damaged"), upload("cccc", "Gone")};
    auto index = scan_media_roots(images(), sounds(), uploads);
    ASSERT_TRUE(index.ok());
    const AlertMediaLibrary merged = apply_media_records(stored, *index);
    ASSERT_EQ(merged.assets.size(), 1u);
    EXPECT_EQ(merged.assets[0].name, "Whole");
    std::vector<std::string> unusable;
    for (const auto& u : merged.unusable) unusable.push_back(u.file.id + " " + u.file.name + ":" + u.code);
    // A stray file has no record to take an id from, so it gets one made from its name under
    // "alerts". The .DS_Store file is passed over without a reason.
    EXPECT_EQ(unusable,
              (std::vector<std::string>{"bbbb Damaged:picture_damaged", "cccc Gone:media_missing",
                                        folder_asset_id("alerts", "stray.png") + " stray.png:media_unlisted"}));
    // Without the uploads' folder judged, the stored list stands as stored.
    EXPECT_EQ(apply_media_records(stored, PortableMediaIndex{}).assets.size(), 3u);
}

TEST_F(AlertMediaFolders, StarterImagesAreRecognisedByNameAndContent) {
    // The shipped picture is read from the source tree, since recognition compares content and a
    // generated picture would not match.
    const fs::path shipped = fs::path(KORVANEL_TEST_SOURCE_DIR) / "apps/web/public/starter-art/fluent-penguin.webp";
    std::ifstream in(shipped, std::ios::binary);
    const std::string webp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    put(images() / "fluent-penguin.webp", webp);
    // A whole picture under a starter's name, not that starter's content.
    put(images() / "fluent-fire.webp", webp);
    const PortableMediaIndex index = scan();
    EXPECT_EQ(by_name(index, "fluent-penguin.webp")->id, "starter:fluent-penguin");
    // A starter's name over other content does not make the file unusable: it stays in the index
    // as an ordinary folder picture with an id of its own.
    EXPECT_EQ(by_name(index, "fluent-fire.webp")->id, folder_asset_id("image", "fluent-fire.webp"));
}

// The fingerprint tells whether a folder must be scanned again, so it has to move with content and
// names alike, while an asset's id must survive a rewrite for references to it to keep working.
TEST_F(AlertMediaFolders, FingerprintFollowsRenamesAndRewritesAndTheIdFollowsTheName) {
    put(images() / "a.png", fx::png());
    auto first = media_roots_fingerprint(images(), sounds());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(*media_roots_fingerprint(images(), sounds()), *first);
    const std::string id = scan().assets.at(0).id;

    // The picture is the same with padding after its last chunk, so the fingerprint has to notice
    // a change in the file even where the decoded picture is equal.
    put(images() / "a.png", fx::png(128));
    const auto rewritten = *media_roots_fingerprint(images(), sounds());
    EXPECT_NE(rewritten, *first);
    EXPECT_EQ(scan().assets.at(0).id, id);

    fs::rename(images() / "a.png", images() / "b.png");
    // Compared with the value after the rewrite, so the rename alone must account for the
    // difference.
    EXPECT_NE(*media_roots_fingerprint(images(), sounds()), rewritten);
    EXPECT_NE(scan().assets.at(0).id, id);
    // A folder that is a file cannot be listed: the scan fails whole.
    fs::remove_all(sounds());
    put(sounds(), "not a folder");
    // The picture folder is still readable here, yet no partial index comes back.
    EXPECT_FALSE(scan_media_roots(images(), sounds()).ok());
}

// Sorting by raw bytes would put "B.png" before "ab.png"; by lower case it comes last. The order
// of "a.png" and "A.png", equal in lower case, is left unchecked. The four names need a file
// system that tells case apart.
TEST_F(AlertMediaFolders, ListingSortsByAsciiLowerCaseName) {
    for (const char* name : {"B.png", "ab.png", "a.png", "A.png"}) put(images() / name, fx::png());
    auto listed = list_folder_sorted(images());
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> names;
    for (const auto& p : *listed) names.push_back(p.filename().string());
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[3], "B.png");
    EXPECT_EQ(names[2], "ab.png");
    EXPECT_FALSE(list_folder_sorted(root_.path() / "missing").ok());
}

TEST(AlertMediaMerge, IndexWinsAndEqualNamesKeepIdOrder) {
    AlertMediaLibrary stored;
    stored.assets.push_back({"ffff", "Photo.jpeg", "image", "ffff.jpg", "image/jpeg", 3, std::nullopt, "2026-01-01T00:00:00Z", "upload"});
    stored.assets.push_back({"same", "Old", "image", "same.jpg", "image/jpeg", 3, std::nullopt, "2026-01-01T00:00:00Z", "upload"});
    // Two stored records share the id "same"; the later one replaces the earlier, so four records
    // in all merge into three.
    stored.assets.push_back({"same", "Zed", "image", "same.jpg", "image/jpeg", 3, std::nullopt, "2026-01-01T00:00:00Z", "upload"});
    stored.image_directory = "ignored";
    PortableMediaIndex index;
    index.image_directory = "/media/stickers";
    index.audio_directory = "/media/sounds";
    index.assets.push_back({"aaaa", "photo.jpeg", "image", "photo.jpeg", "image/jpeg", 4, std::nullopt, "2026-01-01T00:00:00Z", "folder"});
    const AlertMediaLibrary merged = apply_media_records(stored, index);
    ASSERT_EQ(merged.assets.size(), 3u);
    // "photo.jpeg" and "Photo.jpeg" are equal in lower case, so the id decides: "aaaa" before
    // "ffff". Without that rule the order could change from one merge to the next.
    EXPECT_EQ(merged.assets[0].id, "aaaa");
    EXPECT_EQ(merged.assets[1].id, "ffff");
    EXPECT_EQ(merged.assets[2].name, "Zed");
    EXPECT_EQ(merged.image_directory, "/media/stickers");
    // The id exists but belongs to a picture, and a lookup for a sound must not return it.
    EXPECT_EQ(find_audio_asset(merged.assets, "aaaa"), std::nullopt);
}

TEST(AlertMediaDocument, ReadingAndWriting) {
    auto lib = read_media_library(
        R"({"assets": [{"id": "a", "name": "n", "kind": "audio", "fileName": "a.wav", "mimeType": "audio/wav",
           "sizeBytes": 5, "durationMs": null, "createdAt": "2026-01-01T00:00:00Z", "extra": 1}]})");
    ASSERT_TRUE(lib.ok()) << lib.error().message();
    // A missing source reads as empty text and a null duration as no value, while the unknown key
    // "extra" is accepted and dropped.
    EXPECT_EQ(lib->assets.at(0).source, "");
    EXPECT_FALSE(lib->assets.at(0).duration_ms);
    // The comparison is on the exact text, so key order counts too. An absent duration is left out
    // rather than written as null, and the empty source is written.
    EXPECT_EQ(to_text(*lib),
              R"({"assets":[{"id":"a","name":"n","kind":"audio","fileName":"a.wav","mimeType":"audio/wav","sizeBytes":5,"createdAt":"2026-01-01T00:00:00Z","source":""}],"imageDirectory":"","audioDirectory":""})");
    auto missing = read_media_library(R"({"assets": [{"id": "a", "kind": "audio"}]})");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("`name`"), std::string::npos);
    // A repeated key makes the document ambiguous, so it is refused instead of letting one of the
    // two lists win.
    EXPECT_FALSE(read_media_library(R"({"assets": [], "assets": []})").ok());
    EXPECT_EQ(*read_media_library("{}"), AlertMediaLibrary{});
}

// What is used is judged as it is at that moment: a link is never read
// through, and what is not a whole medium of its kind is not served.
TEST(AlertMediaFiles, ReadingAtUseRefusesLinksOversizedFilesAndFolders) {
    testing::TempRoot root("korvanel-alert-read");
    const auto file = root.write("a.wav", fx::wav(10));
    fs::create_symlink(file, root.path() / "link.wav");
    // The sound itself lasts 10 ms and the zeros come after it, so size is the reason for refusal,
    // not length.
    root.write("large.wav", fx::wav(10) + std::string(kAudioSizeLimit, '\0'));
    fs::create_directory(root.path() / "folder.wav");
    auto whole = read_usable_media(file, "audio");
    ASSERT_TRUE(whole.ok());
    EXPECT_FALSE(whole->unusable);
    EXPECT_EQ(whole->bytes, fx::wav(10));
    // These paths exist but must not be used. Reading them still succeeds as a call, and the
    // refusal is carried in `unusable`; a path with nothing there is an error of the call itself,
    // as the last check shows.
    const struct {
        const char* name;
        const char* code;
    } refused[] = {{"link.wav", "file_linked"}, {"large.wav", "media_size"}, {"folder.wav", "file_unreadable"}};
    for (const auto& r : refused) {
        auto read = read_usable_media(root.path() / r.name, "audio");
        ASSERT_TRUE(read.ok()) << r.name;
        ASSERT_TRUE(read->unusable) << r.name;
        EXPECT_EQ(read->unusable->code(), r.code) << r.name;
    }
    EXPECT_EQ(read_usable_media(root.path() / "gone.wav", "audio").error().code(), "media_file_missing");
}

}  // namespace
}  // namespace korvanel::alert_media

// ---- The whole-file check, on files made by ffmpeg ----

namespace korvanel::alert_media {
namespace {

class AlertMediaCheck : public ::testing::Test {
protected:
    // ffmpeg picks the container from the extension in `name` and does not create folders, so a
    // subfolder in `name` must exist first. The file also stays on disk under the root, where a
    // scan can find it.
    std::string made(const std::string& name, const std::string& input, const std::string& output = "") {
        std::string bytes = fx::made_by_ffmpeg(root_.path() / name, input, output);
        EXPECT_FALSE(bytes.empty()) << "ffmpeg could not make " << name;
        return bytes;
    }
    // Turns both outcomes into one text, "ok" or the error's code, so a table row can state
    // either.
    static std::string verdict(std::string_view bytes, std::string_view kind) {
        auto checked = check_media(bytes, kind);
        return checked.ok() ? "ok" : checked.error().code();
    }

    testing::TempRoot root_{"korvanel-media-check"};
};

TEST_F(AlertMediaCheck, PicturesAreDecodedWholeAndTooLargeIsNotDamaged) {
    // 0.4 s at 10 frames a second gives four frames. The still formats take one of them with
    // -frames:v 1; the GIF and the second WebP keep them all and so test animation.
    const std::string source = "-f lavfi -i testsrc=s=96x64:d=0.4:r=10";
    const std::string png = made("a.png", source, "-frames:v 1");
    const std::string jpeg = made("a.jpg", source, "-frames:v 1");
    const std::string gif = made("a.gif", source);
    const std::string webp = made("a.webp", source, "-frames:v 1 -c:v libwebp");
    const std::string animated_webp = made("b.webp", source, "-c:v libwebp -loop 0");
    // A whole, flat grey picture of 67,108,864 pixels that packs into a small file, so its
    // dimensions are what refuses it, not its bytes.
    const std::string huge = made("big.png", "-f lavfi -i color=c=gray:s=8192x8192", "-frames:v 1 -pix_fmt gray");
    // The header-only PNG has no pixel data, yet the expected answer is "picture_too_large":
    // declared dimensions are judged before decoding, so a huge canvas is not reported as damage.
    const struct {
        const char* name;
        std::string bytes;
        const char* code;
    } cases[] = {
        {"png", png, "ok"},
        {"jpeg", jpeg, "ok"},
        {"animated gif", gif, "ok"},
        {"webp", webp, "ok"},
        {"animated webp", animated_webp, "ok"},
        {"cut png", fx::cut(png), "picture_damaged"},
        {"cut jpeg", fx::cut(jpeg), "picture_damaged"},
        {"cut gif", fx::cut(gif), "picture_damaged"},
        {"cut webp", fx::cut(webp), "picture_damaged"},
        {"cut animated webp", fx::cut(animated_webp), "picture_damaged"},
        {"a 20,000 x 20,000 header", fx::png_header_only(20'000, 20'000), "picture_too_large"},
        {"a whole 8,192 x 8,192 png", huge, "picture_too_large"},
        {"a picture over 20 MiB", fx::png(kImageSizeLimit + 1), "media_size"},
        {"a sound given as a picture", fx::wav(100), "media_type"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.bytes, "image"), c.code) << c.name;
    // The sentence names the limit, not a fault.
    auto refused = check_media(huge, "image");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("8192 px"), std::string::npos) << refused.error().message();
}

TEST_F(AlertMediaCheck, SoundsAreDecodedWholeWithinTheirLength) {
    // The text ends at "duration=", and each use appends its seconds.
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=";
    const std::string wav = made("a.wav", tone + "2");
    const std::string mp3 = made("a.mp3", tone + "2", "-c:a libmp3lame -b:a 128k");
    // Half a WAV is damaged here, although audio_duration_ms alone would count the bytes that are
    // left and give a length. The 11 s sounds are whole and pass the 10,000 ms limit, so they get
    // a reason of their own.
    const struct {
        const char* name;
        std::string bytes;
        const char* code;
    } cases[] = {
        {"wav", wav, "ok"},
        {"mp3", mp3, "ok"},
        {"cut wav", fx::cut(wav), "sound_damaged"},
        {"cut mp3", fx::cut(mp3), "sound_damaged"},
        {"11 s wav", made("long.wav", tone + "11"), "sound_too_long"},
        {"11 s mp3", made("long.mp3", tone + "11", "-c:a libmp3lame"), "sound_too_long"},
        {"wav without its fmt chunk", fx::wav(100, false), "sound_length_unreadable"},
        {"a picture given as a sound", fx::png(), "media_type"},
        {"empty", "", "media_size"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.bytes, "audio"), c.code) << c.name;
    EXPECT_EQ(check_media(wav, "audio")->duration_ms, 2000u);
}

// Damaged copies of real sounds: whatever ffmpeg cannot decode whole is
// refused, and whatever is accepted, ffmpeg decodes.
TEST_F(AlertMediaCheck, FuzzedSoundsThatDoNotDecodeAreRefused) {
    const std::string tone = "-f lavfi -i sine=frequency=330:sample_rate=22050:duration=1";
    const std::string sources[] = {made("s.wav", tone), made("s.mp3", tone, "-c:a libmp3lame -b:a 64k")};
    // A fixed seed damages the same bytes on every run, so a failing round can be repeated.
    std::uint32_t seed = 12345;
    // Unsigned arithmetic wraps at 32 bits, which is the generator's modulus, so the overflow is
    // intended. The call returns the new state.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    int refused = 0, ffmpeg_failed = 0;
    for (int round = 0; round < 60; ++round) {
        // Even rounds take the WAV and odd rounds the MP3; the extension chosen below relies on
        // the same parity.
        const std::string& source = sources[round % 2];
        std::string bytes = source;
        // Most changes fall in the first kilobyte, where the headers are.
        for (int k = 0; k < 1 + round % 6; ++k) {
            // Every third round picks from the whole file instead. The lower of 1024 and the
            // file's size keeps the index inside a shorter file.
            const std::size_t at = round % 3 == 0 ? next() % bytes.size() : next() % std::min<std::size_t>(1024, bytes.size());
            // The byte comes from higher bits because the lowest bits of such a generator repeat
            // after a few steps.
            bytes[at] = static_cast<char>(next() >> 16);
        }
        // Twelve of the 60 rounds are also cut short, keeping 30 to 60 percent: round 9 has 9 % 4
        // = 1 and keeps 0.4.
        if (round % 5 == 4) bytes = fx::cut(bytes, 0.3 + 0.1 * (round % 4));
        const fs::path file = root_.path() / ("fuzzed" + std::to_string(round) + (round % 2 == 0 ? ".wav" : ".mp3"));
        std::ofstream(file, std::ios::binary) << bytes;
        const bool decodes = fx::ffmpeg_decodes(file);
        const bool accepted = check_media(bytes, "audio").ok();
        // The rule runs one way: the check may refuse a sound that ffmpeg still decodes, but it
        // must not accept one that ffmpeg fails on.
        if (!decodes) {
            ++ffmpeg_failed;
            EXPECT_FALSE(accepted) << file.filename() << " does not decode but was accepted";
        }
        if (accepted) {
            EXPECT_TRUE(decodes) << file.filename();
        }
        refused += accepted ? 0 : 1;
    }
    // If no round broke a file, the checks in the loop would pass without having tested anything.
    EXPECT_GT(ffmpeg_failed, 0) << "the fuzzing damaged nothing";
    EXPECT_GE(refused, ffmpeg_failed);
}

TEST_F(AlertMediaCheck, FolderFilesThatFailAreListedWithTheirReasonAndNeverIndexed) {
    const fs::path images = root_.path() / "stickers";
    const fs::path sounds = root_.path() / "sounds";
    // Both folders must stand before ffmpeg writes its good files straight into them.
    fs::create_directories(images);
    fs::create_directories(sounds);
    const std::string png = made("stickers/good.png", "-f lavfi -i testsrc=s=32x32", "-frames:v 1");
    root_.write("stickers/cut.png", fx::cut(png));
    root_.write("stickers/huge.png", fx::png_header_only(20'000, 20'000));
    root_.write("stickers/named.jpg", png);
    const std::string mp3 = made("sounds/good.mp3", "-f lavfi -i sine=duration=1", "-c:a libmp3lame");
    root_.write("sounds/cut.mp3", fx::cut(mp3));
    auto index = scan_media_roots(images, sounds);
    ASSERT_TRUE(index.ok());
    std::vector<std::string> usable;
    for (const auto& a : index->assets) usable.push_back(a.kind + "/" + a.name);
    EXPECT_EQ(usable, (std::vector<std::string>{"audio/good.mp3", "image/good.png"}));
    std::vector<std::string> unusable;
    for (const auto& u : index->unusable) unusable.push_back(u.file.kind + "/" + u.file.name + ":" + u.code);
    EXPECT_EQ(unusable, (std::vector<std::string>{"audio/cut.mp3:sound_damaged", "image/cut.png:picture_damaged",
                                                  "image/huge.png:picture_too_large", "image/named.jpg:media_extension"}));
    for (const auto& u : index->unusable) {
        // `paths` leads from an id to a file, so an unusable file's id must be absent there or it
        // could still be opened by id.
        EXPECT_FALSE(index->paths.contains(u.file.id)) << u.file.name;
        EXPECT_FALSE(u.message.empty());
    }
    // The merged view carries them beside the assets; the stored document never does.
    const AlertMediaLibrary merged = apply_media_records({}, *index);
    EXPECT_EQ(merged.unusable.size(), 4u);
    const Json listed = to_json(merged);
    // The first entry is cut.mp3, as the JSON keeps the order of the index.
    EXPECT_EQ(listed["unusable"][0]["reason"]["code"], "sound_damaged");
    // With nothing unusable the key is left out altogether, not written as an empty list.
    EXPECT_FALSE(to_json(AlertMediaLibrary{}).contains("unusable"));
}

}  // namespace
}  // namespace korvanel::alert_media
