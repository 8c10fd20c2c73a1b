// The store's connection as the folders above hold it: a store callback
// hands them one, and they pass it straight back to the store's functions.
// What a connection can do (statements, SQLite itself) is the store's own
// (store/sqlite.h), so no statement runs outside the store by construction.
#pragma once

namespace korvanel::store {
class Db;
}  // namespace korvanel::store
