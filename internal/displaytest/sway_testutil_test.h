// A private headless sway for one test, and wl-copy run against it. sway
// refuses to run as root, so as root it runs as "nobody" in a runtime
// directory of its own; WAYLAND_DISPLAY and XDG_RUNTIME_DIR point this
// process at it while it lives.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

namespace kivo::displaytest {

class Sway {
 public:
  Sway() {
    Save("WAYLAND_DISPLAY", saved_display_);
    Save("XDG_RUNTIME_DIR", saved_runtime_);
    Save("DISPLAY", saved_x_display_);
    for (const char* tool : {"sway", "wl-copy", "wl-paste"}) {
      if (!HaveProgram(tool)) {
        reason_ = std::string(tool) + " is not installed";
        return;
      }
    }
    const bool root = ::geteuid() == 0;
    if (root && !HaveProgram("setpriv")) {
      reason_ = "sway refuses to run as root and setpriv is not installed";
      return;
    }
    char tmpl[] = "/tmp/kivo-sway-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      reason_ = "cannot make a runtime directory";
      return;
    }
    dir_ = tmpl;
    if (root && ::chown(dir_.c_str(), 65534, 65534) != 0) {
      reason_ = "cannot hand the runtime directory to nobody";
      return;
    }
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("WLR_BACKENDS", "headless", 1);
    ::setenv("WLR_RENDERER", "pixman", 1);
    ::setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
    std::vector<std::string> argv = {"sway", "-c", "/dev/null"};
    if (root) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    pid_ = Spawn(argv);
    if (pid_ < 0) {
      reason_ = "sway could not be started";
      return;
    }
    std::string socket;
    base::testing::WaitUntil(
        [&] {
          socket = FindSocket();
          return !socket.empty() || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        },
        std::chrono::seconds(10));
    if (socket.empty()) {
      reason_ = "headless sway did not start (no compositor socket)";
      Stop();
      return;
    }
    ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    // The socket is there before sway has read its configuration and made
    // its seat; a client that connects in between finds no seat (and the
    // board no clipboard). "wl-paste -l" says so until the seat exists.
    const bool seated = base::testing::WaitUntil(
        [&] {
          auto said = RunTool({"sh", "-c", "wl-paste -l 2>&1; true"});
          return said && said->find("Missing a seat") == std::string::npos;
        },
        std::chrono::seconds(10));
    if (!seated) {
      reason_ = "headless sway started without a seat";
      Stop();
    }
  }
  ~Sway() {
    Stop();
    Restore("WAYLAND_DISPLAY", saved_display_);
    Restore("XDG_RUNTIME_DIR", saved_runtime_);
    Restore("DISPLAY", saved_x_display_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // Empty when sway runs; otherwise why it does not.
  const std::string& reason() const { return reason_; }

 private:
  std::string FindSocket() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("wayland-") && !n.ends_with(".lock") && e.is_socket(ec)) return n;
    }
    return "";
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  static void Save(const char* name, std::optional<std::string>& out) {
    if (const char* v = std::getenv(name)) out = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  pid_t pid_ = -1;
  std::string dir_, reason_;
  std::optional<std::string> saved_display_, saved_runtime_, saved_x_display_;
};

// wl-copy with `data` as `type`; it serves the selection in the background
// until another client takes it or the compositor goes.
inline bool WlCopy(const std::string& data, const std::string& type) {
  char path[] = "/tmp/kivo-wlcopy-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::lseek(fd, 0, SEEK_SET);
  pid_t pid = Spawn({"wl-copy", "-t", type}, fd);
  ::close(fd);
  ::unlink(path);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kivo::displaytest
