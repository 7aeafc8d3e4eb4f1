#include "internal/sqlite/error.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace kivo::sqlite {

Error ErrorOf(sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_INTERRUPT) return Error::Of(kInterrupted);
  const char* msg = nullptr;
  // The connection's message belongs to its most recent failure; when that
  // is not this one (a bind, or a statement reset since), the code's own
  // text is the truthful one.
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) msg = sqlite3_errmsg(db);
  if (msg == nullptr) msg = sqlite3_errstr(rc);
  Error e = Error::New(fmt::format("sqlite: {} ({})", msg, rc));
  if ((rc & 0xff) == SQLITE_FULL) e = e.WithCause(Error::Of(kFull));
  return e;
}

Error ErrorOfCode(int rc, std::string_view context) {
  if (context.empty()) return Error::New(fmt::format("sqlite: {} ({})", sqlite3_errstr(rc), rc));
  return Error::New(fmt::format("sqlite: {}: {} ({})", context, sqlite3_errstr(rc), rc));
}

}  // namespace kivo::sqlite
