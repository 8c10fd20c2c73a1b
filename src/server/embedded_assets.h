// The front end's build output compiled into the program: one entry per file,
// keyed by its path relative to the build folder ("/" separators, no leading
// "/"), sorted by key bytes, each holding the file compressed as raw deflate.
// The table is generated at build time by tools/embed_assets.cpp; the program
// links the front end's table, the tests a small fixture table.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvanel::server {

struct EmbeddedAsset {
    std::string_view key;
    std::size_t offset;         // into the table's blob
    std::size_t size;           // compressed bytes
    std::size_t inflated_size;  // bytes after inflating
};

struct EmbeddedAssetTable {
    std::span<const EmbeddedAsset> entries;
    const unsigned char* blob = nullptr;
};

// Defined by the generated table that the executable links.
EmbeddedAssetTable embedded_asset_table();

// The inflated bytes of the file with exactly this key ("\" read as "/"), or
// none. Every lookup inflates afresh; nothing is cached.
std::optional<std::string> lookup_embedded_asset(std::string_view path);

// Raw deflate data of a known inflated size, inflated; none unless it
// inflates to exactly that size. Shared by every embedded table.
std::optional<std::string> inflate_raw(std::string_view deflated, std::size_t inflated_size);

}  // namespace korvanel::server
