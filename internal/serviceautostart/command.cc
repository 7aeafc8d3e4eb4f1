/*
 * Runs a program to its end, collecting its standard output, and merges optional errors into one.
 * Command starts the child with a pipe, reads until the pipe closes, then reaps the child and
 * turns its exit into an error. A context callback may kill the child meanwhile, and the two sides
 * agree through a small locked state.
 */
#include "internal/serviceautostart/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/mutex.h"

extern char** environ;

namespace kivo::serviceautostart {

// No errors give nullopt, and a single one comes back unchanged. Several are joined by newlines,
// "a" and "b" as "a\nb", with the first as cause.
std::optional<Error> JoinErrors(std::initializer_list<std::optional<Error>> errs) {
  std::optional<Error> first;
  std::string text;
  for (const auto& e : errs) {
    if (!e) continue;
    if (!first) first = *e;
    if (!text.empty()) text += "\n";
    text += e->Text();
  }
  if (!first) return std::nullopt;
  if (text == first->Text()) return first;
  return Error::New(text).WithCause(*first);
}

// Output is kept even when error is set, which InspectUnit relies on to read the answer of a
// failing is-enabled.
CommandOutput Command(const runtime::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  CommandOutput out;
  auto slash = program.rfind('/');
  const std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
  auto failure = [&](const std::string& what) { return Error::New(fmt::format("{}: {}", base, what)); };
  if (ctx.Done()) {
    out.error = failure(ctx.Err()->Text());
    return out;
  }

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    out.error = failure(std::strerror(errno));
    return out;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, hence rc in the messages below.
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    out.error = failure(rc == ENOENT ? "executable file not found in $PATH" : std::strerror(rc));
    return out;
  }

  // The context's end kills the child, but never after it was reaped (its
  // pid could belong to someone else by then).
  struct Reaping {
    base::Mutex mu;
    bool reaped GUARDED_BY(mu) = false;
    bool killed GUARDED_BY(mu) = false;
  } st;
  // Declared after st, so the registration is destroyed before the state its callback refers to.
  auto reg = ctx.OnDone([&] {
    base::MutexLock lock(st.mu);
    if (!st.reaped) {
      ::kill(pid, SIGKILL);
      st.killed = true;
    }
  });

  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.stdout_text.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);

  // WNOWAIT waits for the exit but leaves the child unreaped, so its pid stays taken until reaped
  // is set; only then does waitpid release it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    base::MutexLock lock(st.mu);
    st.reaped = true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool was_killed = false;
  {
    base::MutexLock lock(st.mu);
    was_killed = st.killed;
  }
  // Checked first, so that a kill by the context is reported as the context's error and not as a
  // signal.
  if (was_killed && ctx.Err()) {
    out.error = failure(ctx.Err()->Text());
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.error = failure(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    out.error = failure(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  }
  return out;
}

}  // namespace kivo::serviceautostart
