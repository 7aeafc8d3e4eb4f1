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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/quickpanel/modifier_watch.h"
#include "app/desktop/internal/quickpanel/platform.h"
#include "app/desktop/internal/quickpanel/x11_platform.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/internal/uigtk/overlay.h"
#include "app/desktop/internal/uigtk/window.h"
#include "app/desktop/internal/uigtk/openbox_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/keymap_testutil_test.h"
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

using overlaytest::OnOpenbox;
using overlaytest::TargetProcess;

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
  auto* held = As<HeldKeys>(p.get());
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(held->KeyHeldIn(*t)) << "the focus is on its way, no key is held";
  ASSERT_TRUE(p->Activate(*t));
  ASSERT_TRUE(WaitActive(target.window()));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return FocusWithin(target.window()); }, 10s));

  // A held key: not ready until it is let go.
  Key("Shift_L", true);
  r = p->Ready(*t);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(held->KeyHeldIn(*t));
  Key("Shift_L", false);
  target.LinesUntil("release Shift_L 0");
  r = p->Ready(*t);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(held->KeyHeldIn(*t));
  ASSERT_TRUE(p->Paste(*t));
  EXPECT_EQ(target.LinesUntil("release Control_L 4"),
            (std::vector<std::string>{"press Control_L 0", "press v 4", "release v 4", "release Control_L 4"}));

  // The manager between two windows (none active for a moment): the focus
  // is on its way, not lost.
  Atom active = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
  for (unsigned long w : {0ul, static_cast<unsigned long>(target.window())}) {
    long v = static_cast<long>(w);
    XChangeProperty(x_, DefaultRootWindow(x_), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&v), 1);
    XSync(x_, False);
    r = p->Ready(*t);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, w != 0);
  }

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

// The layout switched after the platform was made, and V is on another
// key now (Dvorak's V is QWERTY's period): the paste types Control+V on
// V's key as it is at the paste, not on the key V had at the start.
TEST_F(OnOpenbox, PastesWithTheKeysOfTheLayoutInUseAtThePaste) {
  auto p = NewX11Platform(xvfb_->display());
  ASSERT_TRUE(p);
  // The server's mapping, given back however the test ends.
  displaytest::SavedKeyboardMapping saved(x_);
  ASSERT_TRUE(saved.ok());
  const int per = saved.per();
  const std::vector<KeyCode> spares = saved.Spare(1);
  const int spare = spares.empty() ? 0 : spares[0];
  ASSERT_NE(spare, 0) << "the keyboard has no spare key code";
  const int oldV = XKeysymToKeycode(x_, XK_v);
  std::vector<KeySym> onOld(static_cast<size_t>(per), NoSymbol), onSpare(static_cast<size_t>(per), NoSymbol);
  onOld[0] = XK_period;
  onSpare[0] = XK_v;
  onSpare[1] = XK_V;
  XChangeKeyboardMapping(x_, spare, per, onSpare.data(), 1);
  XChangeKeyboardMapping(x_, oldV, per, onOld.data(), 1);
  XSync(x_, False);

  // The target starts on the new layout and reads its keys by it.
  TargetProcess target(0, 0, 300, 200);
  ASSERT_NE(target.window(), 0u);
  ASSERT_TRUE(WaitActive(target.window()));
  auto t = p->Capture();
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return FocusWithin(target.window()); }, 10s));
  ASSERT_TRUE(p->Paste(*t));
  EXPECT_EQ(target.LinesUntil("release Control_L 4"),
            (std::vector<std::string>{"press Control_L 0", "press v 4", "release v 4", "release Control_L 4"}));
  As<Closer>(p.get())->Close();
}

