#include "app/desktop/internal/desktopui/history/history_workspace.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/history/history_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

struct Shell : testing::DesktopShell {
  Shell() : DesktopShell(1100, 720) {}
  void Start() {
    StartDesktop();
    desktop->rootView = [this](ui::Ui& ui, viewState& v) {
      desktopkit::Kit kit = desktopkit::For(false);
      kit.ScaledUiRoot(
          ui,
          [&] {
            historyWorkspaceResult r = historyWorkspace(ui, historyViewOf(v), false, nullptr);
            props = r.props;
            ui.Key("workspace-shell");
            desktopkit::SplitView(kit, ui, r.props, r.content);
            r.overlay();
          },
          1);
    };
  }
  // Whether the element at `path` is painted (ui::testutil::Shows).
  ::testing::AssertionResult Shows(const std::vector<std::string_view>& path) {
    return ui::testutil::Shows(win, path, [&](const std::function<void(ui::Ui&)>& after) {
      win.Frame([&](ui::Ui& ui) {
        desktop->View(ui, redraw);
        after(ui);
      });
    });
  }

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
  EXPECT_LT(s.v().entries.size(), 600u) << "the window holds a part of the history";
  EXPECT_TRUE(s.FramesUntil([&] { return s.props.Subtitle == "600"; }))
      << "the service's count, not the window's size: " << s.props.Subtitle;
  EXPECT_NE(s.Find("grouped-list"), nullptr);
  EXPECT_NE(s.Find("detail"), nullptr) << "list layout: a detail pane beside the list";
  EXPECT_NE(s.Find("facts"), nullptr) << "the pane shows the selected entry while no hook replaces it";
  s.v().selectEntry("gone");
  s.Frame();
  EXPECT_EQ(s.v().selected, "i600") << "an id neither loaded nor retained is replaced";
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
  s.win.Key("Escape");
  s.Frame();
  EXPECT_FALSE(s.v().inspector);
  EXPECT_FALSE(s.v().detailOpen);
}

// Switching to the grid slides the stage in from the right, back to the
// list from the left, fading up from 0.55; with reduced motion it jumps.
TEST(HistoryWorkspace, TheLayoutSwitchSlidesInFromItsSideUnlessMotionIsReduced) {
  Shell s;
  s.service->Add(5);
  s.Start();
  ASSERT_TRUE(s.FramesUntil([&] { return s.Find("i5") != nullptr; }));
  auto stage = [&] { return s.Find("v3-layout-stage"); };
  struct Case {
    const char* layout;
    bool reduced;
    float tx, opacity;
  } cases[] = {{"grid", false, 28, 0.55f}, {"list", false, -28, 0.55f}, {"grid", true, 0, 1}};
  for (const Case& c : cases) {
    s.win.SetReducedMotion(c.reduced);
    s.v().layout = c.layout;
    s.Frame();
    ASSERT_NE(stage(), nullptr);
    EXPECT_NEAR(stage()->style.transform.tx, c.tx, 0.5f) << c.layout << " " << c.reduced;
    EXPECT_NEAR(stage()->style.opacity, c.opacity, 0.01f) << c.layout << " " << c.reduced;
    s.clock.Advance(240ms);
    s.Frame();
    EXPECT_FLOAT_EQ(stage()->style.transform.tx, 0) << c.layout << ": settled";
    EXPECT_FLOAT_EQ(stage()->style.opacity, 1) << c.layout << ": settled";
  }
}

TEST(HistoryWorkspace, EscapeClearsFiltersOnlyWhenNothingIsFoundAndNoSheetIsOpen) {
  Shell s;
  s.Start();
  int cleared = 0;
  s.v().history.clearAllHistoryFilters = [&] {
    ++cleared;
    s.v().query.clear();
  };
  ASSERT_TRUE(s.FramesUntil([&] { return s.desktop->live().history.loaded; }));
  s.v().query = "nothing";
  s.v().filterOpen = true;
  s.win.Key("Escape");
  s.Frame();
  EXPECT_EQ(cleared, 0) << "the filter panel is open";
  s.v().filterOpen = false;
  s.win.Key("Escape");
  s.Frame();
  EXPECT_EQ(cleared, 1);
}

