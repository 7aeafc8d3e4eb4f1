/*
 * Keeps the service's start and stop steps apart through files in the profile directory. The
 * transition lock is an flock whose descriptor a TransitionLock owns, so whoever holds that object
 * holds the lock. LockContext adds cancellation by running the blocking Lock on a thread of its
 * own and handing the result over under a mutex. The user-stop record is simply whether a file
 * name exists, and Wait polls a condition on the context's clock.
 */
#include "internal/servicelaunch/servicelaunch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"

namespace kivo::servicelaunch {
namespace {
// Takes the error number as an argument so that a caller can save errno before a cleanup call such
// as close overwrites it.
Error Errno(std::string_view what, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}
}  // namespace

TransitionLock& TransitionLock::operator=(TransitionLock&& o) noexcept {
  if (this != &o) {
    // The lock already held is freed first; overwriting `fd_` would leak the descriptor and keep
    // that lock taken.
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void TransitionLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<std::string> Sibling() {
  char buf[PATH_MAX];
  // readlink does not terminate its result, so one byte is left free for the '\0' added below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Errno("readlink", "/proc/self/exe", errno));
  buf[n] = '\0';
  char resolved[PATH_MAX];
  if (::realpath(buf, resolved) == nullptr) return Fail(Errno("realpath", buf, errno));
  std::string path(resolved);
  // Keeps the slash: "/opt/x/kivo" gives "/opt/x/" and then "/opt/x/kivod". Whether that file
  // exists is left to CheckExecutable.
  return path.substr(0, path.rfind('/') + 1) + "kivod";
}

Status CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Error cause = Errno("stat", path, errno);
    return Fail(Error::New("locate kivod beside this program: " + cause.Text()).WithCause(cause));
  }
  // Directories usually carry execute bits too, so they have to be ruled out separately.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return Fail(Error::New("kivod is not an executable file"));
  }
  return {};
}

Status MarkUserStop(const std::string& profile_dir) {
  const std::string path = profile_dir + "/" + kUserStopName;
  // Without O_EXCL an existing record is opened again, so marking twice succeeds.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errno("create", path, errno));
  ::close(fd);
  return {};
}

Status ClearUserStop(const std::string& profile_dir) {
  const std::string path = profile_dir + "/" + kUserStopName;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Errno("remove", path, errno));
  return {};
}

bool UserStopped(const std::string& profile_dir) {
  struct stat st {};
  // lstat sees a link itself, so even a dangling link under this name counts as a stop.
  return ::lstat((profile_dir + "/" + kUserStopName).c_str(), &st) == 0;
}

Result<TransitionLock> Lock(const std::string& profile_dir) {
  std::string path = profile_dir + "/" + kTransitionLockName;
  // Private (0600) like every other file of the profile; one that an
  // earlier build created with the umask's mode is narrowed. A link in its
  // place is refused rather than followed, so the narrowing never changes
  // a file elsewhere.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errno("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Errno("chmod", path, err));
  }
  // A signal handler may interrupt the blocking flock; that is no failure, and the wait starts
  // again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return Fail(Errno("lock", path, err));
  }
  return TransitionLock(fd);
}

Result<TransitionLock> LockContext(const runtime::Context& ctx, const std::string& profile_dir) {
  if (ctx.Done()) return Fail(*ctx.Err());
  struct HandOver {
    base::Mutex mu;
    base::CondVar cv;
    bool abandoned GUARDED_BY(mu) = false;
    bool ctx_done GUARDED_BY(mu) = false;
    std::optional<Result<TransitionLock>> result GUARDED_BY(mu);
  };
  // Shared by the caller, the thread and the callback, because the thread may outlive this call.
  auto h = std::make_shared<HandOver>();
  // Detached: flock cannot be interrupted; it holds only the shared hand-over and releases a lock nobody took.
  std::thread([h, profile_dir] {
    base::NameThread("transition-lock");
    // Taken before the mutex, so a long wait for the lock never blocks the caller or the callback.
    // When abandoned, `r` frees the lock as it goes out of scope.
    auto r = Lock(profile_dir);
    base::MutexLock l(h->mu);
    // Handed over, or (when the caller left) released right here.
    if (!h->abandoned) h->result = std::move(r);
    h->cv.SignalAll();
  }).detach();
  auto reg = ctx.OnDone([h] {
    base::MutexLock l(h->mu);
    h->ctx_done = true;
    h->cv.SignalAll();
  });
  base::MutexLock l(h->mu);
  while (!h->result.has_value() && !h->ctx_done) h->cv.Wait(h->mu);
  // A lock that has arrived wins even if the context ended as well. Otherwise `abandoned` is set
  // under the same mutex, so the thread sees it before it could store a result.
  if (h->result) return std::move(*h->result);
  h->abandoned = true;
  return Fail(*ctx.Err());
}

Status Wait(const runtime::Context& ctx, const Condition& condition) {
  runtime::Clock& clock = ctx.clock();
  auto next = clock.Now();
  for (;;) {
    // Ticks are counted from the start, not from the end of each call, so time spent in
    // `condition` does not stretch the interval.
    next += std::chrono::milliseconds(50);
    auto done = condition();
    if (!done) return Fail(done.error());
    if (*done) return {};
    auto [tick, cancel] = runtime::Context::WithDeadline(ctx, next, &clock);
    tick.Wait();
    cancel();
    // The tick also ends when its parent context does, so this tells a cancelled wait from an
    // ordinary tick.
    if (ctx.Done()) return Fail(*ctx.Err());
  }
}

}  // namespace kivo::servicelaunch
