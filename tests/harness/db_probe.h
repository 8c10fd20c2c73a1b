// Read-only looks at the program's database from outside, safe while the
// program runs (WAL readers never block the writer).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace korvanel::testing {

class DbProbe {
public:
    explicit DbProbe(const std::filesystem::path& path);
    ~DbProbe();
    DbProbe(const DbProbe&) = delete;
    DbProbe& operator=(const DbProbe&) = delete;

    bool ok() const { return db_ != nullptr; }
    // Every row of `sql`, columns joined by '|' (NULL as "<null>"); `bind`
    // fills the `?` values in order.
    std::vector<std::string> rows(const std::string& sql, const std::vector<std::string>& bind = {}) const;
    std::string one(const std::string& sql, const std::vector<std::string>& bind = {}) const;

private:
    ::sqlite3* db_ = nullptr;
};

std::filesystem::path database_of(const std::filesystem::path& root);

}  // namespace korvanel::testing
