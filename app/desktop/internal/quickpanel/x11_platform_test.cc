// The X11 paste platform and the host's overlay windows on a real X server:
// a private Xvfb with openbox, target windows in child processes that
// report the key and button events they receive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/internal/quickpanel/modifier_watch.h"
#include "app/desktop/internal/quickpanel/platform.h"
#include "app/desktop/internal/quickpanel/x11_platform.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/internal/uigtk/overlay.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

// Last: Xlib's macros (None, True, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status

namespace kivo::quickpanel {
namespace {

using namespace std::chrono_literals;

// A window of a child process: it sets _NET_WM_PID and writes one line per
// event ("press v 4", "release v 4", "button 120 130") to a pipe.
class TargetProcess {
 public:
  // The child is this test program run again: a static initializer sees
  // the geometry in its environment and runs the window before main. (A
  // bare fork of a threaded test program may hang in the child.)
  TargetProcess(int x, int y, int w, int h) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kGeometryVar) + "=" + std::to_string(x) + "," + std::to_string(y) + "," +
                  std::to_string(w) + "," + std::to_string(h));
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

void TargetProcess::Run(int fd, int x, int y, int w, int h) {
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                     0, 0, 0xFFFFFF);
    long pid = ::getpid();
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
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
  static void SetUpTestSuite() {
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
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // Core pointer events, so the test's filter sees the server's presses
    // (XInput 2 events would need their own decoding).
    setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
    gtk_ok_ = uigtk::Init(nullptr, nullptr);
    ready_ = true;
  }
  static void TearDownTestSuite() {
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
    }
    if (x_) XCloseDisplay(x_);
    delete xvfb_;
  }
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
  static Window Parent(Window w) {
    Window root, parent = 0, *kids = nullptr;
    unsigned int n;
    XQueryTree(x_, w, &root, &parent, &kids, &n);
    if (kids) XFree(kids);
    return parent;
  }
  // "x,y wxh" of each input-shape rectangle, joined by ";".
  static std::string InputShape(Window w) {
    int count = 0, ordering = 0;
    XRectangle* r = XShapeGetRectangles(x_, w, ShapeInput, &count, &ordering);
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i) out += ";";
      out += std::to_string(r[i].x) + "," + std::to_string(r[i].y) + " " + std::to_string(r[i].width) + "x" +
             std::to_string(r[i].height);
    }
    if (r) XFree(r);
    return out;
  }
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

TEST_F(OnOpenbox, PastesIntoTheWindowThatHadTheFocusOnceItHasItAgain) {
  TargetProcess target(0, 0, 300, 200);
  ASSERT_NE(target.window(), 0u);
  ASSERT_TRUE(WaitActive(target.window())) << "openbox focused the new window";
  auto p = NewX11Platform(xvfb_->display());
  ASSERT_TRUE(p) << "openbox and XTEST are there";
  auto t = p->Capture();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->ID, target.window());
  EXPECT_EQ(t->PID, target.pid());
  EXPECT_EQ(t->Born, ProcessStartTime(target.pid()));
  EXPECT_TRUE(p->Check(*t));
  EXPECT_FALSE(p->OwnsForeground());

  // The panel takes the focus: not ready yet, and no error.
  Window panel = PanelWindow();
  ASSERT_TRUE(WaitActive(panel));
  EXPECT_TRUE(p->OwnsForeground());
  auto cap = p->Capture();
  ASSERT_FALSE(cap);
  EXPECT_TRUE(cap.error().Is(kErrTarget)) << "the panel itself is never a target";
  auto r = p->Ready(*t);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  ASSERT_TRUE(p->Activate(*t));
  ASSERT_TRUE(WaitActive(target.window()));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return FocusWithin(target.window()); }, 10s));

  // A held key: not ready until it is let go.
  Key("Shift_L", true);
  r = p->Ready(*t);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  Key("Shift_L", false);
  target.LinesUntil("release Shift_L 0");
  r = p->Ready(*t);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  ASSERT_TRUE(p->Paste(*t));
  EXPECT_EQ(target.LinesUntil("release Control_L 4"),
            (std::vector<std::string>{"press Control_L 0", "press v 4", "release v 4", "release Control_L 4"}));

  // A third window in front: the focus changed.
  TargetProcess third(320, 0, 200, 100);
  ASSERT_TRUE(WaitActive(third.window()));
  r = p->Ready(*t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrFocus));
  EXPECT_FALSE(p->Paste(*t));

  // A target whose process ended (or whose id was reused) is gone.
  Target reused = *t;
  reused.Born += 1;
  EXPECT_TRUE(p->Check(reused).error().Is(kErrTarget));
  target.Kill();
  auto gone = p->Check(*t);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kErrTarget));
  EXPECT_TRUE(p->Activate(*t).error().Is(kErrTarget));
  XDestroyWindow(x_, panel);
  XSync(x_, False);
  As<Closer>(p.get())->Close();
}

