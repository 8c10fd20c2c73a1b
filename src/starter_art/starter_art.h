// The built-in alert media of a fresh installation: twelve animated starter
// images (embedded with the web front end under "starter-art/"), the ids of
// an earlier starter set that now map to them, and eighteen starter sounds
// (shipped in assets/alert-sounds). Every id begins with "starter:".
//
// The catalog is fixed at build time; it is read once, on first use, and
// shared read-only afterwards. A catalog that does not read, repeats an id
// or maps a retired id to no current image stops the program at that first
// use: that is a fault of the build, never of the streamer's data.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::starter_art {

struct Image {
    std::string id;
    std::string file_name;
    std::string sha256;
    std::string mime_type;
};

struct RetiredImage {
    std::string id;
    std::string file_name;
    std::string sha256;
    std::string replacement_id;
};

struct Catalog {
    std::vector<Image> images;
    std::vector<RetiredImage> retired;
};

// The embedded catalog document (catalog.json of this folder).
extern const std::string_view kCatalogText;

const Catalog& load_catalog();

// The current image for an id: a retired id finds its replacement, an
// unknown id (or one without "starter:") finds nothing. Exact comparison.
const Image* find_embedded_asset(std::string_view id);
// The current image served under a file name: a current image's own name,
// or a retired file name answered with its replacement. Exact comparison.
const Image* find_image_for_file_name(std::string_view file_name);

// Every current and retired image id.
const std::set<std::string, std::less<>>& known_starter_image_ids();
bool is_known_starter_image_id(std::string_view id);

// Length of a starter sound in milliseconds; none for an id outside the
// table (exact match, "starter:" included).
std::optional<std::uint64_t> find_starter_sound(std::string_view id);

}  // namespace korvanel::starter_art
