// The chrome on a real X server: a private Xvfb with no window manager and
// no compositor, so the corners of a frameless window come from its X11
// bounding shape, read back from the server.
#include "app/desktop/internal/windowchrome/gtk_chrome.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>

#include <sys/wait.h>

#include "app/desktop/internal/uigtk/window.h"
#include "app/desktop/internal/windowchrome/caption.h"
#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

// Xlib's macros (None, Bool...) last: they would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace kivo::windowchrome {
namespace {

using namespace std::chrono_literals;

class OnXvfb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new displaytest::Xvfb("640x480x24");
    if (xvfb_->ok()) {
      setenv("GDK_BACKEND", "x11", 1);
      setenv("NO_AT_BRIDGE", "1", 1);
      gtk_ok_ = uigtk::Init(nullptr, nullptr);
    }
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_->ok()) GTEST_SKIP() << xvfb_->reason();
    if (!gtk_ok_) GTEST_SKIP() << "GTK could not open the Xvfb display";
  }
  // Runs GTK's loop until `done`.
  template <class Pred>
  static bool Pump(Pred done) {
    return base::testing::WaitUntil(
        [&] {
          while (g_main_context_iteration(nullptr, FALSE)) {
          }
          return done();
        },
        30s);
  }
  static Display* X() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
  static ::Window Xid(GtkWindow* w) { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w))); }
  // The window's bounding shape as the server holds it.
  static std::vector<XRectangle> Bounding(GtkWindow* w) {
    int count = 0, ordering = 0;
    XSync(X(), False);
    XRectangle* r = XShapeGetRectangles(X(), Xid(w), ShapeBounding, &count, &ordering);
    std::vector<XRectangle> out(r, r + count);
    if (r) XFree(r);
    return out;
  }
  static bool Has(GtkWindow* w, const char* cls) {
    return gtk_style_context_has_class(gtk_widget_get_style_context(GTK_WIDGET(w)), cls);
  }
  // A helper program (window manager, compositor) for one test, ended on
  // every way out.
  struct Child {
    pid_t pid = -1;
    explicit Child(const std::vector<std::string>& argv) : pid(displaytest::Spawn(argv)) {}
    ~Child() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  };
  static unsigned long RootCardinal(const char* atom) {
    Atom a = XInternAtom(X(), atom, False), type;
    int format;
    unsigned long n, after, v = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(X(), DefaultRootWindow(X()), a, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 32 && n == 1) {
      v = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return v;
  }
  // Whether the window manager manages `w`: its window is on the root's
  // client list.
  static bool Managed(GtkWindow* w) {
    Atom a = XInternAtom(X(), "_NET_CLIENT_LIST", False), type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(X(), DefaultRootWindow(X()), a, 0, 1024, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 32) {
      const auto* list = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < n && !found; ++i) found = list[i] == Xid(w);
    }
    if (data) XFree(data);
    return found;
  }
  // No client holds a pointer grab: a grab of our own succeeds (and is let
  // go at once).
  static bool PointerFree() {
    if (XGrabPointer(X(), DefaultRootWindow(X()), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                     CurrentTime) != GrabSuccess) {
      return false;
    }
    XUngrabPointer(X(), CurrentTime);
    XFlush(X());
    return true;
  }
  // A frameless 200 x 100 window whose view decorates its root.
  static std::unique_ptr<uigtk::Window> Decorated(GtkWindow** gw) {
    auto win = NewFramelessWindow("chrome", 200, 100, [gw](ui::Ui& ui) {
      ui::Style s;
      s.grow = 1;
      s.background = ui::Color::Rgba(240, 240, 240);
      ui.Open(ui::Kind::Box, s);
      DecorateFloatingRoot(*gw, nullptr, ui.Current(), false, true, ui::Color::Rgba(0, 0, 0, 40));
      ui.Close();
    });
    *gw = win->gtk_window();
    return win;
  }

  static inline displaytest::Xvfb* xvfb_ = nullptr;
  static inline bool gtk_ok_ = false;
};

