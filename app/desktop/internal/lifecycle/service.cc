/*
 * Finds, starts, hands over and ends the service process that belongs to a profile. AcquireService
 * probes the socket in a loop and starts a child once nothing answers; StartProcess spawns it,
 * leaves a detached thread to reap it and polls until the child itself answers. That thread and
 * the Process share one state block, through which an exit reaches waiters and callbacks. For an
 * owned child the write end of a pipe is the lease: a release line before the close asks it to
 * live on, a bare close asks it to retire.
 */
#include "app/desktop/internal/lifecycle/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/fsutil/atomic_file.h"
#include "internal/localapi/client.h"
#include "internal/servicelaunch/readiness_deadline.h"
#include "internal/servicelaunch/servicelaunch.h"
#include "internal/serviceautostart/autostart.h"

extern char** environ;

namespace kivo::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::Context;
using servicelifecycle::Instance;

// Finding and holding the service, and a detach's confirmation; a start's
// own wait is servicelaunch::ReadinessWait, which a rebuild renews.
constexpr auto kAcquireBudget = 30s;
constexpr const char* kServiceLogName = "desktop-daemon.log";
constexpr auto kProbeTimeout = 1s;
constexpr auto kRetirementPoll = 100ms;
// Exit statuses of the service that StartProcess and AcquireService tell apart from other
// failures.
constexpr int kExitLogUnavailable = 74;
constexpr int kExitDirectoryInUse = 75;

// The new service found its data directory held: a retiring one still
// runs. The only start failure that is tried again.
constexpr ErrorKind kDirectoryInUse{"data directory in use"};

// One short question to the socket. The timeout is taken from `ctx`, so a service that accepts but
// does not answer costs a polling loop about a second, not its whole budget.
Result<Instance> ProbeService(const Context& ctx, const std::string& socket) {
  api::Client client(socket);
  auto [pctx, cancel] = Context::WithTimeout(ctx, kProbeTimeout);
  auto j = client.Service(pctx);
  cancel();
  if (!j) return Fail(j.error());
  return servicelifecycle::InstanceFromJson(*j);
}

// A file that cannot be examined counts as empty, so a log that does not exist yet is followed
// from its beginning.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Keeps both texts on separate lines; only the second error remains as the cause.
Error Join(const Error& a, const Error& b) { return Error::New(a.Text() + "\n" + b.Text()).WithCause(b); }

// Expects a status that is not a clean exit. Status 75 also carries the kDirectoryInUse cause,
// which AcquireService looks for when it decides on another try.
Error ExitResult(int status) {
  if (WIFSIGNALED(status)) return Error::New(std::string("signal: ") + strsignal(WTERMSIG(status)));
  Error e = Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WEXITSTATUS(status) == kExitDirectoryInUse) e = e.WithCause(Error::Of(kDirectoryInUse));
  return e;
}

std::vector<std::string> ServiceEnvironment(const std::string& profile, const std::string& socket, bool first) {
  const std::string set[] = {"KIVO_HOME=" + profile, "KIVO_SOCK=" + socket, "KIVO_DESKTOP_DAEMON_LOG=1",
                             std::string("KIVO_DESKTOP_STARTUP_LOG=") + (first ? "1" : "0")};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    bool replaced = false;
    for (const std::string& s : set) {
      // The comparison includes the "=", so "KIVO_HOME=/a" is replaced while a variable such as
      // "KIVO_HOME_X=1" passes through. Dropping the inherited entries first leaves no second
      // value for the same name.
      if (v.starts_with(s.substr(0, s.find('=') + 1))) replaced = true;
    }
    if (!replaced) env.emplace_back(v);
  }
  env.insert(env.end(), std::begin(set), std::end(set));
  return env;
}

}  // namespace

bool Reused(const std::string& profile, const std::string& id) {
  std::string path = (fs::path(profile) / "kivod-login-instance").string();
  struct stat st;
  // lstat looks at the link itself, so a symbolic link is not a regular file here and gives false.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto content = fsutil::ReadFileNoFollow(path, id.size() + 1);
  // The comparison is exact: an id followed by a line break does not match.
  return content && *content == id;
}

Result<bool> CliLoginEnabled(const Context& ctx, const std::string& profile, const std::string& socket) {
  // A profile served on another socket gives false without the registration being inspected.
  if (socket != (fs::path(profile) / "kivo.sock").string()) return false;
  auto [ictx, cancel] = Context::WithTimeout(ctx, 5s);
  auto reg = serviceautostart::Inspect(ictx, profile);
  cancel();
  if (!reg) return Fail(reg.error());
  return reg->enabled;
}

