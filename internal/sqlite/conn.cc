#include "internal/sqlite/conn.h"

#include <fmt/format.h>

#include <cctype>
#include <utility>

namespace kivo::sqlite {

namespace {

// True when `tail` (what follows the first statement) holds no further
// statement: only blanks, semicolons and comments.
bool OnlyTrailingNoise(std::string_view tail) {
  // For "; -- x\n SELECT 2" the scan steps over the semicolon and blank, jumps from the dashes at
  // 2 to 7 just after the newline, and stops at the S at 8: false. An unclosed comment runs to the
  // end and counts as noise.
  size_t i = 0;
  while (i < tail.size()) {
    char c = tail[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
      ++i;
    } else if (tail.substr(i, 2) == "--") {
      size_t nl = tail.find('\n', i);
      i = nl == std::string_view::npos ? tail.size() : nl + 1;
    } else if (tail.substr(i, 2) == "/*") {
      size_t end = tail.find("*/", i + 2);
      i = end == std::string_view::npos ? tail.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, const OpenOptions& options) {
  // Without SQLITE_OPEN_URI a name is still read as a URI when it starts
  // with "file:" and URIs are enabled for the whole library (a build or
  // start-up option this code does not control); "./" keeps it a path.
  std::string name = path.starts_with("file:") ? "./" + path : path;
  // NOMUTEX leaves out SQLite's own locking of the connection, so callers must keep to one thread
  // at a time. EXRESCODE makes calls return extended result codes.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle: it holds the error message, so it is read first
    // and closed after.
    Error e = sqlite::ErrorOf(db, rc);
    sqlite3_close_v2(db);
    return Fail(e.Wrap(fmt::format("open {}", path)));
  }
  std::unique_ptr<Conn> c(new Conn(db, options.max_cached));
  // From here on c owns the handle, so an early return closes it.
  if (rc = sqlite3_busy_timeout(db, options.busy_timeout_ms); rc != SQLITE_OK) return Fail(c->ErrorOf(rc));
  for (const std::string& p : options.pragmas) {
    if (auto r = c->Pragma(p); !r) return Fail(r.error());
  }
  return c;
}

Conn::~Conn() {
  // Every Stmt should be gone by now; if one is not, the handle is left to
  // close when it finalizes (sqlite3_close_v2) rather than freed under it.
  if (live_ > 0 && db_ != nullptr) {
    for (auto& [sql, e] : cache_) {
      if (!e.in_use) sqlite3_finalize(e.stmt);
    }
    cache_.clear();
    hints_.fill(Hint{});
    sqlite3_close_v2(db_);
    return;
  }
  (void)Close();
}

Status Conn::Close() {
  if (db_ == nullptr) return Ok();
  if (live_ > 0) {
    return Fail(Error::New(fmt::format("sqlite: close: {} statements still in use", live_)));
  }
  // sqlite3_close refuses a connection with unfinalized statements, so the cache is emptied first.
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.stmt);
  cache_.clear();
  hints_.fill(Hint{});
  sqlite3* db = nullptr;
  {
    // Once db_ is null under the lock, Interrupt does nothing; one already running finishes before
    // the handle is closed below.
    base::MutexLock l(interrupt_mu_);
    db = std::exchange(db_, nullptr);
  }
  int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    Error e = sqlite::ErrorOf(db, rc);
    sqlite3_close_v2(db);
    return Fail(e);
  }
  return Ok();
}

void Conn::Interrupt() {
  base::MutexLock l(interrupt_mu_);
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

Result<sqlite3_stmt*> Conn::Compile(std::string_view sql, bool persistent) {
  if (db_ == nullptr) return Fail(kClosed);
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  // The length is passed along, so sql needs no terminating NUL.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), persistent ? SQLITE_PREPARE_PERSISTENT : 0,
                              &st, &tail);
  if (rc != SQLITE_OK) return Fail(ErrorOf(rc));
  // SQLite reports success with a null statement for text that holds only blanks or comments.
  if (st == nullptr) return Fail(Error::New("sqlite: empty statement"));
  if (tail != nullptr && !OnlyTrailingNoise(std::string_view(tail, sql.data() + sql.size() - tail))) {
    // Left alive, this statement would be in neither the cache nor live_, and would make
    // sqlite3_close fail.
    sqlite3_finalize(st);
    return Fail(Error::New("sqlite: more than one statement; use ExecScript"));
  }
  return st;
}

Stmt Conn::Borrow(Entry& e) {
  e.in_use = true;
  e.last_use = ++uses_;
  ++live_;
  return Stmt(this, e.stmt, &e.in_use);
}

Stmt Conn::Own(sqlite3_stmt* st) {
  ++live_;
  return Stmt(this, st, nullptr);
}

// With last_use 5 borrowed, 7 idle and 9 idle, the entry with 7 goes.
bool Conn::EvictOne() {
  auto victim = cache_.end();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second.in_use) continue;
    if (victim == cache_.end() || it->second.last_use < victim->second.last_use) victim = it;
  }
  if (victim == cache_.end()) return false;
  // The same text passed from different addresses can fill several slots with one entry, so all
  // are checked, before erase leaves them dangling.
  for (Hint& h : hints_) {
    if (h.entry == &victim->second) h = Hint{};
  }
  sqlite3_finalize(victim->second.stmt);
  cache_.erase(victim);
  return true;
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail(kClosed);
  Hint& hint = hints_[HintSlot(sql.data())];
  Entry* found = nullptr;
  // The null test comes first because an empty hint has no key to dereference. Entry and key
  // pointers stay valid when the map grows, since unordered_map does not move its elements on a
  // rehash.
  if (hint.entry != nullptr && hint.data == sql.data() && *hint.key == sql) {
    found = hint.entry;
  } else if (auto it = cache_.find(sql); it != cache_.end()) {
    found = &it->second;
    hint = Hint{sql.data(), &it->first, found};
  }
  if (found != nullptr) {
    if (!found->in_use) return Borrow(*found);
    // The cached statement is someone's open cursor: resetting it would
    // move that cursor back to its start.
    return PrepareUncached(sql);
  }
  // With max_cached_ 0 there is nothing to evict, so every statement is uncached.
  if (cache_.size() >= max_cached_ && !EvictOne()) return PrepareUncached(sql);
  auto st = Compile(sql, true);
  if (!st) return Fail(st.error());
  auto [pos, inserted] = cache_.emplace(std::string(sql), Entry{*st});
  hints_[HintSlot(sql.data())] = Hint{sql.data(), &pos->first, &pos->second};
  return Borrow(pos->second);
}