TEST_F(OnOpenbox, ModifierSamplerSeesTheModifierApartFromOtherKeys) {
  auto p = NewX11Platform(xvfb_->display());
  ASSERT_TRUE(p);
  auto* reader = As<ModifierReader>(p.get());
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->ModifierSnapshot("hyper"));
  auto sample = reader->ModifierSnapshot("control");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample(), std::make_pair(false, false));
  Key("Control_R", true);
  EXPECT_EQ(sample(), std::make_pair(true, false));
  Key("a", true);
  EXPECT_EQ(sample(), std::make_pair(true, true));
  Key("a", false);
  Key("Control_R", false);
  EXPECT_EQ(sample(), std::make_pair(false, false));
  auto [anchor, ok] = As<PositionResolver>(p.get())->CapturePlacement("cursor", {});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(anchor.HasCursor && anchor.Logical);
  EXPECT_FALSE(As<PositionResolver>(p.get())->CapturePlacement("center", {}).second);
}

TEST_F(OnOpenbox, SessionsWithoutAPasteRoadGetTheUnsupportedPlatform) {
  std::string num = xvfb_->display().substr(1);
  EXPECT_FALSE(NewX11Platform("localhost:" + num)) << "a host before the colon is not local";
  EXPECT_FALSE(NewX11Platform(""));
  EXPECT_TRUE(NewX11Platform("unix:" + num));
  // NewNative follows the environment.
  std::string display = xvfb_->display();
  setenv("DISPLAY", ("localhost:" + num).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  auto p = NewNative();
  setenv("DISPLAY", display.c_str(), 1);
  auto c = p->Capture();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kErrUnsupported));
  EXPECT_TRUE(p->Paste({}).error().Is(kErrUnsupported));
  EXPECT_FALSE(p->OwnsForeground());
  EXPECT_FALSE(WatchModifier(runtime::Context::Background(), p.get(), "control", [] {}).second);
  setenv("XDG_SESSION_TYPE", "Wayland", 1);
  p = NewNative();
  unsetenv("XDG_SESSION_TYPE");
  EXPECT_TRUE(p->Capture().error().Is(kErrUnsupported)) << "no Wayland platform is set";
}

// A server without a window manager has no _NET_ACTIVE_WINDOW; one whose
// first layout is Cyrillic still has "v" on a second group; one without
// Control_L has nothing to paste with.
TEST_F(OnOpenbox, KeyboardsAndServersThePlatformNeeds) {
  displaytest::Xvfb bare("320x240x24");
  std::string display = xvfb_->display();
  setenv("DISPLAY", display.c_str(), 1);  // the bare server took DISPLAY
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(NewX11Platform(bare.display())) << "no window manager";
  ::Display* b = XOpenDisplay(bare.display().c_str());
  ASSERT_TRUE(b);
  XInternAtom(b, "_NET_ACTIVE_WINDOW", False);
  XInternAtom(b, "_NET_WM_PID", False);
  XSync(b, False);
  ASSERT_TRUE(NewX11Platform(bare.display()));
  if (!displaytest::HaveProgram("xmodmap")) GTEST_SKIP() << "xmodmap is not installed";
  int v = XKeysymToKeycode(b, XK_v);
  ASSERT_TRUE(displaytest::RunTool(
      {"xmodmap", "-display", bare.display(), "-e", "keycode " + std::to_string(v) + " = Cyrillic_em Cyrillic_EM v V"}));
  XSync(b, False);
  EXPECT_TRUE(NewX11Platform(bare.display())) << "v on the second group";
  ASSERT_TRUE(displaytest::RunTool({"xmodmap", "-display", bare.display(), "-e", "keysym Control_L = Control_R"}));
  EXPECT_FALSE(NewX11Platform(bare.display())) << "only Control_R";
  XCloseDisplay(b);
}