// A first load draws the skeletons of the chosen layout once it has run
// for 120 ms, the detail skeleton beside the list's; a load done sooner
// shows none, and the rows replace them.
TEST(HistoryWorkspace, AFirstLoadShowsTheLayoutsSkeletonsOnlyAfter120ms) {
  for (const std::string layout : {"list", "grid"}) {
    Shell s;
    s.service->Add(3);
    s.service->Hold("POST /v1/history/search");
    s.Start();
    s.v().layout = layout;
    auto anySkeleton = [&] {
      return s.Find("cold-list") || s.Find("cold-grid") || s.Find("cold-detail");
    };
    ASSERT_TRUE(s.FramesUntil([&] { return s.v().live && s.v().live->history.foregroundLoading; })) << layout;
    EXPECT_FALSE(anySkeleton()) << layout;
    s.clock.Advance(100ms);
    s.Frame();
    EXPECT_FALSE(anySkeleton()) << layout << ": not yet 120 ms";
    s.clock.Advance(30ms);
    s.Frame();
    EXPECT_EQ(s.Find("cold-list") != nullptr, layout == "list") << layout;
    EXPECT_EQ(s.Find("cold-detail") != nullptr, layout == "list") << layout;
    EXPECT_EQ(s.Find("cold-grid") != nullptr, layout == "grid") << layout;
    s.service->Open();
    ASSERT_TRUE(s.FramesUntil([&] { return s.Find("i3") != nullptr; })) << layout;
    EXPECT_FALSE(anySkeleton()) << layout;
  }

  Shell s;
  s.service->Add(3);
  s.service->Hold("POST /v1/history/search");
  s.Start();
  ASSERT_TRUE(s.FramesUntil([&] { return s.v().live && s.v().live->history.foregroundLoading; }));
  s.clock.Advance(110ms);
  s.service->Open();
  bool seen = false;
  ASSERT_TRUE(s.FramesUntil([&] {
    seen = seen || s.Find("cold-list") || s.Find("cold-detail");
    return s.Find("i3") != nullptr;
  }));
  EXPECT_FALSE(seen) << "a load done within 120 ms shows no skeleton";
}

// With nothing to show while a search loads, the stage says so once the
// load has run for 120 ms, and the toolbar's count is muted: it belongs to
// the search before.
TEST(HistoryWorkspace, AnEmptyStageWaitingForASearchShowsTheSpinnerAfter120ms) {
  Shell s;
  s.service->Add(3);
  s.Start();
  ASSERT_TRUE(s.FramesUntil([&] { return s.Find("i3") != nullptr; }));
  s.v().query = "nothing-matches";
  ASSERT_TRUE(s.FramesUntil([&] { return s.v().entries.empty() && !s.v().live->history.foregroundLoading; }));
  EXPECT_EQ(s.Find("history-loading"), nullptr);
  s.service->Hold("POST /v1/history/search");
  s.v().query = "nothing-matches-either";
  ASSERT_TRUE(s.FramesUntil([&] { return s.v().live->history.foregroundLoading; }));
  s.clock.Advance(100ms);
  s.Frame();
  EXPECT_EQ(s.Find("history-loading"), nullptr) << "not yet 120 ms";
  EXPECT_FALSE(s.props.SubtitleMuted);
  s.clock.Advance(30ms);
  s.Frame();
  const ui::Element* lbl = s.Find("history-loading");
  ASSERT_NE(lbl, nullptr);
  EXPECT_NE(s.Find("spin"), nullptr);
  ASSERT_NE(s.Find("lbl"), nullptr);
  EXPECT_EQ(s.Find("lbl")->text, "Loading history…");
  EXPECT_TRUE(s.props.SubtitleMuted) << "the count shown is the last search's";
  s.service->Open();
  ASSERT_TRUE(s.FramesUntil([&] { return !s.v().live->history.foregroundLoading; }));
  s.Frame();
  EXPECT_EQ(s.Find("history-loading"), nullptr);
  EXPECT_FALSE(s.props.SubtitleMuted);
}

