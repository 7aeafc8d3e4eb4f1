/*
 * Carries values between C++ and SQLite's prepared statements: typed reads of the current row,
 * checked parameter binds, stepping, and the hand-back of the statement. A bind that fails does
 * not report at the call; NoteBindError keeps the first error and Step returns it before SQLite
 * runs anything. Release is the way out for a held statement, used by the destructor and by move
 * assignment, and it keeps the connection's live count in step.
 */
#include "internal/sqlite/stmt.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "internal/sqlite/conn.h"

namespace kivo::sqlite {

std::string_view Row::TextView(int col) const {
  // The text call goes before the byte count, because it may convert the value to UTF-8 and so
  // change its length. NULL comes back as an empty view, the same as ''; OptText tells them apart.
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::span<const uint8_t> Row::BlobView(int col) const {
  // SQLite gives a null pointer for a zero-length blob too, so an empty span stands for both X''
  // and NULL here.
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr) return {};
  return std::span<const uint8_t>(static_cast<const uint8_t*>(p), static_cast<size_t>(n));
}

std::vector<uint8_t> Row::Bytes(int col) const {
  auto v = BlobView(col);
  return std::vector<uint8_t>(v.begin(), v.end());
}

std::optional<int64_t> Row::OptInt(int col) const {
  // The type is asked before the value is read: once a read has converted the column, SQLite no
  // longer defines what its type call returns.
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

std::optional<std::string> Row::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<std::vector<uint8_t>> Row::OptBytes(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Bytes(col);
}

// The source keeps null pointers, so its destructor's Release returns at once and the connection's
// live count drops once for the statement, not twice.
Stmt::Stmt(Stmt&& o) noexcept
    : Row(std::exchange(o.st_, nullptr)), conn_(std::exchange(o.conn_, nullptr)),
      in_use_(std::exchange(o.in_use_, nullptr)), bind_error_(std::move(o.bind_error_)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    st_ = std::exchange(o.st_, nullptr);
    conn_ = std::exchange(o.conn_, nullptr);
    in_use_ = std::exchange(o.in_use_, nullptr);
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

void Stmt::Release() {
  if (st_ == nullptr) return;
  // Clearing the bindings matters as much as the reset: in-place binds leave pointers to caller
  // memory in a cached statement. The in-use mark falls last, when the statement is ready for its
  // next borrower.
  if (in_use_ != nullptr) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(st_);
  }
  if (conn_ != nullptr) conn_->live_ -= 1;
  st_ = nullptr;
  in_use_ = nullptr;
  conn_ = nullptr;
  bind_error_.reset();
}

void Stmt::NoteBindError(Error e) {
  if (!bind_error_) bind_error_ = std::move(e);
}

Stmt& Stmt::Bind(int i, const Arg& a) { return BindOne(i, a, true); }

namespace {
// A zero-length text or blob is given a non-null pointer: SQLite binds NULL
// for a null pointer whatever the length, and a default string_view has one.
constexpr char kEmptyText[] = "";
constexpr uint8_t kEmptyBlob[1] = {0};
}  // namespace

void Stmt::NoteBindResult(int rc, int i) {
  if (rc != SQLITE_OK) NoteBindError(ErrorOfCode(rc, fmt::format("bind parameter {}", i)));
}

void Stmt::BindTextView(int i, std::string_view v) {
  NoteBindResult(sqlite3_bind_text64(st_, i, v.empty() ? kEmptyText : v.data(), v.size(), SQLITE_STATIC,
                                     SQLITE_UTF8),
                 i);
}

Stmt& Stmt::BindTerminatedInPlace(int i, const std::string& s) {
  if (st_ == nullptr) return *this;
  // A length of -1 makes SQLite measure the text up to its NUL and mark it
  // terminated; only right when the first NUL is the one at the end.
  if (s.size() > 0x7fffffff || std::memchr(s.data(), '\0', s.size()) != nullptr) {
    BindTextView(i, s);
    return *this;
  }
  // An empty `s` lands here too and binds '', since c_str() is never null.
  NoteBindResult(sqlite3_bind_text(st_, i, s.c_str(), -1, SQLITE_STATIC), i);
  return *this;
}

void Stmt::CheckBoundAll(int n) {
  // Starting from the first parameter, the list is meant to be all of them:
  // a short list would leave the rest NULL without a word.
  if (n != ParameterCount()) {
    NoteBindError(Error::New(fmt::format("sqlite: {} values bound for {} parameters", n, ParameterCount())));
  }
}

Stmt& Stmt::BindOne(int i, const Arg& a, bool copy) {
  if (st_ == nullptr) return *this;
  int rc = SQLITE_OK;
  // A value the Arg owns dies with it, before any step: always copied.
  const auto view = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  const Arg::Value& v = a.value();
  if (const auto* n = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(st_, i, *n);
  } else if (const auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(st_, i, *d);
  } else if (const auto* s = std::get_if<std::string_view>(&v)) {
    rc = sqlite3_bind_text64(st_, i, s->empty() ? kEmptyText : s->data(), s->size(), view, SQLITE_UTF8);
  } else if (const auto* o = std::get_if<std::string>(&v)) {
    rc = sqlite3_bind_text64(st_, i, o->c_str(), o->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (const auto* b = std::get_if<Blob>(&v)) {
    rc = sqlite3_bind_blob64(st_, i, b->bytes.empty() ? kEmptyBlob : b->bytes.data(), b->bytes.size(), view);
  } else if (const auto* ob = std::get_if<std::vector<uint8_t>>(&v)) {
    rc = sqlite3_bind_blob64(st_, i, ob->empty() ? kEmptyBlob : ob->data(), ob->size(), SQLITE_TRANSIENT);
  } else if (std::holds_alternative<Arg::OutOfRange>(v)) {
    // SQLite is not called here, so the parameter keeps what it held before; the noted error stops
    // Step from running with it.
    NoteBindError(Error::New(fmt::format("sqlite: bind parameter {}: integer out of range", i)));
    return *this;
  } else {
    rc = sqlite3_bind_null(st_, i);
  }
  NoteBindResult(rc, i);
  return *this;
}

Stmt& Stmt::BindArgs(std::span<const Arg> args, int first) { return BindList(args, first, true); }

Stmt& Stmt::BindList(std::span<const Arg> args, int first, bool copy) {
  if (st_ == nullptr) return *this;
  int i = first;
  for (const Arg& a : args) BindOne(i++, a, copy);
  // A list that starts further on is taken as a part: two values from parameter 3 fill 3 and 4
  // with no count check.
  if (first == 1) CheckBoundAll(static_cast<int>(args.size()));
  return *this;
}

Result<bool> Stmt::Step() {
  if (st_ == nullptr) return Fail(kClosed);
  if (bind_error_) return Fail(*bind_error_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is read before the reset, while the connection's message still belongs to this step.
  Error e = ErrorOf(sqlite3_db_handle(st_), rc);
  sqlite3_reset(st_);
  return Fail(e);
}

Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) return Ok();
  }
}

}  // namespace kivo::sqlite
