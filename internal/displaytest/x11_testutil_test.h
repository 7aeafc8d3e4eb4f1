// A private X server (Xvfb) for one test binary, and small helpers that run
// the everyday clipboard tools against it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/base_testutil_test.h"

extern char** environ;

namespace kivo::displaytest {

inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts `argv` with stdin from `in_fd` (or /dev/null) and stdout to
// `out_fd` (or /dev/null); returns its pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, int in_fd = -1, int out_fd = -1,
                   std::vector<int> keep_open = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, std::getenv("KIVO_TEST_STDERR") ? std::getenv("KIVO_TEST_STDERR") : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0600);
  (void)keep_open;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Ends a child Spawn started (SIGTERM, then waits for it) on every way out
// of the scope that holds it; a pid of 0 or below is nothing to end.
struct Reaped {
  pid_t pid = -1;
  ~Reaped() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Runs `argv` to its end, feeding `input`; returns its standard output, or
// nullopt when it could not run, exited with a failure or fell silent.
inline std::optional<std::string> RunTool(const std::vector<std::string>& argv, const std::string& input = "") {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = Spawn(argv, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  // Write the input while reading the output, so neither side stalls.
  size_t written = 0;
  std::string result;
  bool in_open = true;
  bool quiet = false;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in_open ? in[1] : -1, POLLOUT, 0}};
    if (in_open && written == input.size()) {
      ::close(in[1]);
      in_open = false;
      fds[1].fd = -1;
    }
    if (::poll(fds, 2, 10000) <= 0) {
      quiet = true;
      break;
    }
    if (fds[1].fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR)) != 0) {
      ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      else {
        ::close(in[1]);
        in_open = false;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t n = ::read(out[0], buf, sizeof(buf));
      if (n <= 0) break;
      result.append(buf, static_cast<size_t>(n));
    }
  }
  if (in_open) ::close(in[1]);
  ::close(out[0]);
  // A tool silent for 10 s (xclip waiting on a selection owner that does
  // not answer) is ended: the caller's own wait then decides and reports,
  // instead of the test blocking here until its time limit.
  if (quiet) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

