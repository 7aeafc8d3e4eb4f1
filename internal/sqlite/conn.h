// Conn: one SQLite connection and its cache of prepared statements.
//
// Open takes a path literally: never as a URI, whatever the SQLite build's
// defaults (a name starting "file:" is opened as "./file:..."), so any file
// name addresses exactly that file. Options choose read-only or read-write
// (create) access, the busy timeout and pragmas run once after opening.
//
// Statements are cached by their SQL TEXT, so callers may build SQL at run
// time without leaking statements, and a text compiles once per connection.
// A cached statement is marked in use while a Stmt borrows it: the cache
// never resets nor finalizes it then. A second Prepare of the same text
// while the first Stmt lives (a nested use), or a Prepare when the cache is
// full of borrowed statements, gets an uncached statement of its own. When
// the cache is full, the least recently used idle statement makes room.
//
// Interrupt may be called from any thread and stops whatever statement
// runs on the connection (it then fails with kInterrupted); CancelScope
// (cancel.h) ties that to a runtime::Context.
//
// Ownership: a Conn owns its sqlite3 handle and its cached statements; Stmts
// borrowed from it must be destroyed before Close (Close fails, leaving the
// connection open, while any Stmt is alive).
// Thread-safety: a Conn is used by one thread at a time, except Interrupt.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/sqlite/error.h"
#include "internal/sqlite/stmt.h"
#include "internal/sqlite/value.h"

namespace kivo::sqlite {

struct OpenOptions {
  // Read-only: no writes, the file must exist. Otherwise read-write,
  // creating the file when missing (unless `create` is false).
  bool read_only = false;
  bool create = true;
  // How long a statement waits for another connection's lock, in ms
  // (0: fail at once with SQLITE_BUSY).
  int busy_timeout_ms = 0;
  // Pragmas run in order after opening, each without its "PRAGMA " prefix
  // (e.g. "journal_mode=WAL"). A pragma that answers with a row is checked
  // by the caller through Conn::Pragma instead when the answer matters.
  std::vector<std::string> pragmas;
  // Statements kept prepared; further SQL texts evict the least recently
  // used idle statement.
  size_t max_cached = 512;
};

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, const OpenOptions& options = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Finalizes the cached statements and closes the handle. Fails without
  // closing while a Stmt is still alive; later calls fail with kClosed.
  Status Close();
  bool closed() const { return db_ == nullptr; }

  // A statement for `sql` (exactly one statement): cached, or of its own
  // when the cached one is borrowed already. See the header comment.
  Result<Stmt> Prepare(std::string_view sql);
  // A statement of its own, finalized when the Stmt ends.
  Result<Stmt> PrepareUncached(std::string_view sql);
  // Prepare, then BindArgs(args).
  Result<Stmt> Query(std::string_view sql, std::initializer_list<Arg> args = {});
  Result<Stmt> Query(std::string_view sql, std::span<const Arg> args);

  // Executes one statement with `args` to completion; the rows it changed.
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Arg> args = {});
  Result<int64_t> Exec(std::string_view sql, std::span<const Arg> args);
  // Executes a script of statements without parameters (not cached).
  Status ExecScript(std::string_view sql);
  // One integer from the first row of `sql`; kNoRows when there is none.
  Result<int64_t> QueryInt(std::string_view sql, std::initializer_list<Arg> args = {});
  Result<int64_t> QueryInt(std::string_view sql, std::span<const Arg> args);
  // As QueryInt, with nullopt when there is no row.
  Result<std::optional<int64_t>> QueryOptionalInt(std::string_view sql, std::initializer_list<Arg> args = {});
  Result<std::optional<int64_t>> QueryOptionalInt(std::string_view sql, std::span<const Arg> args);
  // Runs "PRAGMA <text>" and returns the first column of its first row as
  // text ("" when it returns none).
  Result<std::string> Pragma(std::string_view text);

  // Stops the statement running on this connection; safe from any thread.
  void Interrupt();

  int64_t Changes() const { return sqlite3_changes64(db_); }
  int64_t LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
  bool InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
  sqlite3* raw() const { return db_; }
  Error ErrorOf(int rc) const { return sqlite::ErrorOf(db_, rc); }

  // For tests and diagnostics.
  size_t CachedStatements() const { return cache_.size(); }
  int LiveStatements() const { return live_; }

 private:
  friend class Stmt;
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    uint64_t last_use = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Conn(sqlite3* db, size_t max_cached) : db_(db), max_cached_(max_cached) {}
  // The last cache entry found for a text at a given address: hot paths
  // pass the same constant text every time, and comparing it with the
  // entry's key costs less than hashing it (some texts run to kilobytes).
  // Only a hint: the text is always compared in full before the entry is
  // used, so a buffer reused for another text finds the right statement.
  struct Hint {
    const char* data = nullptr;
    const std::string* key = nullptr;
    Entry* entry = nullptr;
  };
  static constexpr size_t kHints = 64;
  static size_t HintSlot(const char* p) { return (reinterpret_cast<uintptr_t>(p) >> 3) % kHints; }
  Result<sqlite3_stmt*> Compile(std::string_view sql, bool persistent);
  Stmt Borrow(Entry& e);
  Stmt Own(sqlite3_stmt* st);
  // Finalizes the least recently used idle statement; false when all are borrowed.
  bool EvictOne();

  // Written only by the owning thread (Close), under interrupt_mu_, so that
  // Interrupt on another thread never sees a closed handle.
  sqlite3* db_;
  base::Mutex interrupt_mu_;
  const size_t max_cached_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> cache_;
  std::array<Hint, kHints> hints_{};
  uint64_t uses_ = 0;
  int live_ = 0;
};

}  // namespace kivo::sqlite
