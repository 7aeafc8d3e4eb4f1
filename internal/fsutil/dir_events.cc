#include "internal/fsutil/dir_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "internal/base/thread_name.h"

namespace kivo::fsutil {

Result<std::unique_ptr<DirEvents>> DirEvents::Open() {
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return Fail(Error::New(std::strerror(errno)));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(in);
    return Fail(Error::New(std::strerror(err)));
  }
  return std::unique_ptr<DirEvents>(new DirEvents(in, wake));
}

DirEvents::~DirEvents() {
  ::close(wake_);
  // The last close of an inotify instance waits until the kernel has
  // retired its marks, one grace period of a lock that every process's
  // dropped marks share: 5 to 20 ms on a busy machine, even for an instance
  // without watches. Nothing here needs that wait (the instance's watches
  // deliver to nobody once this returns), so a short thread that holds only
  // the descriptor closes it, detached, and the owner (a stopping service
  // joining its watch threads) goes on at once; a process that exits
  // meanwhile closes it itself.
  // The thread is named here, before this returns, not by itself once it
  // runs: a thread list taken after the owner let go shows the close under
  // way, however late the thread starts.
  const int in = in_;
  try {
    std::thread closer([in] { ::close(in); });
    base::NameThread(closer, "inotify-close");
    closer.detach();
  } catch (const std::system_error&) {
    ::close(in);
  }
}

Status DirEvents::Add(const std::string& dir, uint32_t mask) {
  if (::inotify_add_watch(in_, dir.c_str(), mask) < 0) return Fail(Error::New(std::strerror(errno)));
  return Ok();
}

Status DirEvents::FollowFile(const std::string& path, uint32_t mask) {
  int wd = ::inotify_add_watch(in_, path.c_str(), mask);
  if (wd < 0) return Fail(Error::New(std::strerror(errno)));
  int was = file_.exchange(wd);
  // The inode followed before may still exist under another name; its
  // events are no longer the file's.
  if (was >= 0 && was != wd) (void)::inotify_rm_watch(in_, was);
  return Ok();
}

void DirEvents::UnfollowFile() {
  int was = file_.exchange(-1);
  if (was >= 0) (void)::inotify_rm_watch(in_, was);
}

void DirEvents::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

DirEvents::Got DirEvents::Wait(std::string_view name, int timeout_ms) {
  struct pollfd fds[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
  int n;
  do {
    n = ::poll(fds, 2, timeout_ms);
  } while (n < 0 && errno == EINTR && timeout_ms < 0);
  if (n < 0) return errno == EINTR ? Got::kTimeout : Got::kFailed;
  if (fds[1].revents) return Got::kWoken;
  if (n == 0 || (fds[0].revents & POLLIN) == 0) return Got::kTimeout;
  alignas(struct inotify_event) char buf[8192];
  bool any = false, match = false;
  const int file = file_.load();
  while (true) {
    ssize_t got = ::read(in_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    any = true;
    for (char* p = buf; p < buf + got;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      if (name.empty() || (ev->mask & IN_Q_OVERFLOW) || (ev->len > 0 && name == ev->name) ||
          (file >= 0 && ev->wd == file && (ev->mask & IN_IGNORED) == 0)) {
        match = true;
      }
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  return match ? Got::kMatch : any ? Got::kOther : Got::kTimeout;
}

}  // namespace kivo::fsutil
