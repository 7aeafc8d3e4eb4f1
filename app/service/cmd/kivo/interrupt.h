// The command context: cancelled when the process receives SIGINT. While
// it lives, further interrupts do not end the process (the runner decides
// how to stop); the previous handling comes back when it is destroyed.
//
// Thread-safety: create and destroy on the entry's thread. The signal
// handler only writes one byte to a pipe; a watcher thread cancels.
#pragma once

#include <thread>

#include "internal/runtime/context.h"

namespace kivo::cli {

class InterruptContext {
 public:
  InterruptContext();
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const runtime::Context& ctx() const { return ctx_; }

 private:
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace kivo::cli
