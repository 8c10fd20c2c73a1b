// A thin layer over SQLite's own file layer that gathers the writes of one
// commit to the write-ahead log into one system call.
//
// SQLite writes every frame of a commit as two calls (its 24-byte header,
// then the page), so a donation's twenty pages cost forty writes; on a
// virtual machine each call is the larger part of the commit. Frames that
// are appended to the log are kept in a buffer and written together when
// the commit's last frame arrives, with that frame's own write reporting
// any failure, so SQLite sees a failed write exactly where it would have
// without the layer and never publishes frames that are not in the file.
// Anything else (rewrites of earlier frames, the log's header, reads, syncs,
// size and truncation) first writes out what is kept and then goes straight
// through. Files other than a write-ahead log are passed through untouched.
#pragma once

namespace korvanel::store {

// The registered layer's name for sqlite3_open_v2, or nullptr when it could
// not be registered (the connection then opens with SQLite's default).
const char* wal_write_vfs_name();

}  // namespace korvanel::store
