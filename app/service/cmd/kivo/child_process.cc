/*
 * Starts a program with posix_spawn and leaves the waiting to one thread, which shares the pid,
 * exit status and done signal with the handle. Start sets up descriptors and signals, spawns, and
 * only then creates the waiter; callers read the exit once done has fired. DaemonEnv builds the
 * environment to pass in.
 */
#include "app/service/cmd/kivo/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace kivo::cli {

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const SpawnOptions& o) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (o.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, o.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (o.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, o.stdout_fd, 1);
  if (o.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, o.stderr_fd, 2);
  // Blocked and ignored signals would otherwise pass through exec, and the child might not react
  // to SIGTERM.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(o.path.c_str()));
  for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : o.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, o.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Fail(Error::New(fmt::format("start {}: {}", o.path, std::strerror(rc))));

  auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
  child->state_->pid = pid;
  // Captures the shared state and not the handle, so the thread can go on after the handle is
  // destroyed.
  child->waiter_ = std::thread([s = child->state_] {
    int st = 0;
    while (::waitpid(s->pid, &st, 0) < 0 && errno == EINTR) {
    }
    s->status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    s->done.Fire();
  });
  return child;
}

ChildProcess::~ChildProcess() {
  // A std::thread destroyed while joinable ends the program, so it must be joined or detached.
  if (!waiter_.joinable()) return;
  if (state_->done.Fired()) {
    waiter_.join();
  } else {
    // The child outlives its handle; the waiter holds only the shared state.
    waiter_.detach();
  }
}

// Meaningful only after done: until then the status is 0 and the text empty. A status of -9 gives
// "signal: killed".
std::string ChildProcess::ExitText() const {
  int status = state_->status;
  if (status == 0) return "";
  if (status > 0) return fmt::format("exit status {}", status);
  int sig = -status;
  if (sig == SIGKILL) return "signal: killed";
  if (sig == SIGTERM) return "signal: terminated";
  return fmt::format("signal: {}", strsignal(sig));
}

void ChildProcess::Signal(int sig) {
  // Once done has fired the child is reaped, and its pid may belong to another process.
  if (!state_->done.Fired()) ::kill(state_->pid, sig);
}

std::vector<std::string> DaemonEnv(const std::string& dir, const std::string& socket) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    // The = in each prefix keeps variables whose names merely begin alike.
    if (v.starts_with("KIVO_HOME=") || v.starts_with("KIVO_SOCK=") || v.starts_with("KIVO_PROFILE=")) continue;
    env.emplace_back(v);
  }
  env.push_back("KIVO_HOME=" + dir);
  env.push_back("KIVO_SOCK=" + socket);
  return env;
}

}  // namespace kivo::cli
