// A thin RAII layer over the SQLite C API for this package.
//
// Conn owns one sqlite3 connection and a cache of prepared statements keyed
// by their SQL text, so every statement is compiled once per connection and
// every value reaches SQLite through a bound parameter. Stmt is a borrowed,
// reset-on-destruction cursor over one cached statement. Txn is a
// transaction that rolls back unless committed.
//
// Thread-safety: none. A Conn and everything borrowed from it must be used by
// one thread at a time; Store serialises access with its own mutexes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::store {

// A value bound to a statement parameter.
struct Blob {
  std::span<const uint8_t> bytes;
};
struct Null {};
using Arg = std::variant<int64_t, std::string, Blob, Null, std::vector<uint8_t>>;
using Args = std::vector<Arg>;

// The error of the last failed call on `db`, as SQLite words it.
Error SqliteError(sqlite3* db, int rc);

class Conn;

class Stmt {
 public:
  Stmt(Conn* conn, sqlite3_stmt* st) : conn_(conn), st_(st) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(o.st_) { o.st_ = nullptr; }

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, std::string_view v);
  Stmt& BindBlob(int i, std::span<const uint8_t> v);
  Stmt& BindBlobOrNull(int i, const std::optional<std::vector<uint8_t>>& v);
  Stmt& BindNull(int i);
  Stmt& BindArgs(const Args& args, int first = 1);

  // Steps once: true with a row, false when done; an error otherwise.
  Result<bool> Step();
  // Runs to completion, ignoring rows.
  Status Exec();
  // Steps to the end, collecting the first column of every row as text.
  Result<std::vector<std::string>> Texts();

  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string Text(int col) const;
  std::vector<uint8_t> Bytes(int col) const;
  std::optional<std::vector<uint8_t>> BytesOrNull(int col) const;

  sqlite3_stmt* raw() const { return st_; }

 private:
  Conn* conn_;
  sqlite3_stmt* st_;
};

class Conn {
 public:
  // Opens `path` literally (never as a URI) with the given SQLITE_OPEN_ flags.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, int flags);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Closes the connection; later calls fail with the closed-database error.
  Status Close();
  bool closed() const { return db_ == nullptr; }

  // A cached, reset statement for `sql`.
  Result<Stmt> Prepare(std::string_view sql);
  // Executes one or more statements without parameters.
  Status ExecScript(std::string_view sql);
  // Executes one statement with arguments and returns the changed row count.
  Result<int64_t> Exec(std::string_view sql, const Args& args = {});
  // Runs a single-row query returning one integer; nullopt when no row.
  Result<std::optional<int64_t>> QueryInt(std::string_view sql, const Args& args = {});

  int64_t Changes() const { return sqlite3_changes64(db_); }
  int64_t LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
  sqlite3* raw() const { return db_; }
  Error LastError(int rc) const { return SqliteError(db_, rc); }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  void DropCache();

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// A transaction on one connection; rolled back on destruction unless
// Commit() succeeded.
class Txn {
 public:
  // BEGIN IMMEDIATE for writers, plain BEGIN for read-only snapshots.
  static Result<Txn> Begin(Conn& c, bool write);
  ~Txn();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  Txn(Txn&& o) noexcept : c_(o.c_), open_(o.open_) { o.open_ = false; }

  Status Commit();
  Conn& conn() { return *c_; }

 private:
  explicit Txn(Conn* c) : c_(c), open_(true) {}
  Conn* c_;
  bool open_;
};

// Interrupts the connection's statements once `ctx` has ended, for as long
// as the guard lives. `ctx` must outlive the guard.
class ProgressGuard {
 public:
  ProgressGuard(Conn& c, const runtime::Context& ctx);
  ~ProgressGuard();
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;

 private:
  Conn& c_;
};

}  // namespace kivo::store
