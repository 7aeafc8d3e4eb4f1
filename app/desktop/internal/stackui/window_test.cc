// The Floating Stack window on a real X server with a window manager: it
// never takes the focus from the window the user pastes into; as a cursor
// stack it follows the pointer and lets every click through, as a control
// bar only its pill takes clicks.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "app/desktop/internal/quickpanel/platform.h"
#include "app/desktop/internal/stackui/placement.h"
#include "app/desktop/internal/stackui/window.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/internal/uigtk/window.h"
// Last: Xlib's macros would break the headers above.
#include "app/desktop/internal/uigtk/openbox_testutil_test.h"

namespace kivo::stackui {
namespace {

using namespace std::chrono_literals;
using overlaytest::OnOpenbox;
using overlaytest::TargetProcess;
using stackhelper::Snapshot;

Snapshot session(int n, bool shortcuts) {
  Snapshot s;
  s.Active = true;
  s.Mode = "empty_collect";
  s.DisplayModePref = "cursor";
  s.Capacity = 50;
  s.ShortcutsActive = shortcuts;
  for (int i = 0; i < n; ++i) {
    s.Items.push_back({.HistoryID = "h" + std::to_string(i), .Kind = "text", .Title = "Title " + std::to_string(i)});
  }
  return s;
}

class StackOnOpenbox : public OnOpenbox {
 protected:
  void SetUp() override {
    OnOpenbox::SetUp();
    if (IsSkipped()) return;
    if (!gtk_ok_) GTEST_SKIP() << "GTK could not open the display";
    platform_ = quickpanel::NewNative();
  }
  void TearDown() override {
    win_.reset();
    Pump([] { return true; });
  }
  void Open(const Snapshot& s) {
    Actions a;
    a.Next = [this] { calls_.push_back("next"); };
    a.Exit = [this] { calls_.push_back("exit"); };
    win_ = std::make_unique<StackWindow>(a, localconfig::Desktop{}, s, platform_.get(), [this] { quit_ = true; });
    win_->Open();
  }
  Window Xid() { return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(win_->window()->gtk_window()))); }
  // Openbox framed and mapped the window, and its frame took the client's
  // input shape: only then does a click beside the shape pass the frame.
  bool Settled(Window xid, const std::string& want_shape) {
    return Pump([&] {
      XWindowAttributes a{};
      return win_->window()->frames() > 0 && XGetWindowAttributes(x_, xid, &a) && a.map_state == IsViewable &&
             Parent(xid) != DefaultRootWindow(x_) && InputShape(xid) == want_shape &&
             InputShape(Parent(xid)) == want_shape;
    });
  }
  std::pair<int, int> Origin() {
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(win_->window()->gtk_window())), &ox, &oy);
    return {ox, oy};
  }
  bool OriginIs(int x, int y) {
    return Pump([&] { return Origin() == std::make_pair(x, y); });
  }
  static void MovePointer(int x, int y) {
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XSync(x_, False);
  }

  std::unique_ptr<quickpanel::Platform> platform_;
  std::unique_ptr<StackWindow> win_;
  std::vector<std::string> calls_;
  bool quit_ = false;
};

TEST_F(StackOnOpenbox, TheCursorStackFollowsThePointerAndLetsEveryClickThrough) {
  TargetProcess below(0, 0, 640, 480);
  ASSERT_TRUE(WaitActive(below.window()));
  MovePointer(100, 100);
  Open(session(2, true));
  ASSERT_TRUE(win_->window());
  const Window xid = Xid();
  ASSERT_TRUE(Settled(xid, "")) << InputShape(xid) << " / " << InputShape(Parent(xid));
  std::vector<quickpanel::Display> displays = win_->Displays();
  ASSERT_FALSE(displays.empty());
  Position at = ResolveCursorStackPosition(100, 100, 306, 170, displays);
  ASSERT_TRUE(at.ok);
  ASSERT_TRUE(OriginIs(at.X, at.Y)) << Origin().first << "," << Origin().second;
  EXPECT_EQ(Active(), below.window()) << "showing took the focus";
  EXPECT_TRUE(FocusWithin(below.window()));

  // A click in the middle of the cards reaches the window below.
  const int cx = at.X + 153, cy = at.Y + 85;
  Click(cx, cy);
  auto line = below.NextLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "button " + std::to_string(cx) + " " + std::to_string(cy));
  EXPECT_EQ(Active(), below.window());

  // Between snapshots the stack follows the pointer on ticks.
  MovePointer(300, 250);
  win_->OnTick(1);
  at = ResolveCursorStackPosition(300, 250, 306, 170, displays);
  ASSERT_TRUE(at.ok);
  EXPECT_TRUE(OriginIs(at.X, at.Y)) << Origin().first << "," << Origin().second;
  EXPECT_EQ(InputShape(xid), "");
  EXPECT_EQ(Active(), below.window());

  // Losing the session keys turns it into the bar at the bottom centre.
  win_->ApplySignal(Signal{session(2, false), false});
  at = ResolveControlBarPosition(604, 124, std::nullopt, 0, displays);
  ASSERT_TRUE(at.ok);
  EXPECT_TRUE(OriginIs(at.X, at.Y)) << Origin().first << "," << Origin().second;
  EXPECT_TRUE(Pump([&] { return !InputShape(xid).empty(); })) << "the bar's pill takes clicks";
  EXPECT_EQ(Active(), below.window());
}

