#include "app/service/internal/server/hangup_watch.h"
#include "internal/base/thread_name.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kivo::server {

HangupWatch::HangupWatch() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ >= 0 && wakefd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // id 0 is the stop signal
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
    thread_ = std::thread([this] { base::NameThread("hangup-watch"); Loop(); });
  }
}

HangupWatch::~HangupWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakefd_, &one, sizeof one);
    thread_.join();
  }
  if (epfd_ >= 0) ::close(epfd_);
  if (wakefd_ >= 0) ::close(wakefd_);
}

// The epoll calls (which lock on their own) run outside mu_, so connections
// opening and ending do not queue on it for their system calls.
uint64_t HangupWatch::Watch(int fd) {
  if (!thread_.joinable()) return 0;
  uint64_t id = 0;
  {
    base::MutexLock l(mu_);
    id = next_id_++;
    // In place before the socket is watched, so a hang-up finds it.
    entries_.emplace(id, Entry{});
  }
  // Edge-triggered: a hang-up is reported once, however long the
  // connection stays, and incoming requests wake nothing.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    base::MutexLock l(mu_);
    entries_.erase(id);
    return 0;
  }
  return id;
}

void HangupWatch::Arm(uint64_t conn, std::function<void()> fn) {
  if (conn == 0) return;
  {
    base::MutexLock l(mu_);
    auto it = entries_.find(conn);
    if (it == entries_.end()) return;
    if (!it->second.hung_up) {
      it->second.fn = std::move(fn);
      return;
    }
  }
  // The peer hung up between requests: the one now starting ends at once.
  fn();
}

void HangupWatch::Disarm(uint64_t conn) {
  if (conn == 0) return;
  std::function<void()> dropped;
  base::MutexLock l(mu_);
  auto it = entries_.find(conn);
  if (it != entries_.end()) dropped = std::exchange(it->second.fn, nullptr);
  while (running_ == conn) cv_.Wait(mu_);
}

void HangupWatch::Unwatch(int fd, uint64_t conn) {
  if (conn == 0) return;
  // A hang-up reported before this call finds the entry below or runs now;
  // none is reported after it.
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  base::MutexLock l(mu_);
  entries_.erase(conn);
  while (running_ == conn) cv_.Wait(mu_);
}

void HangupWatch::Loop() {
  epoll_event events[32];
  for (;;) {
    int n = ::epoll_wait(epfd_, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) return;
      std::function<void()> fn;
      {
        base::MutexLock l(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        it->second.hung_up = true;
        if (!it->second.fn) continue;
        fn = std::exchange(it->second.fn, nullptr);
        running_ = id;
      }
      fn();
      base::MutexLock l(mu_);
      running_ = 0;
      cv_.SignalAll();
    }
  }
}

}  // namespace kivo::server
