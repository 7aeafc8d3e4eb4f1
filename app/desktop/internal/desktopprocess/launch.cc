/*
 * Starts a role as a new process of this executable when a probe finds no owner for it, and
 * retires view-role owners that run another build. A launch probes, spawns, then probes again
 * until some process answers, the child ends or the wait runs out. A detached thread collects the
 * child's status and passes it on through an ExitSignal, the one object here guarded by a mutex.
 * Between processes, lock files under the profile's runtime directory do the coordinating. For the
 * helper, the install lock is taken before the second probe and held until the launch returns.
 */
#include "app/desktop/internal/desktopprocess/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/desktop/internal/desktopprocess/executable.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/base/thread_name.h"

extern char** environ;

namespace kivo::desktopprocess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds the whole readiness wait. With a pause of kPoll between probes that is at most about 30 s
// / 50 ms = 600 rounds.
constexpr auto kReadyWait = 30s;
constexpr auto kPoll = 50ms;

std::string PlainRuntimeDir(const std::string& profile) { return (fs::path(profile) / "desktop-runtime").string(); }

// Takes a raw wait status of an ended process. On Linux 9 reads as a signal death and 256 as "exit
// status 1". Status 0 would give "exit status 0", so the launch loop sorts out clean exits first.
Error ExitFailure(int status) {
  if (WIFSIGNALED(status)) return Error::New("signal: " + std::string(strsignal(WTERMSIG(status))));
  return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
}

Result<pid_t> Spawn(const std::string& exe, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, int log_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  // The caller opens log_fd close-on-exec. The copies made by dup2 don't carry that flag, so the
  // child keeps the log only as descriptors 1 and 2.
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  // A role leaves the caller's session and process group: a terminal's
  // hang-up or Ctrl+C on the launcher must not end the helper.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Blocked and ignored signals are inherited through exec. An empty mask and default actions keep
  // the child from starting deaf to the SIGTERM that RetireStalePeer relies on.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Both arrays borrow the strings' storage and must end in a null pointer, so argv and env have
  // to stay unchanged until posix_spawn returns.
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so rc is reported and not errno.
  if (rc != 0) return Fail(fsutil::ErrnoError("start " + exe, rc));
  return pid;
}

// Only ESRCH proves absence: EPERM means the process exists but may not be signalled. An ended
// child that nobody has waited for also still counts as present.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Ended when signal 0 finds no such process, or when the role's socket no
// longer takes a connection (an owner that closed its socket counts).
bool Ended(pid_t pid, const std::string& socket_path) {
  if (ProcessGone(pid)) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that doesn't fit can't be tried, and neither can any path without a socket below. Both
  // answer "not ended", which leaves the decision to the pid check alone.
  if (socket_path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return !connected;
}

bool WaitProcessExit(const runtime::Context& ctx, pid_t pid, const std::string& socket_path,
                     std::chrono::nanoseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!Ended(pid, socket_path)) {
    // One last look at the deadline, so that an exit during the final 25 ms pause still counts.
    if (std::chrono::steady_clock::now() >= until) return Ended(pid, socket_path);
    if (ctx.WaitFor(25ms)) return false;
  }
  return true;
}

