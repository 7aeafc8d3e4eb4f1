// Starting kivo-desktop and kivod from the desktop benchmarks: a program
// run on one profile, with nothing of the caller's own profile, socket or
// display leaking into it. Header-only; included by *_bench.cc alone.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kivo::desktop::bench {

struct Launch {
  std::string profile;  // KIVO_HOME
  std::string run;      // XDG_RUNTIME_DIR
  // Set: the program draws on this X display (and never on Wayland), with
  // HOME at `home` when that is set too.
  std::string display;
  std::string home;
  // The program's standard error goes where its output goes; otherwise it
  // is dropped.
  bool keepErrors = false;

  // Starts `argv` (argv[0] a path) with its output written to `out`; the
  // child's pid, or -1.
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) const {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setenv("KIVO_HOME", profile.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    for (const char* v : {"KIVO_SOCK", "KIVO_PROFILE", "KIVO_DESKTOP_PROFILE_KIND"}) ::unsetenv(v);
    if (!display.empty()) {
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("DISPLAY", display.c_str(), 1);
      ::setenv("GDK_BACKEND", "x11", 1);
      if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    }
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int n = ::open("/dev/null", O_RDWR);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(keepErrors ? o : n, 2);
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    ::execv(av[0], av.data());
    ::_exit(127);
  }

  // Runs `argv` to its end with its output in `out`; its exit status, or
  // -1 when it did not start or was killed.
  int Run(const std::vector<std::string>& argv, const std::string& out) const {
    const pid_t pid = Spawn(argv, out);
    if (pid < 0) return -1;
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

}  // namespace kivo::desktop::bench
