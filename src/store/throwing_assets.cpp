/*
 * Reads, lists, deletes and inserts the rows of throwing_assets. The functions share no state of
 * their own: they borrow the store's connection, prepare a statement, bind the id where one is
 * needed and turn the row into a plain value before the statement goes away. Only the insert needs
 * two statements that belong together, so it runs in a transaction.
 */
#include "store/throwing_assets.h"

#include <sqlite3.h>

#include "store/sqlite.h"
#include "store/store.h"

namespace korvanel::store {

Result<std::optional<std::string>> throwing_asset_bytes(Store& store, std::string_view id) {
    return store.connection([&](Db& db) -> Result<std::optional<std::string>> {
        KV_TRY(auto st, db.prepare("SELECT bytes FROM throwing_assets WHERE id=?1"));
        st.bind_text(1, id);
        KV_TRY(bool row, st.step());
        // No row gives an empty optional; a row with empty bytes gives an empty string, so callers
        // can tell the two apart.
        if (!row) return std::optional<std::string>{};
        // The table is not strict: a row written as text reads the same way.
        const auto* data = static_cast<const char*>(sqlite3_column_blob(st.handle(), 0));
        // Asked after sqlite3_column_blob, so the size belongs to the form the pointer refers to.
        // SQLite returns a null pointer for a zero-length blob, hence the test below, and the
        // bytes are copied because the pointer dies with the statement's next step.
        const int size = sqlite3_column_bytes(st.handle(), 0);
        return std::optional<std::string>(std::string(data == nullptr ? "" : data, data == nullptr ? 0 : size));
    });
}

Result<std::vector<Json>> list_throwing_assets(Store& store) {
    return store.connection([&](Db& db) -> Result<std::vector<Json>> {
        // length() gives the size in bytes for a blob, but counts characters for a value stored as
        // text.
        KV_TRY(auto st, db.prepare("SELECT id,name,kind,length(bytes) FROM throwing_assets ORDER BY rowid"));
        std::vector<Json> rows;
        for (;;) {
            KV_TRY(bool row, st.step());
            if (!row) break;
            rows.push_back(throwing_assets::list_row_json(st.column_text(0), st.column_text(1), st.column_text(2),
                                                          st.column_int64(3)));
        }
        return rows;
    });
}

Status delete_throwing_asset(Store& store, std::string_view id) {
    return store.with_connection([&](Db& db) -> Status {
        KV_TRY(auto st, db.prepare("DELETE FROM throwing_assets WHERE id=?1"));
        st.bind_text(1, id);
        return st.run();
    });
}

Result<std::optional<std::string>> throwing_asset_kind(Store& store, std::string_view id) {
    return store.connection([&](Db& db) -> Result<std::optional<std::string>> {
        // A kind of another type is filtered out in the query, so it looks the same to the caller
        // as a missing id.
        KV_TRY(auto st, db.prepare("SELECT kind FROM throwing_assets WHERE id=? AND typeof(kind)='text' LIMIT 1"));
        st.bind_text(1, id);
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<std::string>{};
        return std::optional<std::string>(st.column_text(0));
    });
}

Status throwing_assets::insert_asset(Store& store, std::string_view id, std::string_view name, std::string_view kind,
                                     std::string_view blob) {
    return store.with_transaction([&](Db& db) -> Status {
        // sum() over an empty table is NULL; coalesce turns it into 0 for the first upload.
        KV_TRY(auto count, db.prepare("SELECT count(*),coalesce(sum(length(bytes)),0) FROM throwing_assets"));
        KV_TRY(bool row, count.step());
        const std::int64_t held = row ? count.column_int64(0) : 0;
        const std::int64_t total = row ? count.column_int64(1) : 0;
        // Both limits count the new asset: with 31 held one more fits, with 32 it is refused. A
        // total that lands exactly on kMaxTotalBytes is still accepted.
        if (held >= static_cast<std::int64_t>(kMaxAssets) ||
            total + static_cast<std::int64_t>(blob.size()) > kMaxTotalBytes) {
            return Error("throwing_asset_library_full", std::string(kLibraryFull));
        }
        KV_TRY(auto insert, db.prepare("INSERT INTO throwing_assets(id,name,kind,bytes) VALUES(?1,?2,?3,?4)"));
        insert.bind_text(1, id).bind_text(2, name).bind_text(3, kind).bind_blob(4, blob.data(), blob.size());
        return insert.run();
    });
}

Json throwing_assets::list_row_json(std::string id, std::string name, std::string kind, std::int64_t bytes) {
    return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"kind", std::move(kind)}, {"bytes", bytes}};
}

}  // namespace korvanel::store
