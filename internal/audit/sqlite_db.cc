/*
 * Carries SQL calls from a pool of SQLite connections down to single statements and turns SQLite
 * result codes into Error values. A caller leases a connection from the pool, prepares a statement
 * on it, binds, steps, and lets destructors hand both back. A statement taken from the
 * connection's cache points at its slot's in-use flag, which ties its release to that cache. The
 * pool's mutex guards the idle list and the open count, while files are opened and closed outside
 * it.
 */
#include "internal/audit/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

namespace kivo::audit::sql {

namespace {

// Percent-escapes the characters that end or alter the path part of an
// SQLite URI, so any file name addresses exactly that file.
std::string UriPath(const std::string& path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    switch (c) {
      // Escaping the percent sign as well keeps a file named a%3f.db, sent as a%253f.db, from
      // being decoded to a?.db.
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Only the first error becomes the cause, so the argument order decides which kind stays
// recognisable.
Error JoinErrors(const Error& a, const Error& b) {
  return Error::New(a.Text() + "\n" + b.Text()).WithCause(a);
}

std::optional<Error> JoinOpt(std::optional<Error> a, std::optional<Error> b) {
  if (a && b) return JoinErrors(*a, *b);
  if (a) return a;
  return b;
}

// ---- Stmt ----

Stmt::~Stmt() { Release(); }

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), in_use_(o.in_use_), bind_rc_(o.bind_rc_) {
  // A null stmt_ makes Release return at once, so the moved-from object never touches the slot
  // flag it still points at.
  o.stmt_ = nullptr;
  o.conn_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    in_use_ = o.in_use_;
    bind_rc_ = o.bind_rc_;
    o.stmt_ = nullptr;
    o.conn_ = nullptr;
  }
  return *this;
}

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    // Without the reset and the cleared bindings, the slot's next user would start in the middle
    // of these rows or inherit old parameter values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Stmt& Stmt::Bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may be gone before Step.
  int rc = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Result<bool> Stmt::Step() {
  // Bind keeps the first failure and it surfaces here, so chained binds need no checks and a
  // statement with a failed parameter does not run.
  if (bind_rc_ != 0) return Fail(conn_->ErrorOf(bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(conn_->ErrorOf(rc));
}

Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) return Ok();
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::Text(int col) const {
  // The text is fetched before its length because the fetch may convert the value: an integer 42
  // becomes "42" with length 2. NULL gives an empty string, so use IsNull to tell the two apart.
  const auto* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// ---- Conn ----

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool read_only, int busy_ms) {
  std::string uri = "file:" + UriPath(path);
  if (read_only) uri += "?mode=ro";
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still yield a handle. Its message belongs to that handle and must be read
    // before the close.
    Error e = Error::New(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_ms);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  FinalizeAll();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Finalizes slots that are in use too, so cached Stmts must have ended first; their Release would
// otherwise reach a dead statement and an erased flag.
void Conn::FinalizeAll() {
  for (auto& [k, e] : cache_) sqlite3_finalize(e.stmt);
  cache_.clear();
}

Status Conn::Close() {
  FinalizeAll();
  if (db_ == nullptr) return Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = Error::New(sqlite3_errmsg(db_));
    // sqlite3_close refuses while a one-off statement is still alive; the v2 call defers the close
    // until the last one is finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Fail(e);
  }
  db_ = nullptr;
  return Ok();
}

Error Conn::LastError() const { return Error::New(sqlite3_errmsg(db_)); }

Error Conn::ErrorOf(int rc) const {
  const char* msg = sqlite3_errmsg(db_);
  if (msg == nullptr || sqlite3_errcode(db_) == SQLITE_OK) msg = sqlite3_errstr(rc);
  return Error::New(msg);
}

Status Conn::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e = Error::New(err != nullptr ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return Fail(e);
  }
  return Ok();
}

Result<Stmt> Conn::Cached(CacheEntry* e, std::string_view sql, bool may_cache) {
  if (e != nullptr && e->stmt != nullptr && !e->in_use) {
    e->in_use = true;
    return Stmt(this, e->stmt, &e->in_use);
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return Fail(ErrorOf(rc));
  // If the slot's statement is already in use, the same text gets a second, one-off statement, so
  // nested uses do not disturb each other's rows.
  if (e != nullptr && e->stmt == nullptr && may_cache) {
    e->stmt = st;
    e->in_use = true;
    return Stmt(this, st, &e->in_use);
  }
  return Stmt(this, st, nullptr);
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    // Nothing is evicted: once 64 texts are cached, a new one is prepared afresh on each call and
    // finalized after use.
    if (cache_.size() >= 64) return Cached(nullptr, sql, false);
    it = cache_.emplace(std::string(sql), CacheEntry{}).first;
  }
  auto r = Cached(&it->second, sql, true);
  // A text that fails to prepare gives its empty slot back instead of using up one of the 64.
  if (!r && it->second.stmt == nullptr) cache_.erase(it);
  return r;
}

Result<int64_t> Conn::QueryInt(std::string_view sql) {
  auto st = Prepare(sql);
  if (!st) return Fail(st.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(kNoRows);
  // An SQL NULL, such as MAX over an empty table, reads as 0 here and not as kNoRows.
  return st->Int(0);
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

// ---- Pool ----

Pool::Pool(std::string path, bool read_only, int max_conns, int busy_ms,
           std::vector<std::string> init)
    : path_(std::move(path)), read_only_(read_only), max_(max_conns), busy_ms_(busy_ms),
      init_(std::move(init)) {}

Pool::~Pool() { (void)Close(); }

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    broken_ = o.broken_;
    o.pool_ = nullptr;
  }
  return *this;
}

void Pool::Lease::Release() {
  if (pool_ != nullptr && conn_ != nullptr) pool_->Return(std::move(conn_), broken_);
  pool_ = nullptr;
  conn_.reset();
}

Result<std::unique_ptr<Conn>> Pool::OpenOne(const std::vector<std::string>& init) {
  auto c = Conn::Open(path_, read_only_, busy_ms_);
  if (!c) return c;
  for (const auto& s : init) {
    if (auto st = (*c)->Exec(s); !st) return Fail(st.error());
  }
  return c;
}

Result<Pool::Lease> Pool::Acquire() {
  std::vector<std::string> init;
  {
    base::MutexLock l(mu_);
    for (;;) {
      if (closed_) return Fail(kPoolClosed);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(c));
      }
      if (open_ < max_) break;
      cv_.Wait(mu_);
    }
    // The slot is counted before the lock is dropped, so parallel callers cannot open more than
    // max_ while this one is still opening its file.
    ++open_;
    init = init_;
  }
  auto c = OpenOne(init);
  if (!c) {
    base::MutexLock l(mu_);
    // Gives the reserved slot back and wakes one waiter, which can then try to open a connection
    // itself.
    --open_;
    cv_.Signal();
    return Fail(c.error());
  }
  return Lease(this, std::move(*c));
}