TEST_F(OnOpenbox, OverlayNeverTakesTheFocusAndLetsClicksBesideItsShapeThrough) {
  if (!gtk_ok_) GTEST_SKIP() << "GTK could not open the display";
  TargetProcess below(0, 0, 400, 300);
  ASSERT_TRUE(WaitActive(below.window()));
  uigtk::Window overlay("overlay", 100, 100, [](ui::Ui& ui) {
    ui.Open(ui::Kind::Box, ui::Style{});
    ui.Close();
  });
  GtkWindow* gw = overlay.gtk_window();
  uigtk::MakeOverlay(gw);
  // The input shape is set before the window manager takes the window.
  gtk_window_move(gw, 100, 100);
  overlay.Realize();
  uigtk::SetInputRegion(gw, {{0, 0, 50, 50}});
  overlay.Show();
  Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(gw)));
  // The X server's own button presses on the overlay, before GTK.
  int presses = 0;
  gdk_window_add_filter(
      gtk_widget_get_window(GTK_WIDGET(gw)),
      [](GdkXEvent* xe, GdkEvent*, gpointer p) -> GdkFilterReturn {
        if (static_cast<XEvent*>(xe)->type == ButtonPress) ++*static_cast<int*>(p);
        return GDK_FILTER_CONTINUE;
      },
      &presses);
  Atom extents = XInternAtom(x_, "_NET_FRAME_EXTENTS", False);
  ASSERT_TRUE(Pump([&] {
    XWindowAttributes a;
    Window root, parent, *kids = nullptr;
    unsigned int n;
    bool framed = XQueryTree(x_, xid, &root, &parent, &kids, &n) && parent != root;
    if (kids) XFree(kids);
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(x_, xid, extents, 0, 4, False, AnyPropertyType, &type, &format, &items, &after, &data);
    if (data) XFree(data);
    return framed && items == 4 && overlay.frames() > 0 && XGetWindowAttributes(x_, xid, &a) &&
           a.map_state == IsViewable;
  })) << "openbox framed and mapped the overlay";
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(gw)), &ox, &oy);
  // The input shape, read back from the window and from openbox's frame.
  EXPECT_EQ(InputShape(xid), "0,0 50x50");
  EXPECT_EQ(InputShape(Parent(xid)), "0,0 50x50") << "the frame took the shape";
  EXPECT_EQ(Active(), below.window()) << "showing took the focus";

  // A click inside the shape reaches the overlay, and the focus stays.
  Click(ox + 20, oy + 20);
  ASSERT_TRUE(Pump([&] { return presses == 1; })) << "the overlay saw the click";
  EXPECT_EQ(Active(), below.window()) << "a click took the focus";
  EXPECT_TRUE(FocusWithin(below.window()));
  // A click beside the shape, still inside the window, lands below it.
  Click(ox + 80, oy + 80);
  auto line = below.NextLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "button " + std::to_string(ox + 80) + " " + std::to_string(oy + 80));
  // Changing the region later takes effect at once; empty lets all through.
  uigtk::SetInputRegion(gw, {});
  EXPECT_EQ(InputShape(xid), "");
  Click(ox + 20, oy + 20);
  line = below.NextLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "button " + std::to_string(ox + 20) + " " + std::to_string(oy + 20));
  Pump([] { return true; });
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(Active(), below.window());
}

// With a compositor the overlay gets an ARGB visual and keeps its shape.
TEST_F(OnOpenbox, UnderACompositorTheOverlayIsTranslucentAndKeepsItsShape) {
  if (!gtk_ok_) GTEST_SKIP() << "GTK could not open the display";
  if (!displaytest::HaveProgram("xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed";
  pid_t comp = displaytest::Spawn({"xcompmgr"});
  GdkScreen* screen = gdk_screen_get_default();
  bool composited = Pump([&] { return gdk_screen_is_composited(screen) != FALSE; });
  if (!composited) {
    ::kill(comp, SIGTERM);
    ::waitpid(comp, nullptr, 0);
    GTEST_SKIP() << "xcompmgr did not take the screen";
  }
  {
    uigtk::Window overlay("overlay", 80, 60, [](ui::Ui& ui) {
      ui.Open(ui::Kind::Box, ui::Style{});
      ui.Close();
    });
    GtkWindow* gw = overlay.gtk_window();
    EXPECT_TRUE(uigtk::MakeOverlay(gw)) << "an ARGB visual";
    uigtk::SetInputRegion(gw, {{10, 10, 20, 20}, {40, 10, 20, 20}});
    overlay.Show();
    Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(gw)));
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(x_, xid, &a));
    EXPECT_EQ(a.depth, 32);
    // The region was given before the window existed: it arrives at the map.
    const std::string want = "10,10 20x20;40,10 20x20";
    EXPECT_TRUE(Pump([&] {
      return Parent(xid) != DefaultRootWindow(x_) && InputShape(xid) == want && InputShape(Parent(xid)) == want;
    })) << InputShape(xid) << " / " << InputShape(Parent(xid));
  }
  ::kill(comp, SIGTERM);
  ::waitpid(comp, nullptr, 0);
}

}  // namespace
}  // namespace kivo::quickpanel