// The flag and the list are under one mutex, so a callback is either queued before the reaper
// takes the list or run here, never lost and never run twice. It runs after the lock is released,
// which lets it call back into the Process.
void Process::OnExit(std::function<void()> fn) {
  {
    base::MutexLock l(state_->mu);
    if (!state_->reaped) {
      state_->on_exit.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// Closing the pipe gives the service end of file, but nothing here waits for it. The reaper thread
// holds its own reference to the shared state and may outlive this object.
Process::~Process() {
  base::MutexLock l(mu_);
  if (owner_ >= 0) ::close(owner_);
}

std::optional<Error> Process::ExitError() {
  base::MutexLock l(state_->mu);
  return state_->err;
}

// Success with an empty pointer means a standalone service is running; a handle is returned only
// for an owned one. Until the child has answered, a failure goes through Stop, so a failed start
// does not simply leave the child behind.
Result<std::unique_ptr<Process>> StartProcess(const Context& ctx, const std::string& profile,
                                              const std::string& socket, const std::string& kivod, bool owned,
                                              bool first_attempt, const StartProgress& progress) {
  if (ctx.Done()) return Fail(*ctx.Err());
  // Where the service's output goes (kivod opens it itself), and how far
  // it reached before this start: only this start's lines may renew its wait.
  const std::string log_path = (fs::path(profile) / kServiceLogName).string();
  const int64_t log_size = FileSize(log_path);
  std::unique_ptr<Process> p(new Process);
  p->socket_ = socket;
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps the write end out of the child. If the child held a copy, it would never
  // see end of file on its input. The copy made onto descriptor 0 does not carry the flag and
  // stays open.
  if (owned && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(fsutil::ErrnoError("owner pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (owned) {
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals survive an exec, so the child is given an empty mask and
  // default handling whatever the calling thread had set. The new session detaches it from the
  // desktop's terminal.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args{kivod};
  if (owned) args.push_back("--desktop-owned");
  std::vector<std::string> env = ServiceEnvironment(profile, socket, first_attempt);
  std::vector<char*> av, ev;
  // These pointers lead into `args` and `env`, which must not change or go away before the spawn
  // returns.
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kivod.c_str(), &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops its copy of the read end; otherwise a write after the child's death would
  // find a reader still open and not fail with EPIPE.
  if (owned) ::close(pipe_fds[0]);
  if (rc != 0) {
    if (owned) ::close(pipe_fds[1]);
    // posix_spawn returns the error number itself, hence `rc` and not errno.
    return Fail(fsutil::ErrnoError("start " + kivod, rc));
  }
  p->pid_ = pid;
  {
    base::MutexLock l(p->mu_);
    p->owner_ = owned ? pipe_fds[1] : -1;
  }
  // The one place that waits for this pid. It captures the shared state by value, not the Process,
  // because an unowned Process is destroyed while its child still runs.
  std::thread([pid, state = p->state_] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::vector<std::function<void()>> on_exit;
    {
      base::MutexLock l(state->mu);
      if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) state->err = ExitResult(status);
      state->reaped = true;
      on_exit = std::move(state->on_exit);
    }
    // Fired after the result is stored, so whoever sees Done can read the exit error. Callbacks
    // come last and outside the lock.
    state->done.Fire();
    for (auto& fn : on_exit) fn();
  }).detach();

  servicelaunch::ReadinessDeadline deadline(ctx.clock(), servicelaunch::ReadinessWait());
  deadline.Follow(log_path, log_size, pid);
  auto [rctx, rcancel] = Context::WithCancel(ctx);
  std::string want_mode = owned ? "desktop" : "standalone";
  // In this callback false means poll again, true ends the wait, and an error ends it at once.
  Status ready = servicelaunch::Wait(rctx, [&]() -> Result<bool> {
    // The exit is looked at before the deadline, so a child that died is reported with its exit
    // status and not as a timeout.
    if (p->state_->done.Fired()) {
      std::optional<Error> err = p->ExitError();
      if (err && err->Text() == "exit status " + std::to_string(kExitLogUnavailable)) {
        return Fail(Error::New("kivod could not open desktop-daemon.log"));
      }
      if (err) {
        // The cause is kept because AcquireService recognises a held data directory by it, not by
        // the text.
        return Fail(Error::New("kivod exited before readiness: " + err->Text() + "; see desktop-daemon.log")
                        .WithCause(*err));
      }
      return Fail(Error::New("kivod exited before readiness; see desktop-daemon.log"));
    }
    if (auto over = deadline.Check(progress); !over) {
      return Fail(Error::New("wait for kivod readiness: " + over.error().Text() + "; see desktop-daemon.log")
                      .WithCause(over.error()));
    }
    auto in = ProbeService(rctx, socket);
    if (!in) return false;
    // An answer alone is not enough: an older service may still be on the socket. The pid must be
    // this child's, and directory and mode must be what it was started with.
    if (in->pid == pid && in->directory == profile && in->mode == want_mode) {
      p->instance_ = *in;
      return true;
    }
    return false;  // another service answers on the socket: keep polling
  });
  rcancel();
  if (!ready) {
    (void)p->Stop();
    return Fail(ready.error());
  }
  if (!owned) {
    // Not ours to stop; the waiter still reaps it should it exit.
    return std::unique_ptr<Process>();
  }
  return p;
}

// Each pass ends in one of three ways: a result, an error, or a short wait and another probe.
// Another probe follows only when a service is retiring or a new one found the data directory
// still held.
Result<std::unique_ptr<Process>> AcquireService(const Context& ctx, const std::string& profile,
                                                const std::string& socket, const std::string& kivod,
                                                AdmissionCheck admission, ServiceReady ready,
                                                StartProgress progress) {
  if (auto s = servicelaunch::CheckExecutable(kivod); !s) return Fail(s.error());
  auto [actx, cancel] = Context::WithTimeout(ctx, kAcquireBudget);
  // Cancels the budget's context on each of the many returns below.
  struct Cancel {
    runtime::CancelFunc& f;
    ~Cancel() { f(); }
  } on_exit{cancel};
  // Held until the function returns, through the probe, the start and the wait for readiness, so
  // that another holder of this lock cannot begin a transition in between.
  auto lock = servicelaunch::LockContext(actx, profile);
  if (!lock) return Fail(lock.error());
  if (admission) {
    if (auto s = admission(profile); !s) return Fail(s.error());
  }
  bool retried = false;
  for (;;) {
    auto in = ProbeService(actx, socket);
    if (in) {
      // Checked before the mode, so a service of another profile is refused whatever state it is
      // in.
      if (in->directory != profile) return Fail(Error::New("socket belongs to a different state directory"));
      if (in->mode == "desktop" || in->mode == "standalone") {
        if (!in->retiring) {
          if (in->mode == "desktop") {
            return Fail(Error::New("a desktop already owns this service; retry after it exits"));
          }
          if (ready) ready(true);
          return std::unique_ptr<Process>();
        }
        // retiring: wait below
      } else if (in->mode == "cli-temporary") {
        return Fail(Error::New("a kivo command is using a temporary service; retry after it finishes"));
      } else {
        return Fail(Error::New("unrecognized service ownership mode"));
      }
    } else if (!in.error().Is(api::kServiceNotRunning)) {
      // Only "not running" leads to a start. Another failure, such as a probe that timed out, may
      // mean that a service is there but cannot be judged.
      return Fail(in.error().Wrap("inspect existing kivod"));
    } else {
      auto login = CliLoginEnabled(actx, profile, socket);
      // A failed inspection counts as not enabled, so the service is started as desktop-owned.
      bool enabled = login.value_or(false);
      // The start's own wait, which a rebuilding service renews, may go on
      // past the acquisition's budget.
      auto started = StartProcess(ctx, profile, socket, kivod, !enabled, !retried, progress);
      if (!started && started.error().Is(kDirectoryInUse)) {
        // Makes the next start pass "0" for the startup log variable, where the first attempt
        // passes "1".
        retried = true;
      } else {
        if (started && ready) ready(false);
        return started;
      }
    }
    if (actx.WaitFor(kRetirementPoll)) {
      return Fail(actx.Err()->Wrap("wait for service retirement"));
    }
  }
}

namespace {

// Writes to a pipe whose reader may be gone (a service that died): that is
// an EPIPE for the caller, never the default SIGPIPE that ends the process.
// The signal is blocked on this thread for the write and a pending one
// raised by it is taken back before the old mask returns.
ssize_t WriteWithoutSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  // A pending SIGPIPE is a single flag, not a count. If one was already waiting before the write,
  // it is left for its own handler and not taken away below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data.data(), data.size());
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const struct timespec zero{};
    // The zero timeout only collects a signal that is already pending; it cannot block.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Detach reads errno after a failed write, and the calls in between may have changed it.
  errno = saved;
  return n;
}

}  // namespace

// May be called again after a failed confirmation: the pipe is released once, and later calls only
// repeat the question to the service. A confirmed release makes further calls return Ok at once.
Status Process::Detach(const Context& ctx) {
  base::MutexLock l(mu_);
  if (detached_) return Ok();
  std::optional<Error> kept;
  if (!release_attempted_) {
    if (ctx.Done()) return Fail(*ctx.Err());
    if (owner_ < 0) return Fail(Error::New("service has no exclusive desktop owner pipe"));
    // Set before the write, because even a failed or short write leaves the outcome open. From
    // here on Stop refuses to act until a release is confirmed.
    release_attempted_ = true;
    std::string_view line = servicelifecycle::kReleaseLine;
    ssize_t n = WriteWithoutSigpipe(owner_, line);
    if (n != static_cast<ssize_t>(line.size())) {
      // Kept and not returned yet: the service's own answer decides, and if it reports standalone
      // mode, the write error is dropped.
      kept = n < 0 ? fsutil::ErrnoError("write release line", errno) : Error::New("short write of release line");
    }
    if (::close(owner_) != 0) {
      Error c = fsutil::ErrnoError("close owner pipe", errno);
      kept = kept ? Join(*kept, c) : c;
    }
    owner_ = -1;
  }
  auto [cctx, cancel] = Context::WithTimeout(ctx, kAcquireBudget);
  Status confirmed = servicelaunch::Wait(cctx, [&]() -> Result<bool> {
    if (state_->done.Fired()) return Fail(Error::New("owned service exited before release confirmation"));
    auto in = ProbeService(cctx, socket_);
    if (!in) return false;
    // The answer must come from the same instance. A successor on the same socket would otherwise
    // be taken for a confirmed hand-over.
    if (in->id != instance_.id || in->pid != instance_.pid || in->directory != instance_.directory) {
      return Fail(Error::New("service generation changed during ownership release"));
    }
    if (in->retiring) return Fail(Error::New("owned service is retiring"));
    if (in->mode == "standalone") return true;
    if (in->mode != "desktop") return Fail(Error::New("service ownership mode changed during release"));
    // Still in desktop mode: the release has not been processed yet, so ask again.
    return false;
  });
  cancel();
  if (confirmed) {
    detached_ = true;
    return Ok();
  }
  return Fail(kept ? Join(*kept, confirmed.error()) : confirmed.error());
}

Status Process::Stop() {
  base::MutexLock l(mu_);
  if (detached_) return Ok();
  // The service may already be living on its own, so it is neither signalled nor waited for.
  if (release_attempted_) {
    return Fail(Error::New("service ownership release is unconfirmed; query the original generation"));
  }
  if (owner_ >= 0) {
    ::close(owner_);  // end of file: the service retires in order
    owner_ = -1;
  } else {
    ::kill(pid_, SIGKILL);
  }
  // An exit within this time is a success only with status 0; a signal or another status is
  // returned as the error.
  if (state_->done.WaitFor(12s)) {
    if (auto err = ExitError()) return Fail(*err);
    return Ok();
  }
  ::kill(pid_, SIGKILL);
  // An error even though the process is gone, so the caller learns that the orderly end did not
  // happen.
  if (state_->done.WaitFor(5s)) return Fail(Error::New("kivod required forced shutdown"));
  return Fail(Error::New("kivod did not terminate"));
}

// The lock covers both the question and the action, so the choice is not made between two steps of
// another transition. A known answer decides alone: enabled detaches, disabled stops. Only when
// the inspection fails does the instance file count, and without a match there the service is
// stopped.
Status Process::StopOnExit(const Context& ctx) {
  auto lock = servicelaunch::LockContext(ctx, instance_.directory);
  if (!lock) return Fail(lock.error());
  auto login = CliLoginEnabled(ctx, instance_.directory, socket_);
  if (login && *login) return Detach(ctx);
  if (login) return Stop();
  if (Reused(instance_.directory, instance_.id)) return Detach(ctx);
  return Stop();
}

}  // namespace kivo::lifecycle
