// Errands: short background tasks (a send, a keep-alive, a name lookup),
// each on a thread of its own, for an owner that must not wait for them
// when it starts them but must outlive them. A task's thread is joined at
// the next Run after the task has finished, so finished threads do not
// pile up while the owner lives; Join, and the destructor, join them all.
//
// Thread-safety: Run, Join and Held may be called from any thread. A task
// must not call Join nor end the Errands that runs it (it would join
// itself).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace kivo::runtime {

class Errands {
 public:
  Errands() = default;
  ~Errands() { Join(); }
  Errands(const Errands&) = delete;
  Errands& operator=(const Errands&) = delete;

  // Starts `fn` on a new thread, after joining those whose task is done.
  void Run(std::function<void()> fn);
  // Waits for every task started so far.
  void Join();
  // Threads not joined yet, finished or not (for tests).
  size_t Held() const;

 private:
  struct Errand {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable base::Mutex mu_;
  std::vector<Errand> running_ GUARDED_BY(mu_);
};

}  // namespace kivo::runtime
