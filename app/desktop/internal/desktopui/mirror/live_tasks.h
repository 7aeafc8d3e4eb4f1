// taskThreads: the threads a window's mirror runs its request tasks on,
// kept between tasks. A keystroke's load and the status read beside it each
// started a thread of their own, on the key's way to its results; now a task
// starts on a thread that waits for one, and a new thread is started only
// when every kept one is busy.
//
// At most kKeptIdle threads wait: one that ends a task while that many wait
// ends itself (joined by a later run or by stop), so a burst of tasks does
// not leave its threads behind.
//
// Thread-safety: every method may be called from any thread, a task's own
// among them (a load runs its status read as a second task), except stop
// from a task.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace kivo::desktopui {

class taskThreads {
 public:
  static constexpr int kKeptIdle = 4;

  taskThreads() = default;
  ~taskThreads() { stop(); }
  taskThreads(const taskThreads&) = delete;
  taskThreads& operator=(const taskThreads&) = delete;

  // Runs `body` on a waiting thread, else on a new one.
  void run(std::function<void()> body);
  // Tasks queued or running.
  size_t busy() const;
  // Threads started and not yet joined.
  size_t threads() const;
  // Runs what is queued, then joins every thread. Later runs start threads
  // again (a task still running may queue one); stop or the destructor
  // joins those.
  void stop();

 private:
  void loop();
  void reapLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  base::CondVar wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread::id> ended_ GUARDED_BY(mu_);
};

}  // namespace kivo::desktopui