// Which border a press pulls: edges 6 pixels wide, corners 12 along each
// edge, nothing inside or outside the window.
TEST(ResizeEdge, BordersAndCornersOfTheWindow) {
  struct Case {
    float x, y;
    int edge;
  } cases[] = {
      {100, 50, -1},
      {0, 50, GDK_WINDOW_EDGE_WEST},
      {5.9f, 50, GDK_WINDOW_EDGE_WEST},
      {6, 50, -1},
      {199, 50, GDK_WINDOW_EDGE_EAST},
      {100, 0, GDK_WINDOW_EDGE_NORTH},
      {100, 99, GDK_WINDOW_EDGE_SOUTH},
      {0, 0, GDK_WINDOW_EDGE_NORTH_WEST},
      {11, 2, GDK_WINDOW_EDGE_NORTH_WEST},
      {2, 11, GDK_WINDOW_EDGE_NORTH_WEST},
      {12, 2, GDK_WINDOW_EDGE_NORTH},
      {190, 1, GDK_WINDOW_EDGE_NORTH_EAST},
      {1, 95, GDK_WINDOW_EDGE_SOUTH_WEST},
      {199, 99, GDK_WINDOW_EDGE_SOUTH_EAST},
      {-1, 50, -1},
      {200, 50, -1},
      {100, 100, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ResizeEdgeAt(c.x, c.y, 200, 100), c.edge) << c.x << "," << c.y;
  EXPECT_EQ(ResizeEdgeAt(0, 0, 0, 0), -1);
}

// First in the suite: GDK looks at the window manager's supported hints at
// most every 15 s, so a check made by an earlier test without a manager
// would hide this one's.
TEST_F(OnXvfb, MaximizedUnderAWindowManagerLosesItsCorners) {
  if (!displaytest::HaveProgram("openbox")) GTEST_SKIP() << "openbox is not installed";
  Child wm({"openbox", "--sm-disable"});
  ASSERT_TRUE(Pump([] { return RootCardinal("_NET_SUPPORTING_WM_CHECK") != 0; })) << "openbox did not start";
  GtkWindow* gw = nullptr;
  auto win = Decorated(&gw);
  win->Show();
  ASSERT_TRUE(Pump([&] { return win->frames() > 0 && gtk_widget_get_mapped(GTK_WIDGET(gw)); }));
  ASSERT_TRUE(Pump([&] { return Bounding(gw).size() > 1; })) << "the free window is not shaped";
  // Only a managed window takes a maximize message: openbox ignores one for
  // a window it has not taken on yet. GDK's own state says "shown" as soon
  // as it asked for the map, so the test waits for the manager's client list.
  ASSERT_TRUE(Pump(
      [&] { return (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(gw))) & GDK_WINDOW_STATE_WITHDRAWN) == 0; }));
  ASSERT_TRUE(Pump([&] { return Managed(gw); })) << "openbox does not manage the window";

  EXPECT_FALSE(GtkWindowActions(gw).IsMaximized());
  GtkWindowActions(gw).ToggleMaximize();
  ASSERT_TRUE(Pump([&] { return LinuxWindowEdges(gw).Maximized; })) << "openbox did not maximize the window";
  // The state change brings a frame, which decorates the root afresh.
  ASSERT_TRUE(Pump([&] { return Has(gw, "kivo-flat"); }));
  ASSERT_TRUE(Pump([&] {
    std::vector<XRectangle> r = Bounding(gw);
    return r.size() == 1 && r[0].x == 0 && r[0].y == 0 && r[0].width > 200;
  })) << "the maximized window keeps a shape";

  EXPECT_TRUE(GtkWindowActions(gw).IsMaximized());
  GtkWindowActions(gw).ToggleMaximize();  // restores
  ASSERT_TRUE(Pump([&] { return !LinuxWindowEdges(gw).Maximized && !Has(gw, "kivo-flat"); }));
  EXPECT_TRUE(Pump([&] {
    std::vector<XRectangle> r = Bounding(gw);
    return r.size() > 1 && r[0].x == 9;
  })) << "the corners did not come back";
  win.reset();
}

