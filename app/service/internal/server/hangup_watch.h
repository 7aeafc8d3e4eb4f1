// HangupWatch: tells a request that its client went away while the handler
// still runs, so that the request's context can end and the work behind it
// stop. One epoll thread watches the registered sockets for EPOLLRDHUP.
//
// Thread-safety: Add and Remove may be called from any thread. Remove
// returns only when the callback of that registration is not running and
// will not run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <thread>

#include "internal/base/mutex.h"

namespace kivo::server {

class HangupWatch {
 public:
  HangupWatch();
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Calls `fn` once, on the watch thread, when the peer of `fd` hangs up.
  // Returns a registration id for Remove (0 when the watch failed).
  uint64_t Add(int fd, std::function<void()> fn);
  void Remove(int fd, uint64_t id);

 private:
  void Loop();

  int epfd_ = -1;
  int wakefd_ = -1;
  std::thread thread_;
  base::Mutex mu_;
  base::CondVar cv_;
  struct Entry {
    int fd;
    std::function<void()> fn;
  };
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  uint64_t running_ GUARDED_BY(mu_) = 0;  // id whose callback runs now
};

}  // namespace kivo::server
