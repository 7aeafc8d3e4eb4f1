// DirEvents: the inotify events of one or more directories, read by one
// waiting thread and woken from any other. It is the one place that speaks
// inotify; RunDirWatch (dir_watch.h) builds the debounced follow of one
// file on it, and watchers that need another shape (every name of several
// directories, an immediate reaction, a bounded wait) use it directly.
//
// A queue overflow of the kernel counts as a match, since what was lost may
// have been the name waited for.
//
// Thread-safety: Wait is called by one thread at a time; Add and Wake may
// be called from any thread, also while Wait blocks; FollowFile and
// UnfollowFile only by the waiting thread, between its waits. Destroying
// it returns without waiting for the kernel to retire the instance: a short
// detached thread closes the inotify descriptor (see the destructor).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::fsutil {

class DirEvents {
 public:
  // Fails with the system's reason (strerror text) when inotify or the wake
  // descriptor cannot be had.
  static Result<std::unique_ptr<DirEvents>> Open();
  ~DirEvents();
  DirEvents(const DirEvents&) = delete;
  DirEvents& operator=(const DirEvents&) = delete;

  // Watches `dir` for the inotify events of `mask`; adding a directory
  // again replaces its mask. Fails with the strerror text.
  Status Add(const std::string& dir, uint32_t mask);

  // Watches one file itself rather than its directory, for the events of
  // `mask`: its events carry no name, and each counts as a match of every
  // Wait. Following again (the same name, now perhaps another inode, or
  // another file) replaces the watch. Fails with the strerror text (ENOENT's
  // when the file is missing), keeping the watch before.
  Status FollowFile(const std::string& path, uint32_t mask);
  // Ends the file watch, if there is one.
  void UnfollowFile();

  enum class Got {
    kMatch,    // an event for the name (any event when the name is empty)
    kOther,    // events, none of them for the name
    kTimeout,  // nothing within the timeout (or a signal cut the wait)
    kWoken,    // Wake was called
    kFailed,   // the wait itself failed
  };
  // Waits up to `timeout_ms` (-1: without end) and reads every event that
  // is queued.
  Got Wait(std::string_view name, int timeout_ms = -1);
  // Makes the current and every later Wait return kWoken.
  void Wake();

 private:
  DirEvents(int in, int wake) : in_(in), wake_(wake) {}
  const int in_;
  const int wake_;
  std::atomic<int> file_{-1};  // the file watch's descriptor, -1 without one
};

}  // namespace kivo::fsutil