TEST_F(OnXvfb, CaptionStripMovesTheWindowAndItsButtonsStillClick) {
  if (!displaytest::HaveProgram("openbox")) GTEST_SKIP() << "openbox is not installed";
  int ev, er, maj, min;
  if (!XTestQueryExtension(X(), &ev, &er, &maj, &min)) GTEST_SKIP() << "the X server has no XTEST";
  Child wm({"openbox", "--sm-disable"});
  ASSERT_TRUE(Pump([] { return RootCardinal("_NET_SUPPORTING_WM_CHECK") != 0; })) << "openbox did not start";
  int closed = 0;
  Actions actions;
  actions.Close = [&] { ++closed; };
  auto win = NewFramelessWindow("caption", 300, 150,
                                [&](ui::Ui& ui) { ViewWithLayout(ui, actions, "en", {}, [] {}, {}, {"close"}); });
  EnableCaptionDrag(*win);
  GtkWindow* gw = win->gtk_window();
  GdkWindow* gdkw = nullptr;
  win->Show();
  ASSERT_TRUE(Pump([&] {
    gdkw = gtk_widget_get_window(GTK_WIDGET(gw));
    return win->frames() > 0 && gdkw && (gdk_window_get_state(gdkw) & GDK_WINDOW_STATE_WITHDRAWN) == 0;
  }));
  // A move asked of a window openbox has not taken up yet is dropped, and
  // where it first shows is not where openbox then puts it.
  ASSERT_TRUE(Pump([&] { return Managed(gw); })) << "openbox does not manage the window";
  auto origin = [&] {
    int x = 0, y = 0;
    gdk_window_get_origin(gdkw, &x, &y);
    return std::pair{x, y};
  };
  auto [x0, y0] = origin();
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(X(), -1, x, y, CurrentTime);
    XFlush(X());
    Pump([] { return true; });
  };
  move(x0 + 100, y0 + 20);
  XTestFakeButtonEvent(X(), 1, True, CurrentTime);
  XFlush(X());
  // The press reaches GTK, which hands the move to openbox by a message;
  // motions sent before openbox has grabbed the pointer go to the window
  // and move nothing. So the pointer keeps moving (two points, so each
  // step is a motion) until the window follows it, and only then is let go.
  bool jitter = false;
  ASSERT_TRUE(Pump([&] {
    jitter = !jitter;
    XTestFakeMotionEvent(X(), -1, x0 + 160 + (jitter ? 1 : 0), y0 + 80, CurrentTime);
    XFlush(X());
    return origin().first >= x0 + 40 && origin().second >= y0 + 40;
  })) << "the window stayed at " << origin().first << "," << origin().second << " from " << x0 << "," << y0;
  XTestFakeButtonEvent(X(), 1, False, CurrentTime);
  XFlush(X());
  // openbox holds its pointer grab until it has seen the release: a click
  // sent before it lets go lands on openbox, not on the button.
  ASSERT_TRUE(Pump([&] { return PointerFree(); })) << "openbox kept the pointer after the drag";
  EXPECT_EQ(closed, 0);

  // The close button sits at the right end of the strip and takes its click.
  const ui::Element* close = win->ui().Find("close");
  ASSERT_NE(close, nullptr);
  auto [x1, y1] = origin();
  move(x1 + static_cast<int>(close->rect.x + close->rect.w / 2), y1 + static_cast<int>(close->rect.y + 16));
  XTestFakeButtonEvent(X(), 1, True, CurrentTime);
  XTestFakeButtonEvent(X(), 1, False, CurrentTime);
  XFlush(X());
  EXPECT_TRUE(Pump([&] { return closed == 1; }));
  EXPECT_EQ(origin(), (std::pair{x1, y1}));
  win.reset();
}

TEST_F(OnXvfb, SessionWithoutCompositingCutsCornersWithAShape) {
  EXPECT_EQ(DetectLinuxDisplayRuntime(), "x11");
  EXPECT_EQ(DetectDisplay("linux"), "x11");
  EXPECT_FALSE(LinuxX11Composited());
  EXPECT_FALSE(LinuxCompositorPrefersSSD());
  EXPECT_FALSE(LinuxTransparentSurface(false));
  ASSERT_TRUE(LinuxXShapeSupported()) << "Xvfb has the SHAPE extension";
  SessionCaps floating = LinuxWindowSurfaceCaps(true);
  EXPECT_TRUE(floating.RoundedCorners);
  EXPECT_FALSE(floating.TransparentSurface);
  EXPECT_TRUE(floating.DrawFrame);
  EXPECT_EQ(floating.CornerRadius, 12);
  EXPECT_EQ(WindowCornerRadius(nullptr, false), 12);
  EXPECT_EQ(DetectCurrentSessionCaps(true).DecorationMode, "system-native");
}

