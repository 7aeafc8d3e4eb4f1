// Errors of the SQLite layer.
//
// Every failure SQLite reports becomes an Error whose text is
// "sqlite: <SQLite's message> (<extended result code>)". The fixed kinds
// below are the ones callers test for with Error::Is.
//
// Thread-safety: plain values and free functions; any thread.
#pragma once

#include "internal/base/error.h"

struct sqlite3;

namespace kivo::sqlite {

// A read that expected one row found none.
inline constexpr ErrorKind kNoRows{"sql: no rows in result set"};
// A call on a connection after Close (or after a failed open).
inline constexpr ErrorKind kClosed{"sqlite: database is closed"};
// A statement stopped by Conn::Interrupt or an ended CancelScope context.
inline constexpr ErrorKind kInterrupted{"sqlite: interrupted"};
// A write refused because the disk (or the database's page limit) is full
// (SQLITE_FULL). The error keeps SQLite's text; Is(kFull) holds for it.
inline constexpr ErrorKind kFull{"sqlite: database or disk is full"};

// The error of a failed call on `db` that returned `rc`. SQLite's message is
// used when it describes `rc`; otherwise the generic text of `rc`.
Error ErrorOf(sqlite3* db, int rc);
// The generic text of `rc`, with `context` in front (e.g. "bind parameter 3").
Error ErrorOfCode(int rc, std::string_view context = {});

}  // namespace kivo::sqlite
