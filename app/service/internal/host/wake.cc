/*
 * Turns bursts of hints into single delayed runs, and watches the kernel for reasons to give such
 * hints. The scheduler holds at most one pending timer under its lock; when the timer fires, it is
 * cleared first and the run action is called after the lock is released. The monitor is
 * independent of the scheduler: its own thread waits on a netlink socket, a stop eventfd and a 10
 * s timeout, feeds both clocks to the sleep detector on each pass, and calls on_change only when
 * something relevant happened.
 */
#include "app/service/internal/host/wake.h"
#include "internal/base/thread_name.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo::host {

void WakeScheduler::Schedule() {
  base::MutexLock l(mu_);
  if (stopped_) return;
  if (timer_) {
    timer_->Reset(kWakeGather);
    return;
  }
  runtime::Duration delay = kWakeGather;
  // A timer started 1 s after the last run began waits max(1.5, 3 - 1) = 2 s; one started 10 s
  // after it waits the plain 1.5 s.
  if (ran_) delay = std::max(kWakeGather, kWakeSpacing - (clock_.Now() - last_run_));
  // The callback names its own timer weakly: the timer owns the callback.
  auto holder = std::make_shared<std::weak_ptr<runtime::Timer>>();
  timer_ = clock_.AfterFunc(delay, [this, holder] { Fire(holder->lock()); });
  *holder = timer_;
}

void WakeScheduler::Fire(const std::shared_ptr<runtime::Timer>& which) {
  {
    base::MutexLock l(mu_);
    if (stopped_) return;
    // A timer replaced meanwhile is not ours to clear.
    if (!which || timer_ != which) return;
    // Cleared before the run, so a hint that comes while run_ is working starts a new timer
    // instead of resetting the one that has fired.
    timer_.reset();
    last_run_ = clock_.Now();
    ran_ = true;
  }
  // Outside the lock, since run_ may itself lead to Schedule, which takes it.
  run_();
}

void WakeScheduler::Stop() {
  base::MutexLock l(mu_);
  stopped_ = true;
  if (timer_) timer_->Stop();
  timer_.reset();
}

// With the 5 s threshold, readings (100, 100) and then (170, 110) move the offset from 0 to 60 s
// and return 60 s. The first reading only sets the base. The offset is stored even for a small
// jump, so slow drift doesn't add up to a false sleep.
runtime::Duration SleepDetector::Observe(runtime::Duration boot, runtime::Duration mono) {
  runtime::Duration off = boot - mono;
  if (!have_) {
    have_ = true;
    offset_ = off;
    return runtime::Duration{0};
  }
  runtime::Duration jump = off - offset_;
  offset_ = off;
  return jump > threshold_ ? jump : runtime::Duration{0};
}

namespace {

runtime::Duration ReadClock(clockid_t id) {
  struct timespec ts {};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Loopback changes never affect peer links.
bool Loopback(int index) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(static_cast<unsigned>(index), name) != nullptr && std::strcmp(name, "lo") == 0;
}

}  // namespace

Result<std::unique_ptr<NetworkMonitor>> NetworkMonitor::Start(std::function<void(const NetworkChange&)> on_change) {
  int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (nl < 0) return Fail(Error::New(std::string("network monitor: ") + std::strerror(errno)));
  struct sockaddr_nl addr {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(nl, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(nl);
    return Fail(Error::New(std::string("network monitor: ") + std::strerror(err)));
  }
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    ::close(nl);
    return Fail(Error::New("network monitor: eventfd"));
  }
  std::unique_ptr<NetworkMonitor> m(new NetworkMonitor());
  m->nl_ = nl;
  m->stop_ = stop;
  m->on_change_ = std::move(on_change);
  // Started last: the loop reads the descriptors and the callback without a lock, so they must be
  // set by now.
  m->thread_ = std::thread([p = m.get()] { base::NameThread("net-monitor"); p->Loop(); });
  return m;
}

NetworkMonitor::~NetworkMonitor() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // Joined before the descriptors are closed, or the loop could poll a number already reused. So
    // the monitor must not be destroyed from inside on_change, which runs on that thread.
    thread_.join();
  }
  if (nl_ >= 0) ::close(nl_);
  if (stop_ >= 0) ::close(stop_);
}

void NetworkMonitor::Loop() {
  SleepDetector sleep;
  sleep.Observe(ReadClock(CLOCK_BOOTTIME), ReadClock(CLOCK_MONOTONIC));
  alignas(struct nlmsghdr) char buf[16384];
  while (true) {
    struct pollfd fds[2] = {{nl_, POLLIN, 0}, {stop_, POLLIN, 0}};
    // The boot clock is checked at least every 10 s, so a sleep is noticed
    // within 10 s of waking even when the network says nothing.
    int n = ::poll(fds, 2, 10000);
    // An interrupted poll goes on: revents are still zero, and the clocks get checked.
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    NetworkChange change;
    change.clock_jump = sleep.Observe(ReadClock(CLOCK_BOOTTIME), ReadClock(CLOCK_MONOTONIC));
    if (n > 0 && (fds[0].revents & POLLIN)) {
      // Reads until the socket is empty, so a burst of notices ends in one callback.
      while (true) {
        ssize_t got = ::recv(nl_, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == ENOBUFS) {
          change.major = true;  // the kernel dropped notices: assume the worst
          continue;
        }
        if (got <= 0) break;
        size_t len = static_cast<size_t>(got);
        for (auto* h = reinterpret_cast<struct nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
          switch (h->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK: {
              auto* ifi = static_cast<struct ifinfomsg*>(NLMSG_DATA(h));
              if (!(ifi->ifi_flags & IFF_LOOPBACK)) change.major = true;
              break;
            }
            case RTM_NEWADDR:
            case RTM_DELADDR: {
              auto* ifa = static_cast<struct ifaddrmsg*>(NLMSG_DATA(h));
              // An interface that is already gone has no name, so its address change counts as
              // major.
              if (!Loopback(static_cast<int>(ifa->ifa_index))) change.major = true;
              break;
            }
            default:
              break;
          }
        }
      }
    }
    if (change.major || change.clock_jump > runtime::Duration{0}) on_change_(change);
  }
}

}  // namespace kivo::host