TEST_F(OnXvfb, FramelessWindowGetsItsRoundedShapeOnce) {
  GtkWindow* gw = nullptr;
  std::unique_ptr<uigtk::Window> win = NewFramelessWindow("chrome", 200, 100, [&](ui::Ui& ui) {
    ui::Style s;
    s.grow = 1;
    s.background = ui::Color::Rgba(240, 240, 240);
    ui.Open(ui::Kind::Box, s);
    if (gw) DecorateLinuxWindowRoot(gw, nullptr, ui.Current(), false, true, 1);
    ui.Close();
  });
  gw = win->gtk_window();
  ASSERT_NE(gw, nullptr);
  EXPECT_FALSE(gtk_window_get_decorated(gw));
  EXPECT_FALSE(Has(gw, "kivo-csd"));  // no compositor: the window stays opaque
  win->Show();
  ASSERT_TRUE(Pump([&] { return win->frames() > 0 && gtk_widget_get_mapped(GTK_WIDGET(gw)); }));

  // The server merges equal rows into bands, so compare what is covered.
  std::vector<XRectangle> rows = Bounding(gw);
  std::vector<ShapeRect> want = ShapeRectangles(200, 100, {12, 12, 12, 12});
  int differing = 0;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      bool got = false, expected = false;
      for (const XRectangle& r : rows) got |= x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
      for (const ShapeRect& r : want) expected |= x >= r.X && x < r.X + r.Width && y >= r.Y && y < r.Y + r.Height;
      differing += got != expected;
    }
  }
  EXPECT_EQ(differing, 0);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].x, 9);
  EXPECT_EQ(rows[0].y, 0);
  EXPECT_EQ(rows[0].width, 182);
  EXPECT_FALSE(Has(gw, "kivo-flat"));
  EXPECT_FALSE(Has(gw, "kivo-flat-tl"));

  // Decorating the root of an unchanged frame, as every frame does, asks
  // the X server nothing at all.
  ui::Element root;
  DecorateLinuxWindowRoot(gw, nullptr, root, false, true, 1);
  XSync(X(), False);
  const unsigned long before = XNextRequest(X());
  for (int i = 0; i < 5; ++i) DecorateLinuxWindowRoot(gw, nullptr, root, false, true, 1);
  EXPECT_EQ(XNextRequest(X()), before) << "X requests for an unchanged frame";

  // An unchanged frame makes no X call: a shape removed behind the
  // chrome's back stays removed.
  XShapeCombineMask(X(), Xid(gw), ShapeBounding, 0, 0, None, ShapeSet);
  SyncLinuxWindowShape(gw, false, {12, 12, 12, 12});
  EXPECT_EQ(Bounding(gw).size(), 1u);

  // Square corners remove the shape; new radii shape it again.
  SyncLinuxWindowShape(gw, false, {12, 12, 12, 12});
  SyncLinuxWindowShape(gw, false, {});
  std::vector<XRectangle> whole = Bounding(gw);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].width, 200);
  EXPECT_EQ(whole[0].height, 100);
  SyncLinuxWindowShape(gw, false, {12, 0, 0, 12});  // tiled on the right
  rows = Bounding(gw);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].x, 9);
  EXPECT_EQ(rows[0].width, 191);
  // The system frame leaves the window alone.
  SyncLinuxWindowShape(gw, true, {});
  EXPECT_EQ(Bounding(gw)[0].width, 191);
}

TEST_F(OnXvfb, CornerClassesFollowTheRadii) {
  std::unique_ptr<uigtk::Window> win = NewFramelessWindow("classes", 120, 80, [](ui::Ui&) {});
  GtkWindow* gw = win->gtk_window();
  SyncLinuxWindowRadii(gw, false, true, {12, 0, 0, 0});
  EXPECT_TRUE(Has(gw, "kivo-tiled"));
  EXPECT_TRUE(Has(gw, "kivo-flat-tr"));
  EXPECT_TRUE(Has(gw, "kivo-flat-br"));
  EXPECT_TRUE(Has(gw, "kivo-flat-bl"));
  EXPECT_FALSE(Has(gw, "kivo-flat"));
  EXPECT_FALSE(Has(gw, "kivo-flat-tl"));
  SyncLinuxWindowRadii(gw, false, false, {});
  EXPECT_TRUE(Has(gw, "kivo-flat"));
  EXPECT_FALSE(Has(gw, "kivo-tiled"));
  SyncLinuxWindowRadii(gw, true, false, {12, 12, 12, 12});  // system frame: untouched
  EXPECT_TRUE(Has(gw, "kivo-flat"));
  EXPECT_FALSE(LinuxWindowEdges(gw).Maximized);
  EXPECT_FALSE(LinuxWindowHasRGBA(gw));
}

TEST_F(OnXvfb, CompositedScreenGivesATransparentWindowAndNoShape) {
  if (!displaytest::HaveProgram("xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed";
  Child compositor({"xcompmgr"});
  ASSERT_TRUE(Pump([] { return LinuxX11Composited(); })) << "GDK did not see the compositor";
  EXPECT_TRUE(LinuxTransparentSurface(false));
  EXPECT_TRUE(LinuxWindowSurfaceCaps(true).TransparentSurface);
  GtkWindow* gw = nullptr;
  auto win = Decorated(&gw);
  EXPECT_TRUE(LinuxWindowHasRGBA(gw));
  EXPECT_TRUE(Has(gw, "kivo-csd"));
  win->Show();
  ASSERT_TRUE(Pump([&] { return win->frames() > 0 && gtk_widget_get_mapped(GTK_WIDGET(gw)); }));
  // Transparency shows the corners: no bounding shape.
  std::vector<XRectangle> r = Bounding(gw);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].width, 200);
  win.reset();
}

}  // namespace
}  // namespace kivo::windowchrome
