// Font catalogue loading and the link-safe file opening the font routes use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "server/state.h"

namespace korvanel::server {

struct OpenedFile {
    enum class Outcome { ok, not_found, failed } outcome;
    std::string bytes;  // the file, or the failure text
};

std::optional<std::vector<std::string>> safe_components(std::string_view path);
// Opens folder/components... without following any link below `folder`;
// only a regular file is read.
OpenedFile open_under(const std::filesystem::path& folder, const std::vector<std::string>& components);
// Creates the font root when missing and indexes it.
Result<FontCatalogue> scan_font_catalogue(const std::filesystem::path& font_root);

}  // namespace korvanel::server