// xev, a program shown through SSH forwarding, any bare X client: its
// window names no process. It is a target all the same, known by the
// window: pasted into once it has the focus again, and gone when the
// window goes or, under a reused id, names a process.
TEST_F(OnOpenbox, AWindowThatNamesNoProcessIsATargetKnownByItsWindow) {
  TargetProcess target(0, 0, 300, 200, /*names_pid=*/false);
  ASSERT_NE(target.window(), 0u);
  ASSERT_TRUE(WaitActive(target.window()));
  auto p = NewX11Platform(xvfb_->display());
  ASSERT_TRUE(p);
  auto t = p->Capture();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->ID, target.window());
  EXPECT_EQ(t->PID, 0);
  EXPECT_EQ(t->Born, 0u);
  EXPECT_TRUE(p->Check(*t));

  Window panel = PanelWindow();
  ASSERT_TRUE(WaitActive(panel));
  auto r = p->Ready(*t);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r) << "the panel still has the focus";
  ASSERT_TRUE(p->Activate(*t));
  ASSERT_TRUE(WaitActive(target.window()));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return FocusWithin(target.window()); }, 10s));
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        r = p->Ready(*t);
        return !r || *r;
      },
      10s));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(p->Paste(*t));
  EXPECT_EQ(target.LinesUntil("release Control_L 4"),
            (std::vector<std::string>{"press Control_L 0", "press v 4", "release v 4", "release Control_L 4"}));

  // The same id naming a process now: not the window captured.
  Target named = *t;
  named.Born = 1;
  EXPECT_TRUE(p->Check(named).error().Is(kErrTarget)) << "a start time without a process";
  long pid = 1;
  XChangeProperty(x_, static_cast<Window>(target.window()), XInternAtom(x_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  XSync(x_, False);
  auto renamed = p->Check(*t);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().Is(kErrTarget));
  XDeleteProperty(x_, static_cast<Window>(target.window()), XInternAtom(x_, "_NET_WM_PID", False));
  XSync(x_, False);
  EXPECT_TRUE(p->Check(*t));
  target.Kill();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return !p->Check(*t); }, 10s)) << "the window went with its program";
  EXPECT_TRUE(p->Check(*t).error().Is(kErrTarget));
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

// The watcher on the real server: keys pressed through XTest, sampled
// every 20 ms over the watcher's own connection. Presses last 100 ms so a
// late sample still sees them.
TEST_F(OnOpenbox, TheDoubleTapWatcherFiresOnceForTwoLoneTaps) {
  auto p = NewX11Platform(xvfb_->display());
  ASSERT_TRUE(p);
  struct Step {
    const char* key;  // null: only the pause
    bool down;
    int then_ms;
  };
  const std::vector<Step> tap = {{"Control_R", true, 100}, {"Control_R", false, 100}};
  auto join = [](std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<Step> before;  // done before the watcher starts
    std::vector<Step> steps;
    int fires;
  } cases[] = {
      {"a double tap", {}, join({tap, tap}), 1},
      {"a single tap", {}, tap, 0},
      {"a held key", {}, {{"Control_R", true, 1000}, {"Control_R", false, 0}}, 0},
      {"another key between the taps", {}, join({tap, {{"a", true, 100}, {"a", false, 100}}, tap}), 0},
      {"a press held at the start, then one tap", {{"Control_L", true, 100}}, join({{{"Control_L", false, 100}}, tap}), 0},
      {"two double taps", {}, join({tap, tap, {{nullptr, false, 500}}, tap, tap}), 2},
  };
  auto play = [](const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (s.key) Key(s.key, s.down);
      std::this_thread::sleep_for(std::chrono::milliseconds(s.then_ms));
    }
  };
  for (const Case& c : cases) {
    play(c.before);
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    std::atomic<int> fired{0};
    auto [watch, ok] = WatchModifier(ctx, p.get(), "control", [&] { fired++; });
    ASSERT_TRUE(ok) << c.name;
    // Its first sample is taken before any key moves.
    std::this_thread::sleep_for(100ms);
    play(c.steps);
    // Longer than the 400 ms a first tap waits for its second.
    std::this_thread::sleep_for(600ms);
    cancel();
    watch.reset();
    EXPECT_EQ(fired.load(), c.fires) << c.name;
  }
  // The platform's own connection closing leaves the watcher's alone.
  auto sample = As<ModifierReader>(p.get())->ModifierSnapshot("control");
  ASSERT_TRUE(sample);
  As<Closer>(p.get())->Close();
  Key("Control_R", true);
  EXPECT_EQ(sample(), std::make_pair(true, false));
  Key("Control_R", false);
  EXPECT_EQ(sample(), std::make_pair(false, false));
  // A server that stalls past a sample's second fails that sample alone.
  ASSERT_EQ(::kill(xvfb_->pid(), SIGSTOP), 0);
  EXPECT_EQ(sample(), std::make_pair(false, true));
  ASSERT_EQ(::kill(xvfb_->pid(), SIGCONT), 0);
  Key("Control_R", true);
  EXPECT_EQ(sample(), std::make_pair(true, false));
  Key("Control_R", false);
  EXPECT_EQ(sample(), std::make_pair(false, false));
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
  // openbox copies it to its frame when it hears of it, which may come
  // after the map.
  EXPECT_TRUE(Pump([&] { return InputShape(Parent(xid)) == "0,0 50x50"; }))
      << "the frame took the shape: " << InputShape(Parent(xid));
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
  // openbox copies the shape to its frame when it hears of the change; a
  // click before that would still land on the frame.
  ASSERT_TRUE(Pump([&] { return InputShape(Parent(xid)).empty(); })) << InputShape(Parent(xid));
  Click(ox + 20, oy + 20);
  line = below.NextLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "button " + std::to_string(ox + 20) + " " + std::to_string(oy + 20));
  Pump([] { return true; });
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(Active(), below.window());
}

