#include "app/desktop/internal/desktopui/mirror/live_tasks.h"
#include "internal/base/thread_name.h"

#include <utility>

namespace kivo::desktopui {

void taskThreads::run(std::function<void()> body) {
  base::MutexLock l(mu_);
  reapLocked();
  queue_.push_back(std::move(body));
  if (static_cast<size_t>(idle_) >= queue_.size()) {
    wake_.Signal();
    return;
  }
  threads_.emplace_back([this] {
    base::NameThread("mirror-task");
    loop();
  });
}

size_t taskThreads::busy() const {
  base::MutexLock l(mu_);
  return queue_.size() + running_;
}

size_t taskThreads::threads() const {
  base::MutexLock l(mu_);
  return threads_.size();
}

void taskThreads::stop() {
  mu_.Lock();
  stopping_ = true;
  wake_.SignalAll();
  while (!threads_.empty()) {
    std::list<std::thread> joining = std::move(threads_);
    threads_.clear();
    ended_.clear();
    mu_.Unlock();
    for (std::thread& t : joining) t.join();
    mu_.Lock();
  }
  stopping_ = false;
  mu_.Unlock();
}

void taskThreads::loop() {
  mu_.Lock();
  for (;;) {
    if (queue_.empty()) {
      // Enough threads wait already (or the mirror stops): this one ends.
      if (stopping_ || idle_ >= kKeptIdle) break;
      ++idle_;
      while (queue_.empty() && !stopping_) wake_.Wait(mu_);
      --idle_;
      continue;
    }
    std::function<void()> body = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    mu_.Unlock();
    body();
    // What the task holds goes before it counts as ended.
    body = nullptr;
    mu_.Lock();
    --running_;
  }
  if (!stopping_) ended_.push_back(std::this_thread::get_id());
  mu_.Unlock();
}

// Joins the threads that ended themselves (each has left the lock for
// good, so the join is short).
void taskThreads::reapLocked() {
  for (const std::thread::id id : ended_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() != id) continue;
      it->join();
      threads_.erase(it);
      break;
    }
  }
  ended_.clear();
}

}  // namespace kivo::desktopui
