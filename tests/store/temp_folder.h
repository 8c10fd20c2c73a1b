// A fresh folder per test, removed afterwards, and small helpers to look at a
// database file from outside the store.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "store/store.h"

namespace korvanel::store::testing {

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvanel-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }

    static void write_file(const std::filesystem::path& p, const std::string& bytes) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path root_;
};

// First column of the first row of a query on a separate connection.
inline std::string query_text(const std::filesystem::path& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        if (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out = t ? reinterpret_cast<const char*>(t) : "<null>";
        } else {
            out = "<none>";
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// A store opened on a fresh file, with one query helper on the side.
class StoreFixture : public TempFolder {
protected:
    void SetUp() override;
    std::filesystem::path db() const { return root() / "korvanel.sqlite"; }
    std::string q(const std::string& sql) const { return query_text(db(), sql); }
    std::shared_ptr<Store> store_;
};

inline void StoreFixture::SetUp() {
    TempFolder::SetUp();
    auto s = Store::open(db());
    ASSERT_TRUE(s.ok()) << s.error().full_text();
    store_ = *s;
}

}  // namespace korvanel::store::testing
