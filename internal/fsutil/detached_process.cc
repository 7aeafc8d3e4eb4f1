#include "internal/fsutil/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/fsutil/atomic_file.h"

namespace kivo::fsutil {
namespace {

// The errno of the failed step, written whole (a pipe write of 4 bytes is
// atomic); errors of the write itself are beyond reporting.
void report(int fd, int err) {
  ssize_t n = ::write(fd, &err, sizeof err);
  (void)n;
}

}  // namespace

Status StartDetached(std::span<const std::string> argv) {
  if (argv.empty() || argv[0].empty()) return Fail(Error::New("no program to start"));
  // Everything the children need is built before fork: after it only
  // async-signal-safe calls may run in a multi-threaded parent.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(ErrnoError("start " + argv[0], errno));
  const pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return Fail(ErrnoError("start " + argv[0], err));
  }
  if (child == 0) {
    ::close(pipefd[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      report(pipefd[1], errno);
      ::_exit(1);
    }
    if (grandchild == 0) {
      // The parent's signal mask and ignored signals must not reach the
      // program it starts.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execvp(args[0], args.data());
      report(pipefd[1], errno);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file: the grandchild reached exec (its end closed on exec).
  int err = 0;
  ssize_t n;
  while ((n = ::read(pipefd[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return Fail(ErrnoError("start " + argv[0], err));
  return Ok();
}

}  // namespace kivo::fsutil
