// A thin RAII layer over SQLite's C API for the audit store: one connection
// (Conn), its statements (Stmt) and a bounded pool of connections to one
// file (Pool).
//
// Every value that reaches SQL is a bound parameter; statement texts are
// constants of this package. Each Conn keeps a small cache of prepared
// statements, because the audit writer runs the same few statements for
// every record.
//
// Ownership and thread-safety: a Conn (and its Stmts) is used by one thread
// at a time; Pool hands each connection to one holder at a time through a
// Lease and may be used from any thread. A Lease must not outlive its Pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kivo::audit::sql {

// A query that expected one row found none.
inline constexpr ErrorKind kNoRows{"sql: no rows in result set"};
inline constexpr ErrorKind kPoolClosed{"sql: database is closed"};

class Conn;

class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, bool v) { return Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  template <class... A>
  Stmt& BindAll(const A&... a) {
    int i = 0;
    (Bind(++i, a), ...);
    return *this;
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps to the end, ignoring rows.
  Status Run();

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;

 private:
  friend class Conn;
  Stmt(Conn* c, sqlite3_stmt* s, bool* in_use) : conn_(c), stmt_(s), in_use_(in_use) {}
  void Release();
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache slot's flag; null for a one-off statement
  int bind_rc_ = 0;
};

class Conn {
 public:
  // Opens by URI ("file:<path>", plus "?mode=ro" when read-only).
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, bool read_only, int busy_ms);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Status Exec(std::string_view sql);
  // Cached by the text of the statement (never by where the text lives: a
  // buffer reused for another statement must not find the first one).
  Result<Stmt> Prepare(std::string_view sql);
  // One integer from the first row of `sql`; kNoRows when there is none.
  Result<int64_t> QueryInt(std::string_view sql);
  int64_t Changes() const;
  Error LastError() const;
  Error ErrorOf(int rc) const;
  Status Close();
  sqlite3* raw() const { return db_; }

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  void FinalizeAll();
  sqlite3* db_ = nullptr;
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // Looked up by string_view, so a hit costs a hash and no allocation.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>> cache_;
  Result<Stmt> Cached(CacheEntry* e, std::string_view sql, bool may_cache);
};

// A fixed-size set of connections to one file.
class Pool {
 public:
  Pool(std::string path, bool read_only, int max_conns, int busy_ms, std::vector<std::string> init);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease() = default;
    Lease(Pool* p, std::unique_ptr<Conn> c) : pool_(p), conn_(std::move(c)) {}
    ~Lease() { Release(); }
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)), broken_(o.broken_) {
      o.pool_ = nullptr;
    }
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    Conn* get() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }
    // The connection is closed instead of going back to the pool.
    void MarkBroken() { broken_ = true; }
    void Release();

   private:
    Pool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
    bool broken_ = false;
  };

  // A connection of its own until the lease ends; waits while all are held.
  Result<Lease> Acquire() EXCLUDES(mu_);
  // Opens one connection now (so open errors surface at open time).
  Status Warm() EXCLUDES(mu_);
  // Runs `sql` on every idle connection and on every one opened later.
  Status AddInit(std::string sql) EXCLUDES(mu_);
  // Closes idle connections; leases still out close theirs on return.
  Status Close() EXCLUDES(mu_);

 private:
  void Return(std::unique_ptr<Conn> c, bool broken) EXCLUDES(mu_);
  Result<std::unique_ptr<Conn>> OpenOne(const std::vector<std::string>& init);

  const std::string path_;
  const bool read_only_;
  const int max_;
  const int busy_ms_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> init_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Joins two errors: the text holds both, and the first stays recognisable
// (Is() sees it through the cause chain).
Error JoinErrors(const Error& a, const Error& b);
// Joins optional errors; empty when both are empty.
std::optional<Error> JoinOpt(std::optional<Error> a, std::optional<Error> b);

}  // namespace kivo::audit::sql
