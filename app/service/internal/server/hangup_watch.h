// HangupWatch: tells a request that its client went away while the handler
// still runs, so that the request's context can end and the work behind it
// stop. One epoll thread watches the registered sockets for EPOLLRDHUP.
//
// A socket is registered once for its connection (Watch, Unwatch) and each
// request arms and disarms the watch without a system call: two epoll calls
// for every request were a tenth of the service's time under many small
// requests (a status, a refused search).
//
// Thread-safety: every method may be called from any thread. Disarm and
// Unwatch return only when the callback of that connection is not running
// and will not run.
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

  // Watches `fd` until Unwatch, which must come before the socket is
  // closed. Returns the connection's id (0 when the watch failed; arming it
  // then does nothing).
  uint64_t Watch(int fd);
  // Calls `fn` once, on the watch thread, when the peer hangs up before
  // Disarm; at once, on the caller's, when it hung up already.
  void Arm(uint64_t conn, std::function<void()> fn);
  void Disarm(uint64_t conn);
  void Unwatch(int fd, uint64_t conn);

 private:
  void Loop();

  int epfd_ = -1;
  int wakefd_ = -1;
  std::thread thread_;
  base::Mutex mu_;
  base::CondVar cv_;
  struct Entry {
    std::function<void()> fn;  // set while armed
    bool hung_up = false;
  };
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  uint64_t running_ GUARDED_BY(mu_) = 0;  // id whose callback runs now
};

}  // namespace kivo::server