// Quick Look shows the selected picture under its title on one line, its
// action named for the kind; the action copies the item through the
// service.
TEST(HistoryWorkspace, QuickLookCopiesTheSelectedItemThroughTheService) {
  for (const auto& [kind, action] : {std::pair{"image", "Copy image"}, std::pair{"files", "Copy files"}}) {
    testing::Window w;
    w.view.language = "en";
    entry e;
    e.id = "q1";
    e.kind = kind;
    e.title = "shot\nof the day";
    e.generatedTitle = false;
    e.image = ui::Bitmap::FromRGBA(4, 4, std::vector<uint8_t>(64, 200));
    w.view.entries = {e};
    w.view.selected = "q1";
    w.view.quickLook = true;
    ui::HeadlessWindow win{w.clock, 1100, 720};
    const desktopkit::Kit kit = desktopkit::For(false);
    auto frame = [&] {
      win.Frame([&](ui::Ui& ui) {
        kit.ScaledUiRoot(ui, [&] { historyWorkspace(ui, historyViewOf(w.view), false, nullptr).overlay(); }, 1);
      });
    };
    frame();
    const ui::Element* title = win.ui().Find("title");
    ASSERT_NE(title, nullptr) << kind;
    EXPECT_EQ(title->text, "shot of the day") << kind;
    const ui::Element* primary = win.ui().Find("primary");
    ASSERT_NE(primary, nullptr) << kind;
    std::string label;
    for (const ui::Element& el : win.ui().elements()) {
      if (!el.text.empty() && el.rect.x >= primary->rect.x && el.rect.y >= primary->rect.y &&
          el.rect.x < primary->rect.x + primary->rect.w && el.rect.y < primary->rect.y + primary->rect.h)
        label = el.text;
    }
    EXPECT_EQ(label, action) << kind;
    win.Click(primary->rect.x + primary->rect.w / 2, primary->rect.y + primary->rect.h / 2);
    frame();
    EXPECT_TRUE(w.FramesUntil([&] { return w.service->Count("POST /v1/history/q1/use") == 1; })) << kind;
  }
}

// The toolbar's count: the service's count of the window's search once it
// is known, else the places the window reaches, with "+" while more pages
// exist (a window deep in the history starts past its offset).
// The selection is looked up several times a frame and remembered between
// lookups: whatever the window did meanwhile, the entry found is the one
// listed now under the selected id, else the retained one.
TEST(HistoryWorkspace, TheSelectedEntryIsTheOneListedNowWhateverTheWindowDid) {
  liveState live;
  viewState v;
  v.live = &live;
  auto row = [](const char* id) {
    entry e;
    e.id = id;
    return e;
  };
  v.entries = {row("a"), row("b"), row("c")};
  v.selected = "b";
  ASSERT_EQ(selectedHistoryEntry(v), &v.entries[1]);

  std::swap(v.entries[0], v.entries[1]);  // moved within the same window
  EXPECT_EQ(selectedHistoryEntry(v), &v.entries[0]);

  v.selected = "x";
  EXPECT_EQ(selectedHistoryEntry(v), nullptr) << "neither listed nor retained";
  live.history.retained = row("x");
  EXPECT_EQ(selectedHistoryEntry(v), &*live.history.retained) << "not listed: the retained one";

  // A window applied in place: same rows' storage and count, x now listed.
  v.entries[2] = row("x");
  ++live.history.appliedSerial;
  EXPECT_EQ(selectedHistoryEntry(v), &v.entries[2]) << "listed again: the row, not the retained copy";

  v.entries = {row("d"), row("e")};
  EXPECT_EQ(selectedHistoryEntry(v), &*live.history.retained);
  v.entries.push_back(row("x"));  // a further page
  EXPECT_EQ(selectedHistoryEntry(v), &v.entries[2]);

  v.live = nullptr;  // a view without a mirror
  v.entries = {row("x"), row("y")};
  EXPECT_EQ(selectedHistoryEntry(v), &v.entries[0]);
  v.selected.clear();
  EXPECT_EQ(selectedHistoryEntry(v), nullptr);
}

