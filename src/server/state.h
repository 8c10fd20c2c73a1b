// The one state record every handler receives. It lives as long as the
// router; handlers share it, so everything mutable in it has its own lock.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "server/http.h"

namespace korvanel::system {
class Updater;
}

namespace korvanel::server {

struct FontFile {
    std::filesystem::path path;
    std::string content_type;
    std::string relative;  // below the font root, as the index judged it
};

// The server's copy of the custom font index: the public document and, by
// face id (24 lower-case hex characters), the file behind each face.
struct FontCatalogue {
    nlohmann::json index = nlohmann::json::object();  // keys in byte order, for payloads
    std::string text;                                  // GET /api/fonts: the records' key order
    std::map<std::string, FontFile, std::less<>> files;
    std::string version() const;
};

struct FontCatalogueLock {
    mutable std::shared_mutex mutex;
    FontCatalogue catalogue;
};

// The configuration routes' package in preparation and the last export's
// report (configuration_routes.cpp).
struct ConfigurationSlot;
std::shared_ptr<ConfigurationSlot> make_configuration_slot();

// A value a feature keeps between requests (the OBS preview owner, ...).
struct StateSlot {
    std::mutex mutex;
    nlohmann::json value;
};

struct ServerState {
    std::shared_ptr<runtime::AppRuntime> runtime;

    // From the configuration, copied once.
    std::string configured_host = "127.0.0.1";
    std::optional<std::string> admin_token;
    std::filesystem::path font_root;
    std::filesystem::path app_font_dir;  // <app folder>/app-resources/fonts

    std::string control_token;
    std::optional<async::ShutdownSignal> shutdown;

    // The self-update (absent only when the runtime has no io runtime, as in
    // some tests) and the data root that holds the crash marker.
    std::shared_ptr<system::Updater> updater;
    std::filesystem::path data_root;

    std::shared_ptr<FontCatalogueLock> fonts = std::make_shared<FontCatalogueLock>();
    std::shared_ptr<StateSlot> slots[2] = {std::make_shared<StateSlot>(), std::make_shared<StateSlot>()};
    std::shared_ptr<ConfigurationSlot> configuration = make_configuration_slot();

    // The dashboard origin recorded by the start-up (absent until then).
    std::function<std::optional<std::string>()> dashboard_origin = [] { return std::optional<std::string>{}; };
};

}  // namespace korvanel::server
