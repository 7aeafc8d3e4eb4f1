// A real X server with openbox for the overlay tests: a window of a child
// process to stand below or receive keys (TargetProcess), and a fixture
// that starts Xvfb and openbox once for its suite (OnOpenbox). Include it
// in one test file per program, after the product's headers: it brings
// Xlib, whose macros break headers included after it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/internal/uigtk/window.h"
#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include "internal/displaytest/xwindow_testutil_test.h"
#undef Status

namespace kivo::overlaytest {

using namespace std::chrono_literals;

// A window of a child process: it sets _NET_WM_PID and writes one line per
// event ("press v 4", "release v 4", "button 120 130") to a pipe.
class TargetProcess {
 public:
  // The child is this test program run again: a static initializer sees
  // the geometry in its environment and runs the window before main. (A
  // bare fork of a threaded test program may hang in the child.)
  // `names_pid` false: the window sets no _NET_WM_PID, as xev and the
  // programs of an SSH-forwarded session do.
  TargetProcess(int x, int y, int w, int h, bool names_pid = true) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kGeometryVar) + "=" + std::to_string(x) + "," + std::to_string(y) + "," +
                  std::to_string(w) + "," + std::to_string(h));
    if (!names_pid) env.push_back(std::string(kNoPidVar) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    if (posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    auto first = NextLine(10s);
    if (first && first->starts_with("window ")) window_ = std::stoul(first->substr(7));
  }
  static constexpr const char* kGeometryVar = "KIVO_TEST_TARGET_WINDOW";
  static constexpr const char* kNoPidVar = "KIVO_TEST_TARGET_NO_PID";
  static void Run(int fd, int x, int y, int w, int h);
  ~TargetProcess() { Kill(); }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  pid_t pid() const { return pid_; }
  unsigned long window() const { return window_; }
  std::optional<std::string> NextLine(std::chrono::seconds timeout) {
    std::optional<std::string> line;
    base::testing::WaitUntil(
        [&] {
          auto nl = buf_.find('\n');
          if (nl == std::string::npos) {
            char b[256];
            ssize_t n = ::read(fd_, b, sizeof b);
            if (n > 0) buf_.append(b, static_cast<size_t>(n));
            nl = buf_.find('\n');
          }
          if (nl == std::string::npos) return false;
          line = buf_.substr(0, nl);
          buf_.erase(0, nl + 1);
          return true;
        },
        timeout);
    return line;
  }
  // Lines until one equals `want` (which is included), or none.
  std::vector<std::string> LinesUntil(const std::string& want) {
    std::vector<std::string> out;
    while (auto l = NextLine(10s)) {
      out.push_back(*l);
      if (*l == want) break;
    }
    return out;
  }

 private:
  static void Say(int fd, const std::string& s) { (void)!::write(fd, s.data(), s.size()); }
  pid_t pid_ = -1;
  int fd_ = -1;
  unsigned long window_ = 0;
  std::string buf_;
};

inline void TargetProcess::Run(int fd, int x, int y, int w, int h) {
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                     0, 0, 0xFFFFFF);
    long pid = ::getpid();
    if (!std::getenv(kNoPidVar)) {
      XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    }
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = x;
    size.y = y;
    size.width = w;
    size.height = h;
    XSetWMNormalHints(d, win, &size);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(d, win, &hints);
    XStoreName(d, win, "target");
    XSelectInput(d, win, KeyPressMask | KeyReleaseMask | ButtonPressMask);
    XMapWindow(d, win);
    XSync(d, False);
    Say(fd, "window " + std::to_string(win) + "\n");
    for (;;) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == KeyPress || e.type == KeyRelease) {
        KeySym sym = XLookupKeysym(&e.xkey, 0);
        const char* name = XKeysymToString(sym);
        Say(fd, std::string(e.type == KeyPress ? "press " : "release ") + (name ? name : "?") + " " +
                    std::to_string(e.xkey.state & ControlMask ? 4 : 0) + "\n");
      } else if (e.type == ButtonPress) {
        Say(fd, "button " + std::to_string(e.xbutton.x_root) + " " + std::to_string(e.xbutton.y_root) + "\n");
      }
    }
}

// In the child: be the target window instead of running the tests.
[[maybe_unused]] const bool kIsTarget = [] {
  const char* g = std::getenv(TargetProcess::kGeometryVar);
  if (!g) return false;
  int x = 0, y = 0, w = 0, h = 0;
  if (std::sscanf(g, "%d,%d,%d,%d", &x, &y, &w, &h) == 4) TargetProcess::Run(1, x, y, w, h);
  ::_exit(0);
}();

