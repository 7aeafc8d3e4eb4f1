// MemoryWatcher: the background task behind LState::SetMx.
//
// Every 100 ms it reads the process's allocated heap bytes; once they reach
// the limit it writes "out of memory" to standard output and ends the
// process with exit status 3. It stops when the watched state's stop
// counter becomes non-zero or when the watcher is destroyed.
//
// Ownership: owned by the state that started it; the destructor wakes and
// joins the task, so the task never outlives the counter it reads.
// Thread-safety: constructed and destroyed by the state's task; the task
// itself touches only quit_ (under mu_) and the atomic stop counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "internal/base/mutex.h"

namespace kivo::luavm {

class MemoryWatcher {
 public:
  MemoryWatcher(const std::atomic<int32_t>* stop, uint64_t limit_bytes);
  ~MemoryWatcher();
  MemoryWatcher(const MemoryWatcher&) = delete;
  MemoryWatcher& operator=(const MemoryWatcher&) = delete;

  // The process's allocated heap bytes as the watcher measures them.
  static uint64_t HeapBytes();

 private:
  void Run();

  const std::atomic<int32_t>* stop_;
  const uint64_t limit_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool quit_ GUARDED_BY(mu_) = false;
  std::thread task_;
};

}  // namespace kivo::luavm
