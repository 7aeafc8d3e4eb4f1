/*
 * Compiles, binds, steps and reads SQLite statements for one connection, and wraps its
 * transactions. Conn::Prepare lends out a Stmt over a statement that the connection's cache owns;
 * the caller binds, steps and reads columns, and the Stmt's destructor resets the statement for
 * the next borrower. Exec and QueryInt run that whole cycle, and Txn issues BEGIN, COMMIT and
 * ROLLBACK through Exec. Failures come back as errors carrying SQLite's message and result code.
 */
#include "internal/store/sqlite.h"

#include <fmt/format.h>

namespace kivo::store {

namespace {
constexpr ErrorKind kClosed{"sqlite: database is closed"};
// Cached statements per connection. Dynamic predicates have a bounded
// number of shapes in practice; the cap only guards against a pathological
// caller and simply starts the cache afresh.
constexpr size_t kMaxCached = 512;
}  // namespace

// The message belongs to the connection's latest call, so build the error before any reset or
// close. With no handle, the text comes from the code alone.
Error SqliteError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::New(fmt::format("sqlite: {} ({})", msg, rc));
}

Stmt::~Stmt() {
  // A moved-from Stmt holds null and leaves the statement to its new owner.
  if (st_ != nullptr) {
    sqlite3_reset(st_);
    // A reset keeps bound values; without this call a parameter left unbound by the next borrower
    // would still hold the old one.
    sqlite3_clear_bindings(st_);
  }
}

Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(st_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the first step.
  sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::BindBlob(int i, std::span<const uint8_t> v) {
  // A zero-length blob must stay a blob, never NULL.
  static const uint8_t kEmpty = 0;
  sqlite3_bind_blob64(st_, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindBlobOrNull(int i, const std::optional<std::vector<uint8_t>>& v) {
  // An empty vector is stored as a zero-length blob and only nullopt as NULL; BytesOrNull keeps
  // the two apart when reading back.
  if (v) return BindBlob(i, *v);
  return BindNull(i);
}
Stmt& Stmt::BindNull(int i) {
  sqlite3_bind_null(st_, i);
  return *this;
}
Stmt& Stmt::BindArgs(const Args& args, int first) {
  // Parameter numbers start at 1. With first = 3, two arguments fill parameters 3 and 4.
  int i = first;
  for (const Arg& a : args) {
    if (auto* n = std::get_if<int64_t>(&a)) {
      Bind(i, *n);
    } else if (auto* s = std::get_if<std::string>(&a)) {
      Bind(i, std::string_view(*s));
    } else if (auto* b = std::get_if<Blob>(&a)) {
      BindBlob(i, b->bytes);
    } else if (auto* v = std::get_if<std::vector<uint8_t>>(&a)) {
      BindBlob(i, *v);
    } else {
      BindNull(i);
    }
    ++i;
  }
  return *this;
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = SqliteError(sqlite3_db_handle(st_), rc);
  sqlite3_reset(st_);
  return Fail(e);
}

Result<std::vector<std::string>> Stmt::Texts() {
  std::vector<std::string> out;
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) return out;
    out.push_back(Text(0));
  }
}

Status Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) return Ok();
  }
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  // The length is asked for after the text call, which may convert the value and so change its
  // byte count.
  int n = sqlite3_column_bytes(st_, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

std::vector<uint8_t> Stmt::Bytes(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty vector here.
  if (p == nullptr) return {};
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

std::optional<std::vector<uint8_t>> Stmt::BytesOrNull(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Bytes(col);
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, int flags) {
  // Without SQLITE_OPEN_URI a name is still parsed as a URI when it starts
  // with "file:" (this build enables URIs globally); "./" keeps it literal.
  std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db, rc);
    // A failed open can still hand back a handle, which holds the message and must be released;
    // closing null does nothing.
    sqlite3_close_v2(db);
    return Fail(e);
  }
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() { (void)Close(); }

void Conn::DropCache() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
}

Status Conn::Close() {
  if (db_ == nullptr) return Ok();
  // sqlite3_close refuses with SQLITE_BUSY while prepared statements remain, so the cache is
  // finalized first.
  DropCache();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Fail(e);
  }
  db_ = nullptr;
  return Ok();
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail(kClosed);
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(this, it->second);
  if (cache_.size() >= kMaxCached) DropCache();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &st, nullptr);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  // Blank or comment-only SQL compiles without error to a null statement; refusing it keeps null
  // out of the cache.
  if (st == nullptr) return Fail(Error::New("sqlite: empty statement"));
  cache_.emplace(std::string(sql), st);
  return Stmt(this, st);
}

Status Conn::ExecScript(std::string_view sql) {
  if (db_ == nullptr) return Fail(kClosed);
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Fail(Error::New(fmt::format("sqlite: {} ({})", msg, rc)));
  }
  return Ok();
}

Result<int64_t> Conn::Exec(std::string_view sql, const Args& args) {
  auto st = Prepare(sql);
  if (!st) return Fail(st.error());
  st->BindArgs(args);
  if (auto r = st->Exec(); !r) return Fail(r.error());
  // SQLite updates this count only for INSERT, UPDATE and DELETE; after BEGIN, say, it is still
  // that of an earlier statement.
  return Changes();
}

Result<std::optional<int64_t>> Conn::QueryInt(std::string_view sql, const Args& args) {
  auto st = Prepare(sql);
  if (!st) return Fail(st.error());
  st->BindArgs(args);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  // No row gives nullopt, while a row holding NULL reads as 0.
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(st->Int(0));
}

Result<Txn> Txn::Begin(Conn& c, bool write) {
  // IMMEDIATE takes the write lock now, so a competing writer shows up here and not at the first
  // write.
  auto r = c.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return Fail(r.error());
  return Txn(&c);
}

Txn::~Txn() {
  if (open_ && !c_->closed()) (void)c_->Exec("ROLLBACK");
}

Status Txn::Commit() {
  auto r = c_->Exec("COMMIT");
  if (!r) {
    // A failed COMMIT may leave the transaction open; the destructor rolls back.
    if (sqlite3_get_autocommit(c_->raw()) != 0) open_ = false;
    return Fail(r.error());
  }
  open_ = false;
  return Ok();
}

namespace {
// A nonzero return makes SQLite stop the running statement with SQLITE_INTERRUPT.
int ContextProgress(void* arg) { return static_cast<const runtime::Context*>(arg)->Done() ? 1 : 0; }
}  // namespace

ProgressGuard::ProgressGuard(Conn& c, const runtime::Context& ctx) : c_(c) {
  // The context is polled about every 1000 virtual machine instructions. A connection has one
  // handler slot, so this replaces any handler already set, and the destructor leaves none.
  sqlite3_progress_handler(c_.raw(), 1000, ContextProgress, const_cast<runtime::Context*>(&ctx));
}
ProgressGuard::~ProgressGuard() { sqlite3_progress_handler(c_.raw(), 0, nullptr, nullptr); }

}  // namespace kivo::store
