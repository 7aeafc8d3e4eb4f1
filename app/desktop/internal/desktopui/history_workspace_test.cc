/*
 * Runs the history workspace in a headless window against a fake service and checks selection,
 * subtitle, layouts, the Escape key and the sidebar's device rows. `Shell` joins a real Desktop to
 * the fake and draws the workspace as its root view. Tests add entries, call `Start`, draw frames
 * until the data has arrived, then change the view state and draw again, because the effects they
 * check appear with the next frame. The device row test needs no window and calls its function
 * directly.
 */
#include "app/desktop/internal/desktopui/history_workspace.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/live_testutil_test.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;

// The wrapped transport ignores the one it is given and returns the fake service, so the socket
// path need not exist. `Start` creates `desktop`, so it must come before `v`, `Frame` and
// `FramesUntil`.
struct Shell {
  Shell() : service(std::make_shared<testing::FakeService>()), client("/nonexistent.sock") {
    client.WrapTransport([s = service](std::shared_ptr<api::Transport>) { return s; });
  }
  void Start() {
    desktop = NewDesktop(runtime::Context::BackgroundWithClock(clock), &client, clock);
    desktop->rootView = [this](ui::Ui& ui, viewState& v) {
      desktopkit::Kit kit = desktopkit::For(false);
      kit.ScaledUiRoot(
          ui,
          [&] {
            // The workspace returns its properties and content, SplitView draws them, and the
            // overlay comes last so that it lies above both. The properties are kept for the tests
            // to read.
            historyWorkspaceResult r = historyWorkspace(ui, v, false, nullptr);
            props = r.props;
            ui.Key("workspace-shell");
            desktopkit::SplitView(kit, ui, r.props, r.content);
            r.overlay();
          },
          1);
    };
  }
  viewState& v() { return desktop->d(); }
  void Frame() { win.Frame([&](ui::Ui& ui) { desktop->View(ui, redraw); }); }
  // Draws a frame before each check, as the condition usually depends on what a frame takes in or
  // draws.
  bool FramesUntil(const std::function<bool()>& pred) {
    return WaitUntil(
        [&] {
          Frame();
          return pred();
        },
        10s);
  }
  const ui::Element* Find(std::string_view key) { return win.ui().Find(key); }

  // Declared ahead of `desktop`, like `client`: members are destroyed in reverse order, so the
  // desktop goes before the clock and client it was given.
  runtime::FakeClock clock;
  ui::HeadlessWindow win{clock, 1100, 720};
  std::shared_ptr<testing::FakeService> service;
  api::Client client;
  std::unique_ptr<Desktop> desktop;
  std::shared_ptr<testing::CountingRedraw> redraw = std::make_shared<testing::CountingRedraw>();
  desktopkit::SplitViewProps props;
};

TEST(HistoryWorkspace, TheSelectionFollowsTheWindowAndTheCountIsALowerBoundWhileMorePagesExist) {
  Shell s;
  s.service->Add(600);
  s.Start();
  // The rows and the service's configuration (English in the fake), which
  // may arrive a frame later than the rows.
  ASSERT_TRUE(s.FramesUntil([&] { return s.Find("i600") != nullptr && s.v().tr("全部") == "All"; }));
  EXPECT_EQ(s.v().selected, "i600") << "the first visible entry";
  EXPECT_EQ(s.props.Title, "All");
  // Not all 600 entries are loaded yet, so the number of loaded ones is shown with a plus sign.
  EXPECT_EQ(s.props.Subtitle, std::to_string(s.v().entries.size()) + "+");
  EXPECT_NE(s.Find("grouped-list"), nullptr);
  EXPECT_NE(s.Find("detail"), nullptr) << "list layout: a detail pane beside the list";
  EXPECT_NE(s.Find("facts"), nullptr) << "the pane shows the selected entry while no hook replaces it";
  // The unknown id stays selected until the next frame, which puts the first visible entry in its
  // place.
  s.v().selectEntry("gone");
  s.Frame();
  EXPECT_EQ(s.v().selected, "i600") << "an id neither loaded nor retained is replaced";
  // A kind that matches none of the loaded entries: the list disappears and the subtitle is a
  // dash, but the selection holds because i600 is still in `entries`, merely filtered out.
  s.v().kind = "链接";
  s.Frame();
  EXPECT_EQ(s.props.Subtitle, "—");
  EXPECT_EQ(s.v().selected, "i600") << "still among the entries";
  EXPECT_EQ(s.Find("grouped-list"), nullptr) << "no visible entries";
  EXPECT_EQ(s.Find("i600"), nullptr);
}

