#include "harness/db_probe.h"

#include <sqlite3.h>

namespace korvanel::testing {

DbProbe::DbProbe(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    sqlite3_busy_timeout(db_, 5000);
}

DbProbe::~DbProbe() { sqlite3_close(db_); }

std::vector<std::string> DbProbe::rows(const std::string& sql, const std::vector<std::string>& bind) const {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        return {"<error> " + std::string(sqlite3_errmsg(db_))};
    }
    for (std::size_t i = 0; i < bind.size(); ++i) {
        sqlite3_bind_text(st, static_cast<int>(i + 1), bind[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            if (c > 0) row += '|';
            const auto* text = sqlite3_column_text(st, c);
            row += text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
        }
        out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) out.push_back("<error> " + std::string(sqlite3_errmsg(db_)));
    sqlite3_finalize(st);
    return out;
}

std::string DbProbe::one(const std::string& sql, const std::vector<std::string>& bind) const {
    auto all = rows(sql, bind);
    return all.empty() ? "<no row>" : all.front();
}

std::filesystem::path database_of(const std::filesystem::path& root) { return root / "data" / "korvanel.sqlite"; }

}  // namespace korvanel::testing