// Judges the process at the other end of fd. False means it runs the current build and was left
// alone, true means it has ended, and an error covers this very process, a foreign executable, a
// failed signal or a timeout.
Result<bool> RetireStalePeer(const runtime::Context& ctx, int fd, const std::string& socket_path,
                             const Info& expected) {
  auto peer = PeerExecutable(fd);
  if (!peer) return Fail(peer.error());
  if (peer->pid == ::getpid()) return Fail(Error::New("cannot retire current process"));
  std::error_code ec;
  fs::path resolved = fs::canonical(peer->executable, ec);
  // The same path isn't enough, since an update can put new content there: only an equal hash
  // spares the peer. A path that no longer resolves goes to the replaced-executable test instead.
  if (!ec && resolved.string() == expected.binary_path) {
    auto h = FileHash(resolved.string());
    if (h && *h == expected.binary_sha256) return false;  // the current build
  } else if (!IsReplacedExecutable(peer->executable, expected.binary_path)) {
    return Fail(Error::New("desktop IPC peer executable mismatch"));
  }
  if (::kill(peer->pid, SIGTERM) != 0) {
    // The peer ended between the lookup and the signal, which is the result wanted.
    if (errno == ESRCH) return true;
    return Fail(fsutil::ErrnoError("signal stale desktop role", errno));
  }
  if (WaitProcessExit(ctx, peer->pid, socket_path, 2s)) return true;
  // Only the process that was signalled: a reused pid shows another link.
  auto again = ProcessExecutable(peer->pid);
  if (again && *again == peer->executable) {
    if (::kill(peer->pid, SIGKILL) != 0 && errno != ESRCH) {
      return Fail(fsutil::ErrnoError("kill stale desktop role", errno));
    }
  }
  if (!WaitProcessExit(ctx, peer->pid, socket_path, 3s)) {
    return Fail(Error::New("timed out waiting for stale desktop role to exit"));
  }
  return true;
}

}  // namespace

Result<bool> RetireStale(const runtime::Context& ctx, const std::string& profile, const std::string& role) {
  if (role == kRoleHelper || !ValidRole(role)) return Fail(Error::New("stale retirement is limited to view roles"));
  // The identity this process would have in the role supplies the path and hash the peer is
  // compared with.
  auto me = internal::Identity(profile, role);
  if (!me) return Fail(me.error());
  auto path = internal::Endpoint(internal::RuntimeDir(me->profile), role, /*create=*/false);
  if (!path) return Fail(path.error());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path->size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fsutil::ErrnoError("socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;  // nobody is there
  }
  auto retired = RetireStalePeer(ctx, fd, *path, *me);
  ::close(fd);
  // Passes on errors and the "current build" answer. Only a real retirement goes on to wait.
  if (!retired || !*retired) return retired;
  auto [wctx, cancel] = runtime::Context::WithTimeout(ctx, 5s);
  // Ends only on kErrUnavailable, the same answer LaunchEnvWithExit needs before it starts a
  // process. A role that still answers, or fails in another way, is polled for up to 5 s.
  for (;;) {
    auto p = Probe(wctx, profile, role);
    if (!p && p.error().Is(kErrUnavailable)) break;
    if (wctx.WaitFor(kPoll)) {
      Error e = *wctx.Err();
      cancel();
      return Fail(e);
    }
  }
  cancel();
  return true;
}

bool ExitSignal::Fired() const {
  base::MutexLock l(mu_);
  return fired_;
}

bool ExitSignal::WaitFor(std::chrono::nanoseconds timeout) {
  // The deadline is fixed once, so early wake-ups don't lengthen the wait.
  auto until = std::chrono::steady_clock::now() + timeout;
  base::MutexLock l(mu_);
  while (!fired_) {
    // fired_ is looked at again after a timeout, because Fire may have set it just as the time ran
    // out.
    if (!cv_.WaitUntil(mu_, until) && !fired_) return false;
  }
  return true;
}

// Reads 0 before the signal fires, the same as a clean exit, so check Fired() first.
int ExitSignal::Status() const {
  base::MutexLock l(mu_);
  return status_;
}

// The first report wins: Fire(7) followed by Fire(9) leaves status 7. The callbacks are swapped
// out under the lock, so each runs once, and called after it is released, because they may call
// Status() or OnFire(), which take mu_ again.
void ExitSignal::Fire(int wait_status) {
  std::vector<std::function<void()>> run;
  {
    base::MutexLock l(mu_);
    if (fired_) return;
    fired_ = true;
    status_ = wait_status;
    run.swap(on_fire_);
  }
  cv_.SignalAll();
  for (auto& fn : run) fn();
}