// Without a compositor a window cleared to transparent paints black where
// nothing is drawn; its visible shape leaves only the drawn part on the
// screen, and the window below shows beside it.
TEST_F(OnOpenbox, WithoutACompositorOnlyTheOverlaysVisibleShapeIsOnTheScreen) {
  if (!gtk_ok_) GTEST_SKIP() << "GTK could not open the display";
  TargetProcess below(0, 0, 400, 300);  // white
  ASSERT_TRUE(WaitActive(below.window()));
  uigtk::Window overlay("overlay", 100, 100, [](ui::Ui& ui) {
    ui.Open(ui::Kind::Box, ui::Style{});
    ui.Close();
  });
  GtkWindow* gw = overlay.gtk_window();
  EXPECT_FALSE(uigtk::MakeOverlay(gw)) << "no compositor runs";
  overlay.SetClear(ui::Color::Rgba(255, 0, 0, 255));
  gtk_window_move(gw, 100, 100);
  overlay.Realize();
  uigtk::SetVisibleShape(gw, std::vector<uigtk::InputRect>{{0, 0, 50, 50}});
  overlay.Show();
  Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(gw)));
  int ox = 0, oy = 0;
  const unsigned long red = 0xFF0000, white = 0xFFFFFF;
  ASSERT_TRUE(Pump([&] {
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(gw)), &ox, &oy);
    return overlay.frames() > 0 && Parent(xid) != DefaultRootWindow(x_) && ScreenPixel(ox + 20, oy + 20) == red;
  })) << "the overlay drew inside its shape";
  EXPECT_EQ(Shape(xid, ShapeBounding), "0,0 50x50");
  EXPECT_EQ(Shape(Parent(xid), ShapeBounding), "0,0 50x50") << "the frame took the shape";
  EXPECT_EQ(ScreenPixel(ox + 80, oy + 80), white) << "beside the shape the window below shows";
  EXPECT_EQ(ScreenPixel(ox + 60, oy + 20), white);

  // The whole window again, then a shape changed while it is shown.
  uigtk::SetVisibleShape(gw, std::nullopt);
  EXPECT_TRUE(Pump([&] { return ScreenPixel(ox + 80, oy + 80) == red; })) << std::hex << ScreenPixel(ox + 80, oy + 80);
  uigtk::SetVisibleShape(gw, std::vector<uigtk::InputRect>{{50, 50, 50, 50}});
  EXPECT_TRUE(Pump([&] { return ScreenPixel(ox + 20, oy + 20) == white && ScreenPixel(ox + 80, oy + 80) == red; }))
      << std::hex << ScreenPixel(ox + 20, oy + 20) << " " << ScreenPixel(ox + 80, oy + 80) << " client "
      << Shape(xid, ShapeBounding) << " frame " << Shape(Parent(xid), ShapeBounding);
  // An empty shape shows nothing of the window.
  uigtk::SetVisibleShape(gw, std::vector<uigtk::InputRect>{});
  EXPECT_TRUE(Pump([&] { return ScreenPixel(ox + 80, oy + 80) == white; }));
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
    // The alpha shows what is drawn: the window keeps its whole bounds.
    uigtk::SetVisibleShape(gw, std::vector<uigtk::InputRect>{{10, 10, 20, 20}});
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
    EXPECT_EQ(Shape(xid, ShapeBounding), "0,0 80x60");
  }
  ::kill(comp, SIGTERM);
  ::waitpid(comp, nullptr, 0);
  // The tests after this one expect a screen without a compositor.
  EXPECT_TRUE(Pump([&] { return gdk_screen_is_composited(screen) == FALSE; }));
}

}  // namespace
}  // namespace kivo::quickpanel
