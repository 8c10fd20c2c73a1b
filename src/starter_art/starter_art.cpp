#include "starter_art/starter_art.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/json.h"

namespace korvanel::starter_art {

namespace {

struct StarterSound {
    std::string_view id;
    std::uint64_t duration_ms;
};

constexpr std::array<StarterSound, 18> kStarterSounds = {{
    {"starter:47313572-8-bit-game-sfx-sound-21-269970", 261},
    {"starter:47313572-notification-sound-269266", 898},
    {"starter:50986408-aa-with-reverb-meme-381632", 2553},
    {"starter:orvelisk_gaming_cam-bell-notification-337658", 1534},
    {"starter:dragon-studio-thud-sound-effect-405470", 2741},
    {"starter:quillex-retro-coin-4-236671", 112},
    {"starter:cindravox-coin-donation-2-180438", 365},
    {"starter:freesound_community-beep3-98810", 422},
    {"starter:freesound_community-bell-chord1-83260", 2009},
    {"starter:freesound_community-gameboy-pluck-41265", 105},
    {"starter:freesound_community-game-start-6104", 856},
    {"starter:tamberlowe-bell-172780", 1192},
    {"starter:hyena-laughing", 3250},
    {"starter:marrowind-i-got-this-467997", 715},
    {"starter:tobrenna_makes_games-sus-meme-sound-181271", 2709},
    {"starter:zentapol-what-the-sigma-332984", 1351},
    {"starter:halcyrne-yeah-boy-114748", 1479},
    {"starter:pellinor-epic-01-voiced-165994", 581},
}};

[[noreturn]] void build_fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

Catalog parse_catalog() {
    auto doc = parse_json_document(kCatalogText);
    if (!doc.ok()) build_fault("reviewed starter art catalog");
    Catalog catalog;
    auto read = [&]() -> Status {
        KV_TRY(auto root, JsonReader::open(*doc, "Catalog"));
        KV_TRY(auto images, root.record_list("images", "Image", true));
        for (auto& r : images) {
            Image image;
            KV_TRY_STATUS(r.required("id", image.id));
            KV_TRY_STATUS(r.required("fileName", image.file_name));
            KV_TRY_STATUS(r.required("mimeType", image.mime_type));
            KV_TRY_STATUS(r.required("sha256", image.sha256));
            catalog.images.push_back(std::move(image));
        }
        KV_TRY(auto retired, root.record_list("retired", "RetiredImage", true));
        for (auto& r : retired) {
            RetiredImage entry;
            KV_TRY_STATUS(r.required("fileName", entry.file_name));
            KV_TRY_STATUS(r.required("sha256", entry.sha256));
            KV_TRY_STATUS(r.required("id", entry.id));
            KV_TRY_STATUS(r.required("replacementId", entry.replacement_id));
            catalog.retired.push_back(std::move(entry));
        }
        return ok_status();
    };
    if (!read().ok()) build_fault("reviewed starter art catalog");
    std::set<std::string, std::less<>> ids;
    for (const auto& image : catalog.images) ids.insert(image.id);
    if (ids.size() != catalog.images.size()) build_fault("starter art catalog: duplicate image id");
    for (const auto& entry : catalog.retired) {
        if (!ids.contains(entry.replacement_id)) build_fault("starter art catalog: retired id without replacement");
    }
    return catalog;
}

const Image* find_current(std::string_view id) {
    for (const auto& image : load_catalog().images) {
        if (image.id == id) return &image;
    }
    return nullptr;
}

}  // namespace

const Catalog& load_catalog() {
    static const Catalog catalog = parse_catalog();
    return catalog;
}

const Image* find_embedded_asset(std::string_view id) {
    for (const auto& entry : load_catalog().retired) {
        if (entry.id == id) return find_current(entry.replacement_id);
    }
    return find_current(id);
}

const Image* find_image_for_file_name(std::string_view file_name) {
    const Catalog& catalog = load_catalog();
    for (const auto& image : catalog.images) {
        if (image.file_name == file_name) return &image;
    }
    for (const auto& entry : catalog.retired) {
        if (entry.file_name == file_name) return find_embedded_asset(entry.replacement_id);
    }
    return nullptr;
}

const std::set<std::string, std::less<>>& known_starter_image_ids() {
    static const std::set<std::string, std::less<>> ids = [] {
        std::set<std::string, std::less<>> out;
        for (const auto& image : load_catalog().images) out.insert(image.id);
        for (const auto& entry : load_catalog().retired) out.insert(entry.id);
        return out;
    }();
    return ids;
}

bool is_known_starter_image_id(std::string_view id) { return known_starter_image_ids().contains(id); }

std::optional<std::uint64_t> find_starter_sound(std::string_view id) {
    for (const auto& sound : kStarterSounds) {
        if (sound.id == id) return sound.duration_ms;
    }
    return std::nullopt;
}

}  // namespace korvanel::starter_art
