// Helpers around starting and stopping the service, shared by the three
// programs: finding the service executable beside the running program,
// checking that it can be run, the profile-wide transition lock that
// serialises service start, stop, replacement, set-up and import, the
// user's stop that the desktop's supervision honours, and a polling wait.
//
// The transition lock is an exclusive BSD-style lock (flock) on
// "service-transition.lock" in the profile directory. It belongs to the
// open file, so two holders in one process exclude each other as two
// processes do; it ends when its TransitionLock is released or destroyed,
// or when the process exits. The file (mode 0600, never a link) is never
// read or written and stays.
//
// Thread-safety: the free functions may be called from any thread; a
// TransitionLock is owned by one.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::servicelaunch {

inline constexpr const char* kTransitionLockName = "service-transition.lock";

// An empty file in the profile directory that says the user stopped the
// service on purpose (`kivo daemon stop`): the desktop's supervision, which
// otherwise brings a lost service back within seconds, leaves it down while
// the file is there. A start by the user (`kivo daemon start`, the desktop
// starting its runtime when it starts or is asked to) removes it, so a
// file left behind only ever delays a restart until the next such start.
inline constexpr const char* kUserStopName = "service-stopped-by-user";

// Records the user's stop (mode 0600; a link in its place is refused).
Status MarkUserStop(const std::string& profile_dir);
// Removes the record; nothing when there is none.
Status ClearUserStop(const std::string& profile_dir);
// Whether the record is there.
bool UserStopped(const std::string& profile_dir);

// Holds the transition lock until Release or destruction.
class TransitionLock {
 public:
  TransitionLock() = default;
  explicit TransitionLock(int fd) : fd_(fd) {}
  ~TransitionLock() { Release(); }
  TransitionLock(TransitionLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TransitionLock& operator=(TransitionLock&& o) noexcept;
  TransitionLock(const TransitionLock&) = delete;
  TransitionLock& operator=(const TransitionLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Releases the lock and closes the file; later calls do nothing.
  void Release();

 private:
  int fd_ = -1;
};

// The path of "kivod" in the directory of the running executable, with
// every symbolic link of the executable's path resolved.
Result<std::string> Sibling();

// Nothing when `path` (links followed) is a non-directory with at least one
// execute bit; "locate kivod beside this program: <cause>" when it cannot be
// examined; "kivod is not an executable file" otherwise.
Status CheckExecutable(const std::string& path);

// Takes the transition lock of `profile_dir`, waiting as long as it takes.
Result<TransitionLock> Lock(const std::string& profile_dir);

// The same, giving up with the context's error when it ends first. An
// abandoned attempt goes on waiting in the background and frees the lock
// the moment it gets it, so the lock is never left held.
Result<TransitionLock> LockContext(const runtime::Context& ctx, const std::string& profile_dir);

// Calls `condition` at once and then on every 50 ms tick of the context's
// clock until it reports done or an error, or the context ends.
using Condition = std::function<Result<bool>()>;
Status Wait(const runtime::Context& ctx, const Condition& condition);

}  // namespace kivo::servicelaunch
