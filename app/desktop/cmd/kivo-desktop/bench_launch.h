// Starting kivo-desktop and kivod from the desktop benchmarks: a program
// run on one profile, with nothing of the caller's own profile, socket or
// display leaking into it. Header-only; included by *_bench.cc alone.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kivo::desktop::bench {

// In a child between fork and exec: a bench may block or ignore signals for
// itself (to clean up on Ctrl+C, to outlive a closed pipe), and exec keeps
// both; the programs it starts get the defaults.
inline void DefaultSignalsInChild() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
}

struct Launch {
  std::string profile;  // KIVO_HOME
  std::string run;      // XDG_RUNTIME_DIR
  // Set: the service socket the program talks to (KIVO_SOCK) instead of
  // the profile's own.
  std::string socket;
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
    DefaultSignalsInChild();
    ::setenv("KIVO_HOME", profile.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    for (const char* v : {"KIVO_SOCK", "KIVO_PROFILE", "KIVO_DESKTOP_PROFILE_KIND"}) ::unsetenv(v);
    if (!socket.empty()) ::setenv("KIVO_SOCK", socket.c_str(), 1);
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

// A field of /proc/PID/status in MB ("VmRSS:", "RssAnon:", "RssFile:"); 0
// when the process or the field is gone.
inline double ProcStatusMb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atof(line.substr(std::strlen(field)).c_str()) / 1024.0;
  }
  return 0;
}

// A private Xvfb of `screen` ("1280x800x24") that listens on no TCP port,
// its output dropped: its display name (":N"), with its pid in `pid`;
// nullopt when it did not start.
inline std::optional<std::string> StartXvfb(const char* screen, pid_t& pid) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid = ::fork();
  if (pid == 0) {
    DefaultSignalsInChild();
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string num;
  char ch;
  while (pid > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') num.push_back(ch);
  ::close(fds[0]);
  if (num.empty()) return std::nullopt;
  return ":" + num;
}

}  // namespace kivo::desktop::bench
