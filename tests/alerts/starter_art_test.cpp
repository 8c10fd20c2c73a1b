// The starter catalog against the files that ship: digests, sizes, posters,
// the retired ids and the starter sounds' lengths.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "alert_media/media.h"
#include "core/crypto.h"
#include "core/json.h"
#include "starter_art/starter_art.h"

namespace korvanel::starter_art {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so no byte is translated on the way, since the digests and sizes are taken
// over exact bytes. A file that won't open is a non-fatal failure: the test records the path and
// carries on with an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Set by the build, so the paths below don't depend on the directory the test runs in.
const fs::path kSource = KORVANEL_TEST_SOURCE_DIR;

// Parses the embedded catalog text itself rather than going through load_catalog, so the JSON
// fields are compared with the files directly.
TEST(StarterArt, CatalogMatchesTheShippedFiles) {
    const Json catalog = Json::parse(kCatalogText);
    ASSERT_EQ(catalog["images"].size(), 12u);
    for (const auto& image : catalog["images"]) {
        const std::string file = image["fileName"];
        const std::string bytes = read_file(kSource / "apps/web/public/starter-art" / file);
        EXPECT_EQ(crypto::sha256_hex(bytes), image["sha256"]) << file;
        EXPECT_EQ(bytes.size(), image["sizeBytes"].get<std::size_t>()) << file;
        EXPECT_EQ(alert_media::detect_media_type(bytes, "image")->mime_type, "image/webp") << file;
        // Each frame lasts 42 ms, so an image with 24 frames must state 1008.
        EXPECT_EQ(image["durationMs"].get<int>(), image["frames"].get<int>() * 42) << file;
        const std::string poster = read_file(kSource / "apps/web/public/starter-art" / image["posterFileName"].get<std::string>());
        EXPECT_EQ(crypto::sha256_hex(poster), image["posterSha256"]) << file;
    }
    // The licence text is pinned by digest, so any edit to it needs a new licenseSha256. The
    // notice only has to hold some text.
    EXPECT_EQ(crypto::sha256_hex(read_file(kSource / "apps/web/public/starter-art/LICENSE.txt")), catalog["licenseSha256"]);
    EXPECT_FALSE(read_file(kSource / "apps/web/public/starter-art/NOTICE.txt").empty());
}

TEST(StarterArt, RetiredIdsMapToCurrentImages) {
    const Catalog& catalog = load_catalog();
    ASSERT_EQ(catalog.retired.size(), 50u);
    // Reading an absent key through operator[] inserts a zero, so a replacement that is never used
    // shows up below as a count of 0.
    std::map<std::string, int> replacements;
    int gifs = 0;
    for (const auto& r : catalog.retired) {
        ++replacements[r.replacement_id];
        gifs += r.file_name.ends_with(".gif");
        // The id is the file name up to its last dot behind the prefix: music.gif gives
        // starter:music.
        EXPECT_EQ(r.id, "starter:" + r.file_name.substr(0, r.file_name.rfind('.')));
    }
    EXPECT_EQ(gifs, 40);
    EXPECT_EQ(replacements["starter:fluent-star-struck"], 10);
    EXPECT_EQ(replacements["starter:fluent-crystal-ball"], 8);
    EXPECT_EQ(replacements["starter:fluent-revolving-hearts"], 1);
    // The 12 current images and the 50 retired ids together.
    EXPECT_EQ(known_starter_image_ids().size(), 62u);

    // A retired id leads to its replacement and a current id to itself. An id without the prefix
    // or in another case finds nothing, which the empty string stands for.
    const std::pair<const char*, const char*> finds[] = {
        {"starter:5-star-rating", "starter:fluent-party-popper"},
        {"starter:check-done", "starter:fluent-beating-heart"},
        {"starter:music", "starter:fluent-music"},
        {"starter:gaming-game-on", "starter:fluent-star-struck"},
        {"starter:d285ba2cc51a540ad5d5e06c489ce121", "starter:fluent-penguin"},
        {"starter:fluent-fire", "starter:fluent-fire"},
        {"fluent-fire", ""},
        {"starter:Fluent-Fire", ""},
    };
    for (const auto& [id, found] : finds) {
        const Image* image = find_embedded_asset(id);
        EXPECT_EQ(image ? image->id : "", found) << id;
    }
    // File names follow the same rule: a retired name gives the current image, while a poster's
    // name or a different case gives null.
    EXPECT_EQ(find_image_for_file_name("music.gif")->file_name, "fluent-music.webp");
    EXPECT_EQ(find_image_for_file_name("fluent-penguin-poster.png"), nullptr);
    EXPECT_EQ(find_image_for_file_name("Fluent-Penguin.webp"), nullptr);
}

// Every shipped sound file is in the table at its measured length; with as
// many files as entries, no entry lacks its file.
TEST(StarterArt, StarterSoundsShipAtTheirLengths) {
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(kSource / "assets/alert-sounds")) {
        ++files;
        const std::string bytes = read_file(entry.path());
        // The id comes from the file's stem, so hyena-laughing.wav is looked up as
        // starter:hyena-laughing. The assertion after it must stay fatal because the length is
        // dereferenced next.
        const auto listed = find_starter_sound("starter:" + entry.path().stem().string());
        ASSERT_TRUE(listed) << entry.path().filename();
        EXPECT_EQ(alert_media::audio_duration_ms(bytes, "audio/wav"), *listed) << entry.path().filename();
    }
    EXPECT_EQ(files, 18u);
    // One length written out, so the table is also checked against a fixed number of milliseconds.
    // The bare name below shows that the prefix is required.
    EXPECT_EQ(find_starter_sound("starter:hyena-laughing"), 3250u);
    EXPECT_FALSE(find_starter_sound("hyena-laughing"));
}

}  // namespace
}  // namespace korvanel::starter_art