Status Pool::Warm() {
  auto l = Acquire();
  // On success the lease ends on return, which leaves the new connection idle for the next
  // Acquire.
  if (!l) return Fail(l.error());
  return Ok();
}

Status Pool::AddInit(std::string sql) {
  base::MutexLock l(mu_);
  for (auto& c : idle_) {
    if (auto st = c->Exec(sql); !st) return st;
  }
  init_.push_back(std::move(sql));
  return Ok();
}

void Pool::Return(std::unique_ptr<Conn> c, bool broken) {
  base::MutexLock l(mu_);
  if (broken || closed_) {
    // Lowering the count lets a waiter open a replacement, since no idle connection is added for
    // it.
    --open_;
    c.reset();
  } else {
    idle_.push_back(std::move(c));
  }
  cv_.Signal();
}

Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    base::MutexLock l(mu_);
    closed_ = true;
    idle.swap(idle_);
    // Only leased connections stay counted: with 5 open and 3 idle, 2 remain, and Return takes
    // those off. A second Close finds no idle ones and succeeds.
    open_ -= static_cast<int>(idle.size());
    cv_.SignalAll();
  }
  std::optional<Error> err;
  for (auto& c : idle) {
    if (auto st = c->Close(); !st) err = JoinOpt(err, st.error());
  }
  if (err) return Fail(*err);
  return Ok();
}

}  // namespace kivo::audit::sql