TEST(HistoryWorkspace, LayoutSwitchClosesTheDetailAndEscapeClosesTheDrawer) {
  Shell s;
  s.service->Add(5);
  s.Start();
  ASSERT_TRUE(s.FramesUntil([&] { return s.Find("i5") != nullptr; }));
  s.v().detailOpen = true;
  const ui::Element* grid = nullptr;
  ASSERT_TRUE(s.FramesUntil([&] { return (grid = s.Find("layout")) != nullptr; }));
  s.v().layout = "grid";
  s.Frame();
  EXPECT_NE(s.Find("grid"), nullptr);
  EXPECT_EQ(s.Find("detail"), nullptr) << "grid layout has no detail pane";
  s.v().inspector = true;
  s.Frame();
  EXPECT_TRUE(s.props.DrawerOpen);
  // The key press is handed to the window first and takes effect in the frame drawn after it.
  s.win.Key("Escape");
  s.Frame();
  EXPECT_FALSE(s.v().inspector);
  EXPECT_FALSE(s.v().detailOpen);
}

TEST(HistoryWorkspace, EscapeClearsFiltersOnlyWhenNothingIsFoundAndNoSheetIsOpen) {
  Shell s;
  s.Start();
  int cleared = 0;
  // Replaces the real clearing with a counter, so the test sees exactly when Escape reaches it.
  s.v().history.clearAllHistoryFilters = [&](viewState& v) {
    ++cleared;
    v.query.clear();
  };
  // Waits for the first load, so the list is empty because the history has no entries and not
  // because it is still on its way.
  ASSERT_TRUE(s.FramesUntil([&] { return s.desktop->live().loaded; }));
  s.v().query = "nothing";
  s.v().history.frame.filterOpen = true;
  s.win.Key("Escape");
  s.Frame();
  EXPECT_EQ(cleared, 0) << "the filter panel is open";
  s.v().history.frame.filterOpen = false;
  s.win.Key("Escape");
  s.Frame();
  EXPECT_EQ(cleared, 1);
}

TEST(HistoryWorkspace, DeviceRowsAndSidebarChoices) {
  viewState v;
  v.language = "en";
  // A deque keeps its elements in place when more are appended, so the `StatusIcon` pointers of
  // earlier items stay valid; a vector could move them.
  std::deque<desktopkit::NavStatusIcon> icons;
  // Covers the fallbacks too: an unknown system such as "beos" gets the general desktop icon, a
  // device without information the "devices" icon, while the id "local" gets a system icon without
  // any information.
  struct Case {
    std::string id, kind, os;
    bool info, online;
    std::string icon, status;
  } cases[] = {
      {"p1", "phone", "ios", true, true, "phone", "Connected"},
      {"c1", "computer", "linux", true, false, "osLinux", "Offline"},
      {"c2", "computer", "beos", true, false, "desktop", "Offline"},
      {"u1", "", "", false, false, "devices", "Offline"},
      {"local", "", "", false, true, "osLinux", "Connected"},
  };
  for (const Case& c : cases) {
    device d;
    d.id = c.id;
    d.name = "N";
    d.online = c.online;
    if (c.info) d.deviceInfo = deviceInfo{c.kind, c.os};
    desktopkit::SidebarNavItem item = sidebarDeviceItem(v, d, icons);
    EXPECT_EQ(item.ID, "device:" + c.id);
    EXPECT_EQ(item.Icon, c.icon) << c.id;
    ASSERT_NE(item.StatusIcon, nullptr);
    EXPECT_EQ(item.StatusIcon->Label, c.status) << c.id;
  }
  // A binding that is still connecting must show as "Connecting" and not as "Offline".
  device connecting;
  connecting.id = "x";
  deviceBinding b;
  b.state = "authorized";
  b.syncEnabled = true;
  b.connection = "connecting";
  connecting.bindings.push_back(b);
  EXPECT_EQ(sidebarDeviceItem(v, connecting, icons).StatusIcon->Label, "Connecting");
}

}  // namespace
}  // namespace kivo::desktopui