TEST(HistoryWorkspace, TheResultCountIsTheServicesCountElseALowerBound) {
  liveState live;
  viewState v;
  v.live = &live;
  HistorySearchQuery all;
  all.tag_match = "all";
  HistorySearchQuery pinned = all;
  pinned.tags = {"favorite"};
  struct Case {
    const char* nav;
    int64_t offset;
    const char* cursor;
    std::optional<uint64_t> allCount, pinnedCount;
    const char* want;
  } cases[] = {
      {"all", 0, "", std::nullopt, std::nullopt, "500"},
      {"all", 0, "next", std::nullopt, std::nullopt, "500+"},
      {"all", 60000, "next", std::nullopt, std::nullopt, "60500+"},
      {"all", 0, "next", 1000000, std::nullopt, "1000000"},
      {"pinned", 0, "next", 1000000, std::nullopt, "500+"},
      {"pinned", 0, "next", 1000000, 7250, "7250"},
      {"pinned", 0, "next", std::nullopt, std::nullopt, "500+"},
  };
  for (const Case& c : cases) {
    v.nav = c.nav;
    live.history.windowOffset = c.offset;
    live.history.cursor = c.cursor;
    live.catalogue.countsForTesting().clear();
    if (c.allCount) live.catalogue.countsForTesting()[all] = *c.allCount;
    if (c.pinnedCount) live.catalogue.countsForTesting()[pinned] = *c.pinnedCount;
    EXPECT_EQ(historyResultCount(historyViewOf(v), 500), c.want) << c.nav << " " << c.offset << " " << c.cursor;
  }
  // The sidebar's count of the favourites, kept without a match word.
  HistorySearchQuery favourites;
  favourites.tags = {"favorite"};
  live.catalogue.sidebarCountsForTesting()[favourites] = 42;
  v.nav = "pinned";
  EXPECT_EQ(historyResultCount(historyViewOf(v), 500), "42");
}

// The responsive flags are the window frame's: host widths and zoom narrow
// the toolbar, and a filter panel open as it turns narrow hands the
// toolbar to the search; in a compact window the card-size slider stays
// hidden and a sidebar choice hides the sidebar.
TEST(HistoryWorkspace, TheFramesResponsiveFlagsShapeTheToolbarAndTheSidebar) {
  struct Case {
    float trailing;
    int zoom;
    bool takeover;
  } cases[] = {{700, 0, true}, {300, 5, true}, {300, 0, false}};
  for (const Case& c : cases) {
    Shell s;
    s.service->Add(3);
    s.Start();
    ASSERT_TRUE(s.FramesUntil([&] { return s.Find("i3") != nullptr; }));
    EXPECT_FALSE(s.props.SearchTakeover);
    s.v().hostTrailingW = c.trailing;
    s.v().zoomStep = c.zoom;
    s.v().filterOpen = true;
    s.Frame();
    EXPECT_EQ(s.props.SearchTakeover, c.takeover) << c.trailing << " " << c.zoom;
    EXPECT_EQ(s.v().narrowSearchOpen, c.takeover) << c.trailing << " " << c.zoom;
    s.v().hostTrailingW = 0;
    s.v().zoomStep = 0;
    s.Frame();
    EXPECT_FALSE(s.v().narrowSearchOpen) << "a toolbar wide again gives the search back";
  }

  for (const bool compact : {false, true}) {
    Shell s;
    s.service->Add(3);
    s.Start();
    s.v().compact = compact;
    s.v().layout = "grid";
    ASSERT_TRUE(s.FramesUntil([&] { return s.Find("i3") != nullptr && s.Find("pinned") != nullptr; }));
    const ui::Element* reveal = s.Find("card-size-reveal");
    ASSERT_NE(reveal, nullptr);
    EXPECT_EQ(reveal->role == "presentation", compact) << "the card-size slider only outside a compact window";
    const ui::Element* pinned = s.Find("pinned");
    s.win.Click(pinned->rect.x + pinned->rect.w / 2, pinned->rect.y + pinned->rect.h / 2);
    s.Frame();
    EXPECT_EQ(s.v().nav, "pinned");
    EXPECT_EQ(s.v().sidebarHidden, compact) << "a choice hides the sidebar of a compact window only";
  }
}

// The card-size slider's outlined square ("large") is painted, kept from
// assistive technology; leaving the grid, the slider slides away, still
// painted while it goes but hidden from assistive technology at once.
TEST(HistoryWorkspace, TheCardSizeSquareIsPaintedAndTheSliderSlidesAwayFromTheGrid) {
  Shell s;
  s.service->Add(3);
  s.Start();
  s.v().layout = "grid";
  ASSERT_TRUE(s.FramesUntil([&] { return s.Find("i3") != nullptr; }));
  s.clock.Advance(300ms);
  s.Frame();
  ASSERT_NE(s.Find("large"), nullptr);
  EXPECT_TRUE(s.Shows({"card-size-group", "large"}));
  EXPECT_EQ(s.Find("large")->role, "presentation");
  EXPECT_TRUE(s.Find("card-size-reveal")->role.empty()) << "shown: the slider is there for everyone";

  s.v().layout = "list";
  s.Frame();
  s.clock.Advance(80ms);
  s.Frame();
  const ui::Element* reveal = s.Find("card-size-reveal");
  ASSERT_NE(reveal, nullptr);
  EXPECT_GT(reveal->rect.w, 0);
  EXPECT_LT(reveal->rect.w, 124);
  EXPECT_EQ(reveal->role, "presentation");
  EXPECT_TRUE(s.Shows({"card-size-reveal", "card-size-group"})) << "it slides away on screen";
  s.clock.Advance(300ms);
  s.Frame();
  EXPECT_EQ(s.Find("card-size-group"), nullptr);
  EXPECT_EQ(s.Find("card-size-reveal")->rect.w, 0);
}

