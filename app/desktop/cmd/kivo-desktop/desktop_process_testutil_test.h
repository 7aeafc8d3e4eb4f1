// What the process tests of kivo-desktop (and the benchmark that presses
// shortcuts on a real server) share: a private Xvfb on a display it picks
// itself, an Xlib connection with XTEST, programs started with their
// output collected, the gui's element dump read back, and a fixture that
// gives each test a temporary profile and cleans up after it.
//
// Include it last: Xlib's macros (None, True, Status) would break the
// headers after it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/test_dir.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kivo::desktop::processtest {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Alive and not a zombie that nobody reaped yet.
inline bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A private Xvfb on a display number it picks itself (-displayfd), so
// parallel test programs never collide. Stopped (SIGTERM, then waited for)
// by Stop or when it goes out of scope. DISPLAY is left alone: the
// programs are given display() in their own environment.
class PrivateXvfb {
 public:
  PrivateXvfb() = default;
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;
  ~PrivateXvfb() { Stop(); }

  // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH. False when the machine has no
  // Xvfb or the server did not say which display it took.
  bool Start(const std::string& screen) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return false;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
              nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string num;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') num.push_back(ch);
    ::close(fds[0]);
    if (num.empty()) return false;
    display_ = ":" + num;
    return true;
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// A connection to `display` whose server has XTEST, or nullptr.
inline Display* OpenXTest(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  int ev, er, maj, min;
  if (x != nullptr && !XTestQueryExtension(x, &ev, &er, &maj, &min)) {
    XCloseDisplay(x);
    return nullptr;
  }
  return x;
}

// Starts `program` with `args`. In the child `prepare` sets the
// environment first; then standard output goes to the file `out` and
// standard error to `err` (either may be /dev/null), each kept as it is
// when empty. Returns the child's pid.
inline pid_t StartChild(const std::string& program, const std::vector<std::string>& args,
                        const std::function<void()>& prepare, const std::string& out, const std::string& err) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (prepare) prepare();
    if (!out.empty()) ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    if (!err.empty()) ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for a child: its exit code, or 128 + the signal that ended it.
inline int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs a child to its end with its output and errors collected in `out`
// and `err`.
inline Outcome RunChild(const std::string& program, const std::vector<std::string>& args,
                        const std::function<void()>& prepare, const std::string& out, const std::string& err) {
  Outcome r;
  r.code = WaitExit(StartChild(program, args, prepare, out, err));
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

// One element of a window's frame as its element dump (KIVO_UI_DUMP)
// writes it.
struct Element {
  std::string key, label, text, value, role;
  float x = 0, y = 0, w = 0, h = 0;
  bool checked = false;   // a switch or check box that is on
  std::string kind;       // box, text, scroll...
  int depth = 0;          // 0 for the window's root; a child is one deeper than its parent
  bool disabled = false;  // shown but refusing input
};

// The last frame in the dump file `path`, in tree order.
inline std::vector<Element> ReadDump(const std::string& path) {
  std::vector<Element> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    out.push_back({j.value("key", ""), j.value("label", ""), j.value("text", ""), j.value("value", ""),
                   j.value("role", ""), j.value("x", 0.f), j.value("y", 0.f), j.value("w", 0.f), j.value("h", 0.f),
                   j.value("checked", false), j.value("kind", ""), j.value("depth", 0), j.value("disabled", false)});
  }
  return out;
}

// The world of one process test: a temporary folder with the profile and
// a private socket directory, the X server once the test starts one, and
// the processes to end when the test is over, however it ends.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(run_.path().c_str(), 0700);
    std::filesystem::create_directories(profile_);
    if (SetUpDone()) MarkSetUpDone();
  }
  void TearDown() override {
    QuitRoles();
    if (x_ != nullptr) XCloseDisplay(x_);
    x_ = nullptr;
    for (pid_t pid : started_) {
      if (pid > 0 && Running(pid)) ::kill(pid, SIGKILL);
      if (pid > 0) ::waitpid(pid, nullptr, WNOHANG);
    }
    xvfb_.Stop();
  }

  // Whether the profile starts as one that went through first-run setup.
  virtual bool SetUpDone() const { return true; }
  // Asks what the test started to end through the program itself (or
  // notes their pids in started_), before the clean-up kills what is left.
  virtual void QuitRoles() {}

  // A profile that went through first-run setup: the service may start on
  // it (the setup itself is gui_process_test.cc's).
  void MarkSetUpDone() const {
    std::ofstream(profile_ + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  }

  // Starts the private X server with a `screen` (WIDTHxHEIGHTxDEPTH) and,
  // with `xtest`, opens x_ on it; false when the machine cannot.
  bool StartDisplay(const std::string& screen, bool xtest) {
    if (!xvfb_.Start(screen)) return false;
    display_ = xvfb_.display();
    if (!xtest) return true;
    x_ = OpenXTest(display_);
    return x_ != nullptr;
  }

  // Clicks the middle of an element through x_; the window has no frame
  // and sits at the screen's origin (Xvfb runs no window manager).
  void Click(const Element& e) {
    const int x = static_cast<int>(e.x + e.w / 2), y = static_cast<int>(e.y + e.h / 2);
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
  }
  // Types `text` (letters, digits and spaces) through x_.
  void Type(const std::string& text) {
    for (char c : text) {
      KeySym k = c == ' ' ? XK_space : static_cast<KeySym>(c);
      XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), True, CurrentTime);
      XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), False, CurrentTime);
    }
    XFlush(x_);
  }

  // The environment every kivo-desktop of a test runs in (called in the
  // child): this profile, the private socket directory and display, X11
  // only.
  void ProfileEnvironment() const {
    ::setenv("KIVO_HOME", profile_.c_str(), 1);
    ::unsetenv("KIVO_SOCK");
    ::unsetenv("KIVO_PROFILE");
    ::setenv("XDG_RUNTIME_DIR", run_.path().c_str(), 1);
    if (display_.empty()) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", display_.c_str(), 1);
    }
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("KIVO_DESKTOP_PROFILE_KIND");
  }

  fsutil::testing::TestDir dir_, run_;
  std::string profile_ = dir_ / "profile";
  std::string display_;
  Display* x_ = nullptr;
  PrivateXvfb xvfb_;
  // Processes that must not outlive the test.
  std::vector<pid_t> started_;
};

}  // namespace kivo::desktop::processtest