// The check and the push share one critical section with respect to Fire. A callback is therefore
// either in the list Fire takes or run below on the caller's own thread, and can't be lost between
// the two.
void ExitSignal::OnFire(std::function<void()> fn) {
  {
    base::MutexLock l(mu_);
    if (!fired_) {
      on_fire_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<std::function<void()>> HoldUpdateInstallation(const runtime::Context& ctx, const std::string& profile) {
  std::string dir = PlainRuntimeDir(profile);
  if (auto s = internal::PrivateDir(dir); !s) return Fail(s.error());
  for (;;) {
    auto fd = internal::Lock(dir + "/install.lock");
    // The returned function carries the bare descriptor. Destroying it without a call doesn't
    // unlock, so the holder must call it.
    if (fd) return std::function<void()>([fd = *fd] { internal::Unlock(fd); });
    // Only a lock held elsewhere is worth waiting for; other failures end the wait at once.
    if (!fd.error().Is(kErrAlreadyRunning)) return Fail(fd.error());
    if (ctx.WaitFor(kPoll)) return Fail(*ctx.Err());
  }
}

// Tries the lock and gives it straight back, so the answer describes that moment only and reserves
// nothing.
Result<bool> BackgroundRoleOwnsLock(const std::string& profile) {
  std::string dir = PlainRuntimeDir(profile);
  if (auto s = internal::PrivateDir(dir); !s) return Fail(s.error());
  auto fd = internal::Lock(dir + "/" + internal::LockFileName(kRoleHelper));
  if (fd) {
    internal::Unlock(*fd);
    return false;
  }
  if (fd.error().Is(kErrAlreadyRunning)) return true;
  return Fail(fd.error());
}

std::vector<std::string> RoleEnvironment(const std::vector<std::string>& env, const std::string& profile,
                                         const std::string& socket, const std::string& role) {
  std::vector<std::string> child_env;
  bool dumps = false;
  for (const auto& e : env) {
    // Inherited values are removed before new ones are added, so no name appears twice. This also
    // keeps a starter's own dump role and GnuTLS setting from reaching a role they weren't meant
    // for.
    if (e.starts_with("KIVO_HOME=") || e.starts_with("KIVO_SOCK=") || e.starts_with("GNUTLS_NO_IMPLICIT_INIT=") ||
        e.starts_with("KIVO_UI_DUMP_ROLE=")) {
      continue;
    }
    // "KIVO_UI_DUMP=/tmp/d.jsonl" asks for dumps, while a bare "KIVO_UI_DUMP=" doesn't, though it
    // is still passed on. The "=" in the prefix keeps KIVO_UI_DUMP_ROLE from matching.
    dumps = dumps || (e.starts_with("KIVO_UI_DUMP=") && e != "KIVO_UI_DUMP=");
    child_env.push_back(e);
  }
  child_env.push_back("KIVO_HOME=" + profile);
  child_env.push_back("KIVO_SOCK=" + socket);
  // Element dumps asked of this process: the role's windows write theirs
  // to files named after the role, never to the one this process's own
  // first window writes (the element layer's dump_file.h).
  if (dumps) child_env.push_back("KIVO_UI_DUMP_ROLE=" + role);
  // GnuTLS, loaded with the HTTP library, sets itself up in every process
  // at load unless told not to; the resident helper speaks no TLS and
  // would carry that memory for its whole life. Whatever needs TLS sets it
  // up itself (libcurl does). The helper drops the variable again, so the
  // roles it starts are as usual.
  if (role == kRoleHelper) child_env.push_back("GNUTLS_NO_IMPLICIT_INIT=1");
  return child_env;
}

Result<Launched> LaunchEnvWithExit(const runtime::Context& ctx, const std::string& profile,
                                   const std::string& socket, const std::string& role,
                                   const std::vector<std::string>& env, const std::vector<std::string>& extra) {
  if (ctx.Done()) return Fail(*ctx.Err());
  auto probed = Probe(ctx, profile, role);
  if (probed) return Launched{*probed, nullptr};
  // Any failure other than "nobody answers" stops here, since an owner may exist and a second
  // process shouldn't be started.
  if (!probed.error().Is(kErrUnavailable)) return Fail(probed.error());
  std::function<void()> release_install;
  // Refers to release_install instead of copying it, so it sees the function assigned later. Every
  // return below then frees the install lock, and returns before the assignment do nothing.
  struct Releaser {
    std::function<void()>& fn;
    ~Releaser() {
      if (fn) fn();
    }
  } releaser{release_install};
  if (role == kRoleHelper) {
    auto hold = HoldUpdateInstallation(ctx, profile);
    if (!hold) return Fail(hold.error());
    release_install = *hold;
    // The wait for the install lock may have been long, and another launcher may have brought the
    // helper up meanwhile.
    auto again = Probe(ctx, profile, role);
    if (again) return Launched{*again, nullptr};
    if (!again.error().Is(kErrUnavailable)) return Fail(again.error());
  }
  auto exe = SelfExecutableLink();
  if (!exe) return Fail(exe.error());
  std::vector<std::string> argv{*exe, "--role", role};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<std::string> child_env = RoleEnvironment(env, profile, socket, role);
  std::string dir = PlainRuntimeDir(profile);
  if (auto s = internal::PrivateDir(dir); !s) return Fail(s.error());
  std::string log = dir + "/" + role + ".log";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return Fail(fsutil::ErrnoError("open " + log, errno));
  if (ctx.Done()) {
    ::close(log_fd);
    return Fail(*ctx.Err());
  }
  auto pid = Spawn(*exe, argv, child_env, log_fd);
  ::close(log_fd);
  if (!pid) return Fail(pid.error());
  auto exited = std::make_shared<ExitSignal>();
  // The thread shares ownership of the signal, so it can outlive this call. It collects the
  // child's status even when the launch fails or the caller drops the signal.
  std::thread([p = *pid, exited] {
    base::NameThread("role-exit-wait");
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    exited->Fire(status);
  }).detach();

  auto [wctx, wcancel] = runtime::Context::WithTimeout(ctx, kReadyWait);
  Result<Info> ready = Fail(Error::New("not ready"));
  for (;;) {
    // Probing comes before the exit check on purpose: a child that lost the race for the role may
    // already be gone while the winner answers, and that is a success.
    ready = Probe(wctx, profile, role);
    if (ready) break;
    if (!ready.error().Is(kErrUnavailable)) break;
    if (exited->Fired()) {
      int st = exited->Status();
      // A clean exit has no cause to add. Exit code 1, for example, is wrapped with "exit status
      // 1".
      bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
      ready = ok ? Fail(Error::New("desktop role exited before readiness"))
                 : Fail(ExitFailure(st).Wrap("desktop role exited before readiness"));
      break;
    }
    if (wctx.WaitFor(kPoll)) {
      ready = Fail(*wctx.Err());
      break;
    }
  }
  wcancel();
  if (!ready) {
    ::kill(*pid, SIGKILL);  // harmless when it has already ended
    return Fail(ready.error());
  }
  // If the child is pid 500 but pid 400 answers, the caller gets 400's identity and no exit
  // signal, because the signal would report the wrong process.
  if (ready->pid == *pid) return Launched{*ready, exited};
  return Launched{*ready, nullptr};  // another launch won the role
}

Result<Info> LaunchEnv(const runtime::Context& ctx, const std::string& profile, const std::string& socket,
                       const std::string& role, const std::vector<std::string>& env,
                       const std::vector<std::string>& extra) {
  // Drops the exit signal; the waiting thread holds its own reference and still collects the
  // child.
  auto l = LaunchEnvWithExit(ctx, profile, socket, role, env, extra);
  if (!l) return Fail(l.error());
  return l->info;
}

Result<Info> Launch(const runtime::Context& ctx, const std::string& profile, const std::string& socket,
                    const std::string& role, const std::vector<std::string>& extra) {
  return LaunchEnv(ctx, profile, socket, role, CurrentEnvironment(), extra);
}

}  // namespace kivo::desktopprocess
