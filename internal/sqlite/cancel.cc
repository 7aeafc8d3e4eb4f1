/*
 * Installs a SQLite progress handler for the lifetime of a scope, so that a running statement is
 * interrupted once the context has ended.
 */
#include "internal/sqlite/cancel.h"

#include <sqlite3.h>

namespace kivo::sqlite {

namespace {
int ContextProgress(void* arg) { return static_cast<const runtime::Context*>(arg)->Done() ? 1 : 0; }
}  // namespace

CancelScope::CancelScope(Conn& conn, const runtime::Context& ctx) : conn_(conn), ctx_(ctx) {
  if (conn_.raw() != nullptr) {
    // The const is cast away only to fit the void* argument; ContextProgress puts it back.
    sqlite3_progress_handler(conn_.raw(), kPollOps, ContextProgress, const_cast<runtime::Context*>(&ctx_));
  }
}

CancelScope::~CancelScope() {
  if (conn_.raw() != nullptr) sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
}

Error CancelScope::Err(const Error& e) const {
  if (auto done = ctx_.Err()) return *done;
  return e;
}

}  // namespace kivo::sqlite
