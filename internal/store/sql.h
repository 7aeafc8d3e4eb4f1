// The SQLite layer's names as this package uses them (package-internal).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/sqlite/cancel.h"
#include "internal/sqlite/conn.h"
#include "internal/sqlite/stmt.h"
#include "internal/sqlite/txn.h"
#include "internal/sqlite/value.h"

namespace kivo::store {

using sqlite::Arg;
using sqlite::Args;
using sqlite::Blob;
using sqlite::CancelScope;
using sqlite::Conn;
using sqlite::Null;
using sqlite::Row;
using sqlite::Stmt;
using sqlite::Txn;

// The first column of a row as text, for Stmt::Collect.
inline std::string FirstText(const Row& r) { return r.Text(0); }

// The row of `sql` read with `scan`, or nullopt.
template <class T, class Scan>
Result<std::optional<T>> queryOne(Conn& c, const std::string& sql, const Args& args, Scan scan) {
  auto st = c.Query(sql, args);
  if (!st) return Fail(st.error());
  return st->Optional(scan);
}

// Every row of `sql` read with `scan`.
template <class T, class Scan>
Result<std::vector<T>> queryAll(Conn& c, const std::string& sql, const Args& args, Scan scan) {
  auto st = c.Query(sql, args);
  if (!st) return Fail(st.error());
  return st->Collect(scan);
}

// Values of a device, binding or channel update, as statement arguments.
inline Args toArgs(const std::vector<std::variant<int64_t, std::string>>& vals) {
  Args a;
  for (const auto& v : vals) {
    if (auto* n = std::get_if<int64_t>(&v)) {
      a.emplace_back(*n);
    } else {
      a.emplace_back(std::string(std::get<std::string>(v)));
    }
  }
  return a;
}

}  // namespace kivo::store