// A background xclip that owns the clipboard with `data` as `target` until
// it is killed or loses the selection.
class XclipOwner {
 public:
  XclipOwner(const std::string& data, const std::string& target = "") {
    char path[] = "/tmp/kivo-xclip-XXXXXX";
    int fd = ::mkstemp(path);
    (void)!::write(fd, data.data(), data.size());
    ::lseek(fd, 0, SEEK_SET);
    std::vector<std::string> argv = {"xclip", "-selection", "clipboard", "-quiet", "-i"};
    if (!target.empty()) argv.insert(argv.begin() + 3, {"-t", target});
    pid_ = Spawn(argv, fd);
    ::close(fd);
    ::unlink(path);
  }
  ~XclipOwner() {
    if (pid_ > 0 && !Exited()) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // xclip ends by itself once another client takes the selection.
  bool Exited() {
    if (exited_) return true;
    exited_ = pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return exited_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Replaces the owner without a moment in which nobody owns the clipboard:
// the new xclip takes the selection, and the old one ends by itself.
inline void ReplaceOwner(std::unique_ptr<XclipOwner>& owner, const std::string& data, const std::string& target = "") {
  auto next = std::make_unique<XclipOwner>(data, target);
  if (owner) base::testing::WaitUntil([&] { return owner->Exited(); }, std::chrono::seconds(10));
  owner = std::move(next);
}

// A display number held by this process alone: an exclusive flock on
// /tmp/kivo-display-<n>.lock, kept while the object lives (through a
// server's Stop and Restart too), so no two tests on the machine (of any
// program, worktree or network namespace) start servers on one number.
// Numbers lie far from the usual ones, so a developer's own servers are
// never touched; a number another X server already holds (its
// /tmp/.X<n>-lock exists) is passed over. Not thread-safe; a child forked
// after Take shares the lock, one started by exec does not (the file is
// opened close-on-exec).
class DisplayNumber {
 public:
  static constexpr int kFirst = 400, kCount = 600;

  DisplayNumber() = default;
  DisplayNumber(DisplayNumber&& o) noexcept : number_(o.number_), fd_(o.fd_) { o.fd_ = -1, o.number_ = -1; }
  DisplayNumber& operator=(DisplayNumber&& o) noexcept {
    if (this != &o) {
      Release();
      number_ = o.number_, fd_ = o.fd_;
      o.fd_ = -1, o.number_ = -1;
    }
    return *this;
  }
  DisplayNumber(const DisplayNumber&) = delete;
  DisplayNumber& operator=(const DisplayNumber&) = delete;
  ~DisplayNumber() { Release(); }

  // The first free number at or after `from` (wrapping within the range),
  // or an unheld object when every number is taken.
  static DisplayNumber Take(int from) {
    DisplayNumber d;
    for (int i = 0; i < kCount; ++i) {
      const int n = kFirst + ((from - kFirst + i) % kCount + kCount) % kCount;
      if (d.TryHold(n)) return d;
    }
    return d;
  }
  bool held() const { return fd_ >= 0; }
  int number() const { return number_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);  // closing the file lets the lock go
    fd_ = -1;
    number_ = -1;
  }

 private:
  bool TryHold(int n) {
    const std::string path = "/tmp/kivo-display-" + std::to_string(n) + ".lock";
    // Never through a link another user of /tmp planted, and only a plain
    // file: the lock file is opened for writing and made shareable.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    // Shared with other users of the machine's /tmp: a lock file made here
    // stays usable by them (umask would take the write bits away).
    if (st.st_uid == ::geteuid()) (void)::fchmod(fd, 0666);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    // Held by us, but an X server started another way may have it.
    if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) {
      ::close(fd);
      return false;
    }
    number_ = n;
    fd_ = fd;
    return true;
  }

  int number_ = -1;
  int fd_ = -1;
};

// The pid the X lock file of display `n` names, or -1.
inline pid_t XLockPid(int n) {
  const int fd = ::open(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[32] = {};
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return -1;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return end != buf && pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// Whether display `n` takes connections on its socket.
inline bool XSocketAnswers(int n) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%d", n);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits until the server `pid`, started for display `n`, serves it: the
// display's lock file names that very process and its socket answers. A
// server that lost the number to another ends ("server already active")
// while the winner's socket answers, so neither the socket alone nor
// kill(pid, 0) (true for an unreaped child) tells ours apart. False (the
// child reaped, if it ended) when it ended or `timeout` passed.
template <class Rep, class Period>
bool WaitServing(pid_t pid, int n, std::chrono::duration<Rep, Period> timeout) {
  bool ended = false;
  const bool up = base::testing::WaitUntil(
      [&] {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
          ended = true;
          return true;
        }
        return XLockPid(n) == pid && XSocketAnswers(n);
      },
      timeout);
  return up && !ended;
}

// An Xvfb of this process's own on a display number it holds (see
// DisplayNumber), with -noreset always: without it the server resets
// whenever its last client leaves and refuses connections meanwhile. Stop
// ends the server but keeps the number, so Restart brings it back on the
// same display that nobody else took meanwhile. `screen` is Xvfb's
// WIDTHxHEIGHTxDEPTH.
class XvfbServer {
 public:
  XvfbServer() = default;
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer() { Stop(); }

  // False, with reason(), when Xvfb is missing or no server of ours came up.
  // `from` is the first number tried (a test of the allocator makes
  // several servers compete for one); by default one taken from the pid.
  bool Start(const std::string& screen, int from = -1) {
    screen_ = screen;
    if (!HaveProgram("Xvfb")) {
      reason_ = "Xvfb is not installed";
      return false;
    }
    // Spread the programs over the range by pid, so that they rarely try
    // the same numbers first; the lock decides either way.
    if (from < 0) from = DisplayNumber::kFirst + static_cast<int>(::getpid() % DisplayNumber::kCount);
    for (int tries = 0; tries < 16; ++tries) {
      number_ = DisplayNumber::Take(from);
      if (!number_.held()) {
        reason_ = "no free display number";
        return false;
      }
      if (Launch()) return true;
      from = number_.number() + 1;
      number_.Release();
    }
    reason_ = "Xvfb did not start";
    return false;
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Starts the server again on the same number (after Stop).
  bool Restart() { return number_.held() && pid_ < 0 && Launch(); }

  bool ok() const { return number_.held() && pid_ > 0; }
  int number() const { return number_.number(); }
  std::string display() const { return number_.held() ? ":" + std::to_string(number_.number()) : ""; }
  pid_t pid() const { return pid_; }
  const std::string& reason() const { return reason_; }

 private:
  bool Launch() {
    const std::string n = std::to_string(number_.number());
    const pid_t pid = Spawn({"Xvfb", ":" + n, "-nolisten", "tcp", "-noreset", "-screen", "0", screen_});
    if (pid < 0) return false;
    // A generous bound: under a loaded machine a server takes seconds.
    if (WaitServing(pid, number_.number(), std::chrono::seconds(60))) {
      pid_ = pid;
      return true;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return false;
  }

  std::string screen_;
  DisplayNumber number_;
  pid_t pid_ = -1;
  std::string reason_ = "Xvfb could not be started";
};

// An XvfbServer whose display is this process's DISPLAY while it lives.
class Xvfb {
 public:
  explicit Xvfb(std::string screen = "64x64x24") {
    if (const char* d = std::getenv("DISPLAY")) saved_display_ = d;
    if (!server_.Start(screen)) return;
    display_ = server_.display();
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    Stop();
    if (display_.empty()) return;
    if (saved_display_) ::setenv("DISPLAY", saved_display_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  void Stop() { server_.Stop(); }
  // Starts the server again on the same display (after Stop).
  bool Restart() { return server_.Restart(); }
  bool ok() const { return !display_.empty(); }
  const std::string& reason() const { return server_.reason(); }
  const std::string& display() const { return display_; }
  pid_t pid() const { return server_.pid(); }

 private:
  XvfbServer server_;
  std::string display_;
  std::optional<std::string> saved_display_;
};

}  // namespace kivo::displaytest
