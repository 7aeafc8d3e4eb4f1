// CancelScope: stops the statements of one connection once a
// runtime::Context ends, for as long as the scope lives.
//
// SQLite polls a progress handler every kPollOps virtual-machine steps;
// the scope's handler reports the context's end, and the running statement
// fails with kInterrupted. Err() turns such an error into the context's own
// error (kCanceled, kDeadlineExceeded), which is what callers test for.
//
// Thread-safety: made and destroyed on the thread that uses the Conn; the
// context may end on any thread. `ctx` and `conn` must outlive the scope.
// Only one scope per connection at a time.
#pragma once

#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "internal/sqlite/conn.h"

namespace kivo::sqlite {

class CancelScope {
 public:
  static constexpr int kPollOps = 1000;
  CancelScope(Conn& conn, const runtime::Context& ctx);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // `e`, or the context's error when the context has ended (an interrupted
  // statement then failed because of it).
  Error Err(const Error& e) const;

 private:
  Conn& conn_;
  const runtime::Context& ctx_;
};

}  // namespace kivo::sqlite