Result<Stmt> Conn::PrepareUncached(std::string_view sql) {
  auto st = Compile(sql, false);
  if (!st) return Fail(st.error());
  return Own(*st);
}

Result<Stmt> Conn::Query(std::string_view sql, std::initializer_list<Arg> args) {
  return Query(sql, std::span<const Arg>(args.begin(), args.size()));
}

Result<Stmt> Conn::Query(std::string_view sql, std::span<const Arg> args) {
  auto st = Prepare(sql);
  if (!st) return st;
  st->BindArgs(args);
  return st;
}

Result<int64_t> Conn::Exec(std::string_view sql, std::initializer_list<Arg> args) {
  return Exec(sql, std::span<const Arg>(args.begin(), args.size()));
}

Result<int64_t> Conn::Exec(std::string_view sql, std::span<const Arg> args) {
  auto st = Query(sql, args);
  if (!st) return Fail(st.error());
  if (auto r = st->Run(); !r) return Fail(r.error());
  return Changes();
}

Status Conn::ExecScript(std::string_view sql) {
  if (db_ == nullptr) return Fail(kClosed);
  // sqlite3_exec wants NUL-terminated text, which a string_view does not promise.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The low byte of an extended code is its primary code: 517 & 0xff is 5, SQLITE_BUSY.
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
      sqlite3_free(err);
      return Fail(kInterrupted);
    }
    // The message is copied before sqlite3_free releases it; err can be null even on failure.
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Fail(Error::New(fmt::format("sqlite: {} ({})", msg, rc)));
  }
  return Ok();
}

Result<int64_t> Conn::QueryInt(std::string_view sql, std::initializer_list<Arg> args) {
  return QueryInt(sql, std::span<const Arg>(args.begin(), args.size()));
}

Result<int64_t> Conn::QueryInt(std::string_view sql, std::span<const Arg> args) {
  auto st = Query(sql, args);
  if (!st) return Fail(st.error());
  return st->One([](const Row& r) { return r.Int(0); });
}

Result<std::optional<int64_t>> Conn::QueryOptionalInt(std::string_view sql, std::initializer_list<Arg> args) {
  return QueryOptionalInt(sql, std::span<const Arg>(args.begin(), args.size()));
}

Result<std::optional<int64_t>> Conn::QueryOptionalInt(std::string_view sql, std::span<const Arg> args) {
  auto st = Query(sql, args);
  if (!st) return Fail(st.error());
  return st->Optional([](const Row& r) { return r.Int(0); });
}

Result<std::string> Conn::Pragma(std::string_view text) {
  // Not cached: pragmas run once or rarely, and some change what later
  // statements compile to.
  auto st = PrepareUncached(fmt::format("PRAGMA {}", text));
  if (!st) return Fail(st.error());
  auto v = st->Optional([](const Row& r) { return r.Text(0); });
  if (!v) return Fail(v.error());
  // An error in this run fails the call even though a value was already read.
  if (auto r = st->Run(); !r) return Fail(r.error());
  return v->value_or(std::string());
}

}  // namespace kivo::sqlite
