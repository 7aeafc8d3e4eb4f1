// Helpers of the tests that build networks out of namespaces: shell
// commands, and threads that run inside a namespace.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace kivo::nettrell::testing {

// Runs a shell command quietly; its exit status, or -1.
inline int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline bool OnPath(const char* prog) { return Sh(fmt::format("command -v {}", prog)) == 0; }

// Whether this process may create network namespaces; why not, or empty.
inline std::string CannotMakeNamespaces() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  if (!OnPath("ip")) return "ip is not installed";
  std::string probe = fmt::format("kivo-probe-{}", getpid());
  if (Sh(fmt::format("ip netns add {}", probe)) != 0) return "cannot create network namespaces here";
  Sh(fmt::format("ip netns del {}", probe));
  return "";
}

// Runs fn on a thread that has entered the namespace (setns affects only the
// calling thread, and the threads it starts, so the rest of the process
// stays where it is).
inline std::thread InNamespace(const std::string& ns, std::function<void()> fn) {
  return std::thread([ns, fn = std::move(fn)] {
    int fd = open(fmt::format("/var/run/netns/{}", ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns failed";
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    fn();
  });
}

}  // namespace kivo::nettrell::testing