class OnOpenbox : public ::testing::Test {
 protected:
  // The server, openbox and GTK start once for the program and stop at its
  // exit: GTK stays on the display it first opened, so a suite run again
  // (--gtest_repeat) on a new server would lose GTK's connection and end
  // the program with the servers left running.
  static void SetUpTestSuite() {
    if (xvfb_) return;
    static Stopper stopper;
    xvfb_ = new displaytest::Xvfb("640x480x24");
    if (!xvfb_->ok()) return;
    if (!displaytest::HaveProgram("openbox")) {
      reason_ = "openbox is not installed";
      return;
    }
    x_ = XOpenDisplay(xvfb_->display().c_str());
    if (!x_) return;
    wm_ = displaytest::Spawn({"openbox", "--sm-disable"});
    Atom check = XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False);
    bool up = base::testing::WaitUntil([&] { return Cardinal(DefaultRootWindow(x_), check) != 0; }, 20s);
    if (!up) {
      reason_ = "openbox did not start";
      return;
    }
    if (!WaitManaging()) {
      reason_ = "openbox did not manage a window";
      return;
    }
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // Core pointer events, so the test's filter sees the server's presses
    // (XInput 2 events would need their own decoding).
    setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
    gtk_ok_ = uigtk::Init(nullptr, nullptr);
    ready_ = true;
  }
  // The check window is there as soon as openbox holds the screen, before
  // it has read its configuration and entered its event loop; a window
  // mapped in between may stay unmanaged for good, neither framed nor
  // focused (the first test's target window, on a loaded machine). A probe
  // window that openbox frames and focuses shows that it manages windows
  // now; a probe it missed is replaced by a new one.
  static bool WaitManaging() {
    const Window root = DefaultRootWindow(x_);
    for (int attempt = 0; attempt < 8; ++attempt) {
      Window probe = XCreateSimpleWindow(x_, root, 0, 0, 16, 16, 0, 0, 0);
      XWMHints hints{};
      hints.flags = InputHint;
      hints.input = True;
      XSetWMHints(x_, probe, &hints);
      XMapWindow(x_, probe);
      XSync(x_, False);
      // Longer each time: on a loaded machine a running openbox is slow too.
      const bool managed = base::testing::WaitUntil([&] { return Parent(probe) != root && Active() == probe; },
                                                    std::chrono::seconds(1 + attempt));
      XDestroyWindow(x_, probe);
      XSync(x_, False);
      // Gone from openbox's client list: the tests start without it.
      if (managed) return base::testing::WaitUntil([&] { return !Listed(probe); }, 10s);
    }
    return false;
  }
  // Whether openbox lists `w` among the windows it manages.
  static bool Listed(Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_CLIENT_LIST", False), 0, 1024, False,
                           XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data && format == 32) {
      const auto* ids = reinterpret_cast<const unsigned long*>(data);
      found = std::find(ids, ids + n, w) != ids + n;
    }
    if (data) XFree(data);
    return found;
  }
  struct Stopper {
    ~Stopper() {
      if (wm_ > 0) {
        ::kill(wm_, SIGTERM);
        ::waitpid(wm_, nullptr, 0);
      }
      if (x_) XCloseDisplay(x_);
      delete xvfb_;
    }
  };
  void SetUp() override {
    if (!xvfb_->ok()) GTEST_SKIP() << xvfb_->reason();
    if (!ready_) GTEST_SKIP() << reason_;
    int ev, er, maj, min;
    if (!XTestQueryExtension(x_, &ev, &er, &maj, &min)) GTEST_SKIP() << "the X server has no XTEST";
  }

  static unsigned long Cardinal(Window w, Atom a) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    unsigned long v = 0;
    if (XGetWindowProperty(x_, w, a, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data && format == 32 && n == 1) {
      v = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return v;
  }
  static unsigned long Active() {
    return Cardinal(DefaultRootWindow(x_), XInternAtom(x_, "_NET_ACTIVE_WINDOW", False));
  }
  static bool WaitActive(unsigned long w) {
    return base::testing::WaitUntil([&] { return Active() == w; }, 10s);
  }
  // The window with the input focus, or its top-level ancestor below the
  // root.
  static bool FocusWithin(unsigned long top) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x_, &focus, &revert);
    for (int i = 0; i < 64 && focus > 1; ++i) {
      if (focus == top) return true;
      Window root, parent, *kids = nullptr;
      unsigned int n;
      if (!XQueryTree(x_, focus, &root, &parent, &kids, &n)) return false;
      if (kids) XFree(kids);
      if (parent == focus || parent == root) return false;
      focus = parent;
    }
    return false;
  }
  // A window of this process (the panel's stand-in), focused by openbox.
  static Window PanelWindow() {
    Window w = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 400, 300, 100, 80, 0, 0, 0);
    long pid = ::getpid();
    XChangeProperty(x_, w, XInternAtom(x_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(x_, w);
    XSync(x_, False);
    return w;
  }
  static void Key(const char* name, bool down) {
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XStringToKeysym(name)), down, CurrentTime);
    XSync(x_, False);
  }
  static void Click(int x, int y) {
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XSync(x_, False);
  }
  static Window Parent(Window w) { return displaytest::ParentWindow(x_, w); }
  // "x,y wxh" of each input-shape rectangle, joined by ";".
  static std::string InputShape(Window w) { return Shape(w, ShapeInput); }
  // The same of the bounding shape (ShapeBounding) or another kind.
  static std::string Shape(Window w, int kind) { return displaytest::ShapeRects(x_, w, kind); }
  static unsigned long ScreenPixel(int x, int y) { return displaytest::ScreenPixel(x_, x, y); }
  template <class Pred>
  static bool Pump(Pred done) {
    return base::testing::WaitUntil(
        [&] {
          while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
          return done();
        },
        10s);
  }

  static inline displaytest::Xvfb* xvfb_ = nullptr;
  static inline ::Display* x_ = nullptr;
  static inline pid_t wm_ = -1;
  static inline bool ready_ = false, gtk_ok_ = false;
  static inline std::string reason_ = "the X connection failed";
};

}  // namespace kivo::overlaytest