TEST_F(StackOnOpenbox, OnlyTheBarsPillTakesClicksAndTheFocusStays) {
  TargetProcess below(0, 0, 640, 480);
  ASSERT_TRUE(WaitActive(below.window()));
  MovePointer(5, 5);
  Open(session(2, false));
  ASSERT_TRUE(win_->window());
  const Window xid = Xid();
  // The pill of 540 x 44 is centred in the window of 604 x 124.
  ASSERT_TRUE(Pump([&] { return win_->window()->ui().Find("stack-bar-pill") != nullptr; }));
  const ui::Element* pill = win_->window()->ui().Find("stack-bar-pill");
  const std::string want = std::to_string(static_cast<int>(pill->rect.x)) + "," +
                           std::to_string(static_cast<int>(pill->rect.y)) + " 540x44";
  ASSERT_TRUE(Settled(xid, want)) << InputShape(xid) << " / " << InputShape(Parent(xid));
  const int updates = win_->region_updates();
  for (int i = 0; i < 5; ++i) win_->Redraw();
  Pump([] { return true; });
  EXPECT_EQ(win_->region_updates(), updates) << "an unchanged pill leaves the region alone";

  const Position at = ResolveControlBarPosition(604, 124, std::nullopt, 0, win_->Displays());
  ASSERT_TRUE(at.ok);
  ASSERT_TRUE(OriginIs(at.X, at.Y)) << Origin().first << "," << Origin().second;
  EXPECT_EQ(Active(), below.window()) << "showing took the focus";

  // The window's empty corner passes the click to the window below.
  Click(at.X + 3, at.Y + 3);
  auto line = below.NextLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "button " + std::to_string(at.X + 3) + " " + std::to_string(at.Y + 3));

  // The next button takes its click, and the focus stays where it was.
  const ui::Element* next = win_->window()->ui().Find("bar-next");
  ASSERT_TRUE(next);
  const int bx = at.X + static_cast<int>(next->rect.x + next->rect.w / 2);
  const int by = at.Y + static_cast<int>(next->rect.y + next->rect.h / 2);
  MovePointer(bx, by);
  Pump([] { return true; });
  Click(bx, by);
  ASSERT_TRUE(Pump([&] { return calls_.size() == 1; }));
  EXPECT_EQ(calls_[0], "next");
  EXPECT_EQ(Active(), below.window()) << "a click on the pill took the focus";
  EXPECT_TRUE(FocusWithin(below.window()));

  // A completed session keeps its farewell up, then the window goes.
  Snapshot done;
  done.LastEvent = "completed";
  win_->ApplySignal(Signal{done, true});
  EXPECT_FALSE(quit_);
  win_->ApplySignal(Signal{session(1, false), false});  // ignored while closing
  ASSERT_TRUE(Pump([&] { return quit_; })) << "the farewell ended";
  EXPECT_EQ(win_->window(), nullptr);
  EXPECT_EQ(Active(), below.window());
}

// The run loop: signals reach the window, and a closed queue ends the run.
TEST_F(StackOnOpenbox, RunWindowEndsWhenTheSessionEndsOrTheQueueCloses) {
  {
    SignalQueue q;
    ASSERT_TRUE(q.TryPush(Signal{session(1, false), false}));
    Snapshot over;
    over.LastEvent = "exited";
    ASSERT_TRUE(q.TryPush(Signal{over, true}));
    WindowOptions o;
    o.signals = &q;
    o.initial = session(0, false);
    EXPECT_TRUE(RunWindow(std::move(o)));
    EXPECT_FALSE(q.TryPush(Signal{})) << "the queue is closed after the run";
  }
  {
    SignalQueue q;
    q.Close();
    WindowOptions o;
    o.signals = &q;
    o.initial = session(2, true);
    EXPECT_TRUE(RunWindow(std::move(o)));
  }
  {
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 300ms);
    SignalQueue q;
    WindowOptions o;
    o.context = ctx;
    o.signals = &q;
    o.initial = session(2, true);
    EXPECT_TRUE(RunWindow(std::move(o)));
    cancel();
  }
}

TEST(StackSignalQueue, AFullQueueDropsAndTheOrderHolds) {
  SignalQueue q(2);
  Snapshot a, b, c;
  a.LastEvent = "a";
  b.LastEvent = "b";
  c.LastEvent = "c";
  EXPECT_TRUE(q.TryPush(Signal{a, false}));
  EXPECT_TRUE(q.TryPush(Signal{b, false}));
  EXPECT_FALSE(q.TryPush(Signal{c, false}));
  EXPECT_EQ(q.Pop(0ms)->Snapshot.LastEvent, "a");
  EXPECT_EQ(q.Pop(0ms)->Snapshot.LastEvent, "b");
  EXPECT_FALSE(q.Pop(1ms));
  q.Close();
  EXPECT_FALSE(q.TryPush(Signal{a, false}));
  EXPECT_TRUE(q.closed());
}

}  // namespace
}  // namespace kivo::stackui
