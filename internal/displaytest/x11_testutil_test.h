// A private X server (Xvfb) for one test binary, and small helpers that run
// the everyday clipboard tools against it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
// nullopt when it could not run or exited with a failure.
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
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in_open ? in[1] : -1, POLLOUT, 0}};
    if (in_open && written == input.size()) {
      ::close(in[1]);
      in_open = false;
      fds[1].fd = -1;
    }
    if (::poll(fds, 2, 10000) <= 0) break;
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

// Xvfb on a display number far from the usual ones; DISPLAY is set for
// this process while it lives. `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
class Xvfb {
 public:
  explicit Xvfb(std::string screen = "64x64x24") : screen_(std::move(screen)) {
    if (const char* d = std::getenv("DISPLAY")) saved_display_ = d;
    if (!HaveProgram("Xvfb")) {
      reason_ = "Xvfb is not installed";
      return;
    }
    // -noreset: without it the server resets whenever its last client
    // leaves, and refuses connections meanwhile.
    // Display numbers far from the usual ones, so that other X servers
    // on the machine (a developer's own, other tests) are never touched.
    for (int i = 0; i < 32 && pid_ < 0; ++i) {
      const int n = 400 + static_cast<int>((::getpid() + i * 37) % 500);
      const std::string number = std::to_string(n);
      const std::string lock = "/tmp/.X" + number + "-lock";
      if (::access(lock.c_str(), F_OK) == 0) continue;
      pid_t pid = Spawn({"Xvfb", ":" + number, "-nolisten", "tcp", "-noreset", "-screen", "0", screen_});
      const std::string sock = "/tmp/.X11-unix/X" + number;
      bool up = base::testing::WaitUntil(
          [&] { return ::access(sock.c_str(), F_OK) == 0 || ::waitpid(pid, nullptr, WNOHANG) == pid; },
          std::chrono::seconds(10));
      if (up && ::access(sock.c_str(), F_OK) == 0 && ::kill(pid, 0) == 0) {
        pid_ = pid;
        num_ = number;
      } else {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    const std::string num = num_;
    if (num.empty()) {
      reason_ = "Xvfb did not start";
      return;
    }
    display_ = ":" + num;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    Stop();
    if (display_.empty()) return;
    if (saved_display_) ::setenv("DISPLAY", saved_display_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Starts the server again on the same display (after Stop).
  bool Restart() {
    if (num_.empty() || pid_ > 0) return false;
    pid_t pid = Spawn({"Xvfb", ":" + num_, "-nolisten", "tcp", "-noreset", "-screen", "0", screen_});
    const std::string sock = "/tmp/.X11-unix/X" + num_;
    if (!base::testing::WaitUntil([&] { return ::access(sock.c_str(), F_OK) == 0; }, std::chrono::seconds(10))) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    pid_ = pid;
    return true;
  }
  bool ok() const { return !display_.empty(); }
  const std::string& reason() const { return reason_; }
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  std::string screen_;
  pid_t pid_ = -1;
  std::string display_;
  std::string num_;
  std::optional<std::string> saved_display_;
  std::string reason_ = "Xvfb could not be started";
};

}  // namespace kivo::displaytest
