#include "store/sqlite.h"

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvanel::store {
namespace {

// Error codes callers match on. Extended codes come first so that a unique
// violation is told apart from other constraint failures (the engine treats a
// repeated source and external id as a duplicate, not a failure).
struct CodeName {
    int rc;
    bool extended;
    std::string_view code;
};
constexpr std::array<CodeName, 12> kCodeNames{{
    {SQLITE_CONSTRAINT_UNIQUE, true, "sqlite_constraint_unique"},
    {SQLITE_CONSTRAINT_PRIMARYKEY, true, "sqlite_constraint_unique"},
    {SQLITE_CONSTRAINT_FOREIGNKEY, true, "sqlite_constraint_foreign_key"},
    {SQLITE_CONSTRAINT_CHECK, true, "sqlite_constraint_check"},
    {SQLITE_CONSTRAINT, false, "sqlite_constraint"},
    {SQLITE_BUSY, false, "sqlite_busy"},
    {SQLITE_LOCKED, false, "sqlite_busy"},
    {SQLITE_CORRUPT, false, "sqlite_corrupt"},
    {SQLITE_NOTADB, false, "sqlite_notadb"},
    {SQLITE_CANTOPEN, false, "sqlite_cantopen"},
    {SQLITE_FULL, false, "sqlite_full"},
    {SQLITE_READONLY, false, "sqlite_readonly"},
}};

std::string_view code_for(int rc) {
    for (const auto& c : kCodeNames) {
        if (c.extended ? rc == c.rc : (rc & 0xff) == c.rc) return c.code;
    }
    return "sqlite_error";
}

// Idle prepared statements per connection and SQL text. Bounded, so that a
// text that varies (it should not) cannot grow it without end.
constexpr std::size_t kMaxPooledTexts = 512;
constexpr std::size_t kMaxIdlePerText = 4;

struct StatementPool {
    std::mutex mutex;
    std::unordered_map<sqlite3*, std::unordered_map<std::string, std::vector<sqlite3_stmt*>>> idle;
};

// Never destroyed: statements may come back while other statics are torn down.
StatementPool& statement_pool() {
    static auto* pool = new StatementPool;
    return *pool;
}

sqlite3_stmt* take_pooled(sqlite3* db, std::string_view sql) {
    auto& pool = statement_pool();
    std::lock_guard lock(pool.mutex);
    const auto connection = pool.idle.find(db);
    if (connection == pool.idle.end()) return nullptr;
    const auto text = connection->second.find(std::string(sql));
    if (text == connection->second.end() || text->second.empty()) return nullptr;
    sqlite3_stmt* stmt = text->second.back();
    text->second.pop_back();
    return stmt;
}

// False when the pool is full; the caller finalizes the statement then.
bool give_back(sqlite3* db, sqlite3_stmt* stmt) {
    auto& pool = statement_pool();
    std::lock_guard lock(pool.mutex);
    auto& texts = pool.idle[db];
    const char* sql = sqlite3_sql(stmt);
    if (sql == nullptr) return false;
    auto text = texts.find(sql);
    if (text == texts.end()) {
        if (texts.size() >= kMaxPooledTexts) return false;
        text = texts.emplace(sql, std::vector<sqlite3_stmt*>{}).first;
    }
    if (text->second.size() >= kMaxIdlePerText) return false;
    text->second.push_back(stmt);
    return true;
}

}  // namespace

void release_pooled_statements(sqlite3* db) {
    std::vector<sqlite3_stmt*> all;
    {
        auto& pool = statement_pool();
        std::lock_guard lock(pool.mutex);
        const auto connection = pool.idle.find(db);
        if (connection == pool.idle.end()) return;
        for (auto& [text, stmts] : connection->second) all.insert(all.end(), stmts.begin(), stmts.end());
        pool.idle.erase(connection);
    }
    for (sqlite3_stmt* stmt : all) sqlite3_finalize(stmt);
}

// The operating system's number behind a failure that touched a file, so
// that a full disk or a read-only folder is told apart from other faults.
// SQLite answers a write that found no room (ENOSPC, or a short write that
// set no number) as SQLITE_FULL.
int os_code_of(sqlite3* db, int rc) {
    const int primary = rc & 0xff;
    if (primary != SQLITE_IOERR && primary != SQLITE_FULL && primary != SQLITE_CANTOPEN &&
        primary != SQLITE_READONLY) {
        return 0;
    }
    const int number = db != nullptr ? sqlite3_system_errno(db) : 0;
    if (primary == SQLITE_FULL && number != EDQUOT) return ENOSPC;
    return number;
}

Error sqlite_error(sqlite3* db, int rc) {
    // Calls return the primary code; the connection remembers the extended one
    // (and the message) of its last failure. When the call failed before
    // touching the connection, fall back to the code's own text.
    if (db != nullptr) {
        int extended = sqlite3_extended_errcode(db);
        if ((extended & 0xff) == (rc & 0xff)) {
            return Error(std::string(code_for(extended)), sqlite3_errmsg(db)).with_os_code(os_code_of(db, extended));
        }
    }
    return Error(std::string(code_for(rc)), sqlite3_errstr(rc)).with_os_code(os_code_of(db, rc));
}

bool is_unique_violation(const Error& error) { return error.code() == "sqlite_constraint_unique"; }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_rc_(other.bind_rc_), pooled_(other.pooled_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        bind_rc_ = other.bind_rc_;
        pooled_ = other.pooled_;
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (stmt_ == nullptr) return;
    sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
    if (pooled_) {
        // Reset ends any read the statement still holds open; the next user
        // starts from clean bindings.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (give_back(db_, stmt)) return;
    }
    sqlite3_finalize(stmt);
}

void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Statement& Statement::bind_text(int index, std::string_view value) {
    note_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind_null(int index) {
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    note_bind(sqlite3_bind_blob64(stmt_, index, size == 0 ? "" : data, size, SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

Statement& Statement::bind_optional_int64(int index, const std::optional<std::int64_t>& value) {
    return value ? bind_int64(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
    if (bind_rc_ != SQLITE_OK) return sqlite_error(db_, bind_rc_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_error(db_, rc);
}

Status Statement::run() {
    while (true) {
        KV_TRY(bool row, step());
        if (!row) return {};
    }
}

Status Statement::reset() {
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return sqlite_error(db_, rc);
    return {};
}

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::string Statement::column_text(int index) const {
    const unsigned char* text = sqlite3_column_text(stmt_, index);
    int size = sqlite3_column_bytes(stmt_, index);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_text(index);
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

std::optional<std::int64_t> Statement::column_optional_int64(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_int64(index);
}

std::vector<unsigned char> Statement::column_blob(int index) const {
    const void* data = sqlite3_column_blob(stmt_, index);
    int size = sqlite3_column_bytes(stmt_, index);
    if (data == nullptr || size <= 0) return {};
    const auto* bytes = static_cast<const unsigned char*>(data);
    return std::vector<unsigned char>(bytes, bytes + size);
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

Result<Statement> Db::prepare(std::string_view sql) {
    if (reuse_) {
        if (sqlite3_stmt* pooled = take_pooled(db_, sql)) return Statement(db_, pooled, true);
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const unsigned flags = reuse_ ? SQLITE_PREPARE_PERSISTENT : 0;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
    if (rc != SQLITE_OK) return sqlite_error(db_, rc);
    if (stmt == nullptr) return Error("sqlite_error", "empty statement");
    // Only a statement whose text is exactly the key can be found again.
    const bool poolable = reuse_ && std::string_view(sqlite3_sql(stmt)) == sql;
    return Statement(db_, stmt, poolable);
}

Status Db::exec(const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error e = sqlite_error(db_, rc);
        if (message != nullptr) {
            const int number = e.os_code().value_or(0);
            e = Error(e.code(), message).with_os_code(number);
            sqlite3_free(message);
        }
        return e;
    }
    return {};
}

std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace korvanel::store