// A choice in the sidebar scopes the history: a tag or a device (each
// clearing the other), the favourites (clearing the search's favourite
// condition); the tag section's action opens the tag sheet and the
// devices' action the approval queue or the devices workspace.
TEST(HistoryWorkspace, SidebarChoicesScopeTheHistory) {
  desktopkit::testutil::Harness h(false, 320, 800);
  viewState v;
  v.language = "en";
  v.tags = {historyTag{.id = "work", .sidebar = true, .name = "work", .color = "blue"}};
  device local, phone;
  local.id = "local";
  phone.id = "d1";
  phone.name = "Phone";
  v.devices = {local, phone};
  std::vector<std::string> opened;
  v.history.openPendingDevice = [&](const std::string& id) { opened.push_back(id); };
  auto frame = [&] {
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
      ui::Style box;
      box.width = 260;
      box.height = 760;
      box.align_items = ui::Align::Stretch;
      ui.Key("sidebar-box");
      ui.Open(ui::Kind::Box, box);
      historySidebar(ui, v, false, nullptr);
      ui.Close();
    });
  };
  auto click = [&](std::initializer_list<std::string_view> path) {
    frame();
    const ui::Element& e = h.At(path);
    ASSERT_GT(e.rect.w, 0) << *path.begin();
    ASSERT_GT(e.rect.h, 0) << *path.begin();
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
    frame();
  };
  v.notice = "old";
  click({"device:d1"});
  EXPECT_EQ(v.nav, "device:d1");
  EXPECT_EQ(v.source, "d1");
  EXPECT_EQ(v.notice, "");
  click({"tag:work"});
  EXPECT_EQ(v.tag, "work");
  EXPECT_EQ(v.source, "") << "a tag scope clears the device";
  click({"device:d1"});
  EXPECT_EQ(v.source, "d1");
  EXPECT_EQ(v.tag, "") << "a device scope clears the tag";
  v.search.favorite = true;
  click({"pinned"});
  EXPECT_EQ(v.nav, "pinned");
  EXPECT_EQ(v.source, "");
  EXPECT_FALSE(v.search.favorite);
  EXPECT_EQ(v.page, "history");
  click({"tags", "action"});
  EXPECT_TRUE(v.tagsOpen);
  v.pending = {pendingDevice{.id = "p1"}};
  click({"devices", "action"});
  EXPECT_EQ(opened, std::vector<std::string>{""}) << "the approval queue";
  v.pending.clear();
  click({"devices", "action"});
  EXPECT_EQ(v.page, "devices");
  EXPECT_EQ(v.nav, "all");
  EXPECT_FALSE(v.sidebarHidden) << "not a compact window";
}

TEST(HistoryWorkspace, DeviceRowsAndSidebarChoices) {
  viewState v;
  v.language = "en";
  std::deque<desktopkit::NavStatusIcon> icons;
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
    desktopkit::SidebarNavItem item = sidebarDeviceItem(historyViewOf(v), d, icons);
    EXPECT_EQ(item.ID, "device:" + c.id);
    EXPECT_EQ(item.Icon, c.icon) << c.id;
    ASSERT_NE(item.StatusIcon, nullptr);
    EXPECT_EQ(item.StatusIcon->Label, c.status) << c.id;
  }
  device connecting;
  connecting.id = "x";
  deviceBinding b;
  b.state = "authorized";
  b.syncEnabled = true;
  b.connection = "connecting";
  connecting.bindings.push_back(b);
  EXPECT_EQ(sidebarDeviceItem(historyViewOf(v), connecting, icons).StatusIcon->Label, "Connecting");
}

}  // namespace
}  // namespace kivo::desktopui
