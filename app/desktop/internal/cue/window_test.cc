// The cue window on a real X server with a window manager: it never takes
// the focus, and a click beside the pill reaches the window below.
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

#include "app/desktop/internal/cue/pill_view.h"
#include "app/desktop/internal/cue/window.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/internal/uigtk/overlay.h"
#include "app/desktop/internal/uigtk/window.h"
#include "app/desktop/internal/uigtk/openbox_testutil_test.h"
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

namespace kivo::cue {
namespace {

using namespace std::chrono_literals;

using overlaytest::OnOpenbox;
using overlaytest::TargetProcess;

TEST_F(OnOpenbox, TheCueNeverTakesTheFocusAndClicksBesideThePillReachTheWindowBelow) {
  if (!gtk_ok_) GTEST_SKIP() << "GTK could not open the display";
  TargetProcess below(0, 0, 640, 480);
  ASSERT_TRUE(WaitActive(below.window()));

  PillState state;
  state.Language = "zh-CN";
  state.Slot = api::CueSlot{.cue_id = "c1", .actions = {{.key = "open", .title = "Open", .icon = "link"}}};
  state.Progress = 1;
  std::vector<std::string> calls;
  bool hovered = false;
  std::unique_ptr<PillWindow> win;
  PillCallbacks cb;
  cb.trigger = [&](const std::string& id, const std::string& key) { calls.push_back(id + " " + key); };
  cb.hover = [&](bool h) { hovered = h; };
  cb.layout = [&](const std::string&, float x, float y, float w, float h) { win->SetPill(x, y, w, h); };
  win = std::make_unique<PillWindow>([&](ui::Ui& ui) { RenderPill(ui, cb, state, true); });
  const int width = EstimatePillWidth(state) + 2 * kStageSide;
  win->Place(width);
  win->Show();
  GtkWindow* gw = win->window().gtk_window();
  ASSERT_TRUE(Pump([&] { return win->region_updates() > 0 && gtk_widget_get_window(GTK_WIDGET(gw)); }))
      << "the pill was laid out";
  Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(gw)));
  XWindowAttributes a{};
  ASSERT_TRUE(Pump([&] { return XGetWindowAttributes(x_, xid, &a) && a.map_state == IsViewable; }));
  // Redraws of an unchanged pill leave its input region alone.
  for (int i = 0; i < 5; ++i) win->window().RequestRedraw();
  Pump([] { return true; });
  EXPECT_EQ(win->region_updates(), 1);

  int ox = 0, oy = 0;
  ASSERT_TRUE(Pump([&] {
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(gw)), &ox, &oy);
    // Bottom centre of the 640 x 480 screen (no panel: the work area is all).
    return ox == (640 - width) / 2 && oy == 480 - 106;
  })) << ox << "," << oy << " " << a.width << "x" << a.height;
  EXPECT_EQ(Active(), below.window()) << "showing took the focus";
  EXPECT_TRUE(FocusWithin(below.window()));
  const std::string shape = InputShape(xid);
  EXPECT_FALSE(shape.empty());
  // The window being viewable is not enough: openbox frames it and copies
  // the client's input shape to the frame when it handles the shape
  // change, and until then the frame covers the whole window and takes a
  // click beside the pill itself (under load the click came first).
  ASSERT_TRUE(Pump([&] { return Parent(xid) != DefaultRootWindow(x_) && InputShape(Parent(xid)) == shape; }))
      << shape << " / " << InputShape(Parent(xid));
  EXPECT_EQ(shape.find("0,0 "), std::string::npos) << "the window's corner takes no clicks: " << shape;

  // The window's empty corner: the click lands on the window below.
  Click(ox + 4, oy + 4);
  auto line = below.NextLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "button " + std::to_string(ox + 4) + " " + std::to_string(oy + 4));
  // Beside the capsule's rounded end, inside the pill's box: below as well.
  const ui::Element* pill = win->window().ui().Find("cue-pill-c1");
  ASSERT_TRUE(pill);
  const int px = ox + static_cast<int>(pill->rect.x) + 1, py = oy + static_cast<int>(pill->rect.y) + 1;
  Click(px, py);
  line = below.NextLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "button " + std::to_string(px) + " " + std::to_string(py));

  // The primary action takes its click, and the focus stays where it was.
  const ui::Element* primary = win->window().ui().Find("cue-primary-open");
  ASSERT_TRUE(primary);
  const int bx = ox + static_cast<int>(primary->rect.x + primary->rect.w / 2);
  const int by = oy + static_cast<int>(primary->rect.y + primary->rect.h / 2);
  XTestFakeMotionEvent(x_, -1, bx, by, CurrentTime);
  XSync(x_, False);
  ASSERT_TRUE(Pump([&] { return hovered; })) << "the pill saw the pointer";
  Click(bx, by);
  ASSERT_TRUE(Pump([&] { return calls.size() == 1; }));
  EXPECT_EQ(calls[0], "c1 open");
  EXPECT_EQ(Active(), below.window()) << "a click on the pill took the focus";
  EXPECT_TRUE(FocusWithin(below.window()));

  win->Hide();
  // The emptied region waits in GTK's connection until it is flushed; this
  // test reads the shape on a connection of its own. (No loop iteration
  // here: a frame of this test's view would lay the pill out again.)
  gdk_display_flush(gdk_display_get_default());
  EXPECT_TRUE(base::testing::WaitUntil([&] { return InputShape(xid).empty(); }, 10s)) << InputShape(xid);
}

}  // namespace
}  // namespace kivo::cue
