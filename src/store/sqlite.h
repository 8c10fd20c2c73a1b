// Private to src/store: a thin statement helper over the SQLite C API for
// code that runs on the store's held connection. The folders above see only
// the connection's name (store/connection.h). It exists so that every
// statement is constant SQL text with bound values: there is deliberately no
// way to splice text into SQL here.
//
// Binds are chainable; the first bind failure is remembered and returned by the
// next step(), so a caller writes
//     KV_TRY(auto st, db.prepare("UPDATE t SET a=? WHERE id=?"));
//     KV_TRY_STATUS(st.bind_text(1, a).bind_text(2, id).run());
// Column indexes are 0-based (as in SQLite); bind indexes are 1-based.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvanel::store {

// The error for a failed SQLite call: code from the result code (see
// sqlite_error_code in sqlite.cpp: "sqlite_constraint_unique", "sqlite_busy",
// ...), message SQLite's own text.
Error sqlite_error(sqlite3* db, int rc);
// True when the error came from a unique or primary-key constraint.
bool is_unique_violation(const Error& error);

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind_text(int index, std::string_view value);
    Statement& bind_int64(int index, std::int64_t value);
    Statement& bind_null(int index);
    Statement& bind_blob(int index, const void* data, std::size_t size);
    Statement& bind_optional_text(int index, const std::optional<std::string>& value);
    Statement& bind_optional_int64(int index, const std::optional<std::int64_t>& value);

    // One step: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end, ignoring rows (for INSERT/UPDATE/DELETE).
    Status run();
    // Back to the start with the bindings kept (to run it again).
    Status reset();

    // Columns of the current row. Text of a NULL column is "".
    bool column_is_null(int index) const;
    std::string column_text(int index) const;
    std::optional<std::string> column_optional_text(int index) const;
    std::int64_t column_int64(int index) const;
    std::optional<std::int64_t> column_optional_int64(int index) const;
    std::vector<unsigned char> column_blob(int index) const;
    // SQLite's storage class of the column (SQLITE_TEXT, SQLITE_INTEGER, ...).
    int column_type(int index) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Db;
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool pooled = false) : db_(db), stmt_(stmt), pooled_(pooled) {}
    void note_bind(int rc);
    void release();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int bind_rc_ = 0;  // first failed bind, reported by step()
    bool pooled_ = false;  // goes back to the connection's pool instead of being finalized
};

// The connection as seen by code that holds the store lock. Not owning.
class Db {
public:
    // With reuse_statements, prepared statements are kept per connection and
    // SQL text and handed out again: parsing the same constant SQL for every
    // event cost a quarter of a donation's database time. The owner of such a
    // connection calls release_pooled_statements before closing it.
    explicit Db(sqlite3* db, bool reuse_statements = false) : db_(db), reuse_(reuse_statements) {}

    // Prepares one statement; the text must be a single constant statement.
    Result<Statement> prepare(std::string_view sql);
    // Runs a batch of constant statements without parameters (pragmas, BEGIN,
    // the schema script).
    Status exec(const char* sql);
    // Rows changed by the last INSERT/UPDATE/DELETE on this connection.
    std::int64_t changes() const;
    // True while a transaction is open on the connection.
    bool in_transaction() const;

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_;
    bool reuse_ = false;
};

// Finalizes the statements kept for reuse on this connection.
void release_pooled_statements(sqlite3* db);

}  // namespace korvanel::store
