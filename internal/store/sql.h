// The SQLite layer's names as this package uses them (package-internal).
#pragma once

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

}  // namespace kivo::store
