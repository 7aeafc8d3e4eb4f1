// Stmt: one prepared statement borrowed from a Conn, and Row, the columns
// of the row it stands on.
//
// A Stmt is a cursor: bind its parameters, then step it row by row (or let
// ForEach/Collect/One do the stepping). Every bind is checked; the first
// bind that fails is reported by the next Step, so a chain of binds needs
// no check of its own. BindAll and BindArgs starting at the first parameter
// also check that they gave every parameter a value.
//
// A Stmt borrowed from the connection's statement cache is reset and its
// bindings cleared when the Stmt is destroyed, and the cache will not hand
// the same statement to anyone else (nor finalize it) while the Stmt lives;
// an uncached Stmt finalizes its statement. Either way a Stmt must be
// destroyed before its Conn is closed.
//
// Row getters read the current row only: call them after a Step that
// returned true, and copy anything kept past the next Step (TextView and
// BlobView point into SQLite's buffers).
//
// Thread-safety: a Stmt is used by the thread that uses its Conn.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/sqlite/error.h"
#include "internal/sqlite/value.h"

namespace kivo::sqlite {

class Conn;

class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}

  int Columns() const { return sqlite3_column_count(st_); }
  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  bool Bool(int col) const { return Int(col) != 0; }
  double Double(int col) const { return sqlite3_column_double(st_, col); }
  std::string Text(int col) const { return std::string(TextView(col)); }
  std::string_view TextView(int col) const;
  std::vector<uint8_t> Bytes(int col) const;
  std::span<const uint8_t> BlobView(int col) const;
  std::optional<int64_t> OptInt(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<std::vector<uint8_t>> OptBytes(int col) const;

 protected:
  sqlite3_stmt* st_;
};

class Stmt : public Row {
 public:
  Stmt() : Row(nullptr) {}
  ~Stmt() { Release(); }
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds parameter `i` (1-based).
  Stmt& Bind(int i, const Arg& v);
  // As Bind, reading a viewed text or blob in place (see BindAllInPlace).
  Stmt& BindInPlace(int i, const Arg& v) { return BindOne(i, v, false); }
  // As BindInPlace for a text, telling SQLite that it ends in a NUL (as a
  // std::string does). A reader that wants a terminated text, FTS5's
  // tokenizing among them, otherwise copies the whole text to add one. A
  // text with a NUL inside is bound by its length, as BindInPlace does.
  Stmt& BindTerminatedInPlace(int i, const std::string& s);
  // Binds `args` to parameters first, first+1, ...
  Stmt& BindArgs(std::span<const Arg> args, int first = 1);
  Stmt& BindArgs(std::initializer_list<Arg> args, int first = 1) {
    return BindArgs(std::span<const Arg>(args.begin(), args.size()), first);
  }
  template <class... A>
  Stmt& BindAll(const A&... a) {
    return BindArgs({Arg(a)...});
  }
  // As BindAll, but texts and blobs an argument only views are not copied:
  // SQLite reads them in place, so they must stay valid and unchanged until
  // this Stmt is destroyed or bound again (values an Arg owns, such as a
  // temporary std::string passed here, are still copied). For hot write
  // paths whose values live in a record that outlasts the statement.
  //
  // Integers and viewed texts go straight to SQLite, without an Arg in
  // between: the write paths bind a dozen values per record, and building
  // and dispatching an Arg for each cost more than the binds themselves.
  template <class... A>
  Stmt& BindAllInPlace(A&&... a) {
    if (st_ == nullptr) return *this;
    int i = 1;
    (BindInPlaceOne(i++, std::forward<A>(a)), ...);
    CheckBoundAll(static_cast<int>(sizeof...(A)));
    return *this;
  }
  int ParameterCount() const { return sqlite3_bind_parameter_count(st_); }

  // Steps once: true with a row, false when done.
  Result<bool> Step();
  // Steps to the end, ignoring rows.
  Status Run();

  // Steps through every row calling `fn(const Row&)`. `fn` may return void,
  // bool (false stops early, without error) or Status (an error stops and is
  // returned).
  template <class F>
  Status ForEach(F&& fn);
  // The values `fn(const Row&)` returns for every row (fn may return T or
  // Result<T>).
  template <class F>
  auto Collect(F&& fn);
  // `fn` of the first row; kNoRows when there is none.
  template <class F>
  auto One(F&& fn);
  // `fn` of the first row; nullopt when there is none.
  template <class F>
  auto Optional(F&& fn);

