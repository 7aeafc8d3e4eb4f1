/*
 * Turns inotify events on one folder into a flag and a callback for one file name in it. `Start`
 * opens the descriptors and then the thread; `Run` sleeps in `poll`, drains the events and sets
 * `changed_`, which the page collects through `Changed`. The destructor writes to a pipe to end
 * the thread and joins it.
 */
#include "app/desktop/internal/desktopui/account/cloud_session_watch.h"
#include "internal/base/thread_name.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo::desktopui {

namespace {

// What of the folder concerns the file: its writes, renames onto or away
// from it, its removal, and the folder itself going away.
constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

cloudSessionWatch::cloudSessionWatch(std::string dir, std::string name, std::function<void()> changed)
    : dir_(std::move(dir)), name_(std::move(name)), notify_(std::move(changed)) {}

std::shared_ptr<cloudSessionWatch> cloudSessionWatch::Start(const std::string& dir, const std::string& name,
                                                            std::function<void()> changed) {
  // The constructor is private, so `make_shared` could not reach it.
  std::shared_ptr<cloudSessionWatch> w(new cloudSessionWatch(dir, name, std::move(changed)));
  // Non-blocking, because `Run` reads until nothing is left and would otherwise hang there.
  w->inotify_ = fsutil::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!w->inotify_ || ::inotify_add_watch(w->inotify_.get(), dir.c_str(), kEvents) < 0) return nullptr;
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  w->stop_r_ = fsutil::UniqueFd(p[0]);
  w->stop_w_ = fsutil::UniqueFd(p[1]);
  // Started last, once the descriptors are set. It captures a raw pointer: a shared one would keep
  // the object alive and its destructor would never run.
  w->thread_ = std::thread([raw = w.get()] {
    base::NameThread("cloud-watch");
    raw->Run();
  });
  return w;
}

cloudSessionWatch::~cloudSessionWatch() {
  // No thread exists when `Start` gave up early.
  if (!thread_.joinable()) return;
  (void)!::write(stop_w_.get(), "x", 1);
  thread_.join();
}

void cloudSessionWatch::Run() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;
    bool hit = false, lost = false;
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event e;
        std::memcpy(&e, buf + off, sizeof e);
        const char* name = buf + off + sizeof e;
        if ((e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) lost = true;
        // Events were dropped: one of them may have been the file's.
        if ((e.mask & IN_Q_OVERFLOW) != 0) hit = true;
        // The kernel pads names with NUL bytes, so `e.len` alone is not the name's length.
        if (e.len > 0 && name_ == std::string_view(name, ::strnlen(name, e.len))) hit = true;
        off += static_cast<ssize_t>(sizeof e + e.len);
      }
    }
    if (lost) alive_.store(false, std::memory_order_release);
    if (hit || lost) {
      // Set before the callback, so a window woken by it finds the flag.
      changed_.store(true, std::memory_order_release);
      if (notify_) notify_();
    }
    if (lost) break;
  }
  alive_.store(false, std::memory_order_release);
  // Waits for the destructor's word, so the thread never outlives the
  // object it reads.
  pollfd stop{stop_r_.get(), POLLIN, 0};
  while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace kivo::desktopui
