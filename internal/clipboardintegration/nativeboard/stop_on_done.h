// StopOnDone: a descriptor that becomes readable once a context ends, for
// watcher threads that block in poll() on a display connection and must
// wake when the board's user stops listening.
//
// Thread-safety: fd() and WaitFor may be used from any thread while the
// object lives; the context's callback is unregistered before the
// descriptor is closed.
#pragma once

#include <chrono>

#include "internal/runtime/context.h"

namespace kivo::nativeboard {

class StopOnDone {
 public:
  // A context that has already ended makes the descriptor readable at once.
  explicit StopOnDone(const runtime::Context& ctx);
  ~StopOnDone();
  StopOnDone(const StopOnDone&) = delete;
  StopOnDone& operator=(const StopOnDone&) = delete;

  // False when no descriptor could be made; fd() is then -1.
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Waits until the context ends or `d` passes.
  void WaitFor(std::chrono::milliseconds d) const;

 private:
  const int fd_;
  runtime::Context::Registration reg_;
};

}  // namespace kivo::nativeboard