  // The SQL text the statement was prepared from.
  std::string_view Sql() const { return sqlite3_sql(st_); }
  sqlite3_stmt* raw() const { return st_; }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* st, bool* in_use) : Row(st), conn_(conn), in_use_(in_use) {}
  void Release();
  void NoteBindError(Error e);
  // Bind/BindArgs with the choice of copying viewed texts and blobs.
  Stmt& BindOne(int i, const Arg& v, bool copy);
  Stmt& BindList(std::span<const Arg> args, int first, bool copy);
  // One value of BindAllInPlace: integers and lvalue texts bound directly,
  // everything else (an owned temporary among them) through its Arg.
  template <class T>
  void BindInPlaceOne(int i, T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      NoteBindResult(sqlite3_bind_int64(st_, i, v ? 1 : 0), i);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      NoteBindResult(sqlite3_bind_int64(st_, i, static_cast<int64_t>(v)), i);
    } else if constexpr (std::is_same_v<U, std::string_view> || std::is_same_v<U, const char*> ||
                         std::is_same_v<U, char*> ||
                         (std::is_same_v<U, std::string> && std::is_lvalue_reference_v<T>)) {
      BindTextView(i, std::string_view(v));
    } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>) {
      BindTextView(i, std::string_view(v));
    } else {
      BindOne(i, Arg(std::forward<T>(v)), false);
    }
  }
  void BindTextView(int i, std::string_view v);
  void NoteBindResult(int rc, int i);
  // Notes a bind error unless `n` values were bound for as many parameters.
  void CheckBoundAll(int n);

  Conn* conn_ = nullptr;
  bool* in_use_ = nullptr;  // the cache entry's mark; null for an uncached statement
  std::optional<Error> bind_error_;
};

namespace detail {
template <class T>
struct ResultValue {
  using type = T;
};
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};
template <class F>
using RowValue = typename ResultValue<std::remove_cvref_t<std::invoke_result_t<F&, const Row&>>>::type;
template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;
}  // namespace detail

template <class F>
Status Stmt::ForEach(F&& fn) {
  using R = std::invoke_result_t<F&, const Row&>;
  for (;;) {
    auto more = Step();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
    if constexpr (std::is_void_v<R>) {
      fn(static_cast<const Row&>(*this));
    } else if constexpr (std::is_same_v<R, bool>) {
      if (!fn(static_cast<const Row&>(*this))) return Ok();
    } else {
      static_assert(std::is_same_v<std::remove_cvref_t<R>, Status>, "ForEach: fn returns void, bool or Status");
      if (auto s = fn(static_cast<const Row&>(*this)); !s) return s;
    }
  }
}

template <class F>
auto Stmt::Collect(F&& fn) {
  using T = detail::RowValue<F>;
  using R = std::remove_cvref_t<std::invoke_result_t<F&, const Row&>>;
  std::vector<T> out;
  Status s = ForEach([&](const Row& row) -> Status {
    if constexpr (detail::kIsResult<R>) {
      auto v = fn(row);
      if (!v) return Fail(v.error());
      out.push_back(std::move(*v));
    } else {
      out.push_back(fn(row));
    }
    return Ok();
  });
  if (!s) return Result<std::vector<T>>(std::unexpected(s.error()));
  return Result<std::vector<T>>(std::move(out));
}

template <class F>
auto Stmt::Optional(F&& fn) {
  using T = detail::RowValue<F>;
  using R = std::remove_cvref_t<std::invoke_result_t<F&, const Row&>>;
  using Out = Result<std::optional<T>>;
  auto more = Step();
  if (!more) return Out(std::unexpected(more.error()));
  if (!*more) return Out(std::optional<T>());
  if constexpr (detail::kIsResult<R>) {
    auto v = fn(static_cast<const Row&>(*this));
    if (!v) return Out(std::unexpected(v.error()));
    return Out(std::optional<T>(std::move(*v)));
  } else {
    return Out(std::optional<T>(fn(static_cast<const Row&>(*this))));
  }
}

template <class F>
auto Stmt::One(F&& fn) {
  using T = detail::RowValue<F>;
  auto v = Optional(std::forward<F>(fn));
  if (!v) return Result<T>(std::unexpected(v.error()));
  if (!v->has_value()) return Result<T>(std::unexpected(Error::Of(kNoRows)));
  return Result<T>(std::move(**v));
}

// The free form of Stmt::ForEach, for call sites that read better with it.
template <class F>
Status ForEachRow(Stmt& st, F&& fn) {
  return st.ForEach(std::forward<F>(fn));
}

}  // namespace kivo::sqlite
