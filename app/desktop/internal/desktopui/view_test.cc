#include "app/desktop/internal/desktopui/view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/activity_rail.h"
#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/main_window_services.h"
#include "app/desktop/internal/desktopui/mirror/live_search.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/text.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// A main window drawn headless over the fake service.
struct Frame {
  explicit Frame(int width = 1100, int height = 720, bool startTasks = false)
      : w(startTasks), win(w.clock, width, height) {
    w.view.language = "zh-CN";
    w.view.toasts = &toasts;
  }
  void Draw() {
    win.Frame([&](ui::Ui& ui) { view(ui, w.view); });
  }
  const ui::Element* Find(std::string_view key) { return win.ui().Find(key); }
  void Click(std::string_view key) {
    const ui::Element* e = Find(key);
    ASSERT_TRUE(e) << key;
    win.Click(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
    Draw();
  }
  testing::Window w;
  revorir::ToastStore toasts;
  ui::HeadlessWindow win;
  viewState& v = w.view;
};

TEST(MainWindowBreakpoints, TheLogicalWidthDecidesStrictly) {
  struct Case {
    int width, zoom;
    bool compact, ultraNarrow;
  } cases[] = {
      {899, 0, true, false}, {900, 0, false, false}, {539, 0, true, true},
      {540, 0, true, false}, {1200, 5, true, false}, {1300, -3, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " at step " << c.zoom);
    Frame f(c.width);
    f.v.zoomStep = c.zoom;
    f.Draw();
    EXPECT_EQ(f.v.compact, c.compact);
    EXPECT_EQ(f.v.ultraNarrow, c.ultraNarrow);
  }
  EXPECT_FLOAT_EQ(zoomScale(-3), 0.7f);
  EXPECT_FLOAT_EQ(zoomScale(9), 1.5f);  // clamped
}

TEST(MainWindowBreakpoints, OnlyACrossingOf900MovesTheSidebar) {
  viewState v;
  applyBreakpoints(v, 1000);
  EXPECT_FALSE(v.sidebarHidden);
  applyBreakpoints(v, 800);
  EXPECT_TRUE(v.sidebarHidden);
  v.sidebarHidden = false;  // reopened by hand while narrow
  applyBreakpoints(v, 700);
  EXPECT_FALSE(v.sidebarHidden);
  applyBreakpoints(v, 950);
  EXPECT_FALSE(v.sidebarHidden);
  EXPECT_FALSE(v.compact);
  v.sidebarHidden = true;  // hidden by hand while wide
  applyBreakpoints(v, 1200);
  EXPECT_TRUE(v.sidebarHidden);
  applyBreakpoints(v, 899);
  EXPECT_TRUE(v.sidebarHidden);
  applyBreakpoints(v, 900);
  EXPECT_FALSE(v.sidebarHidden);
}

TEST(MainWindowScheme, SystemFollowsTheHostAndUnknownIsLight) {
  viewState v;
  bool hostDark = true;
  const std::pair<std::string, bool> cases[] = {{"system", true}, {"dark", true}, {"light", false}, {"", false},
                                                {"sepia", false}};
  v.systemDark = [&] { return hostDark; };
  for (const auto& [theme, dark] : cases) {
    v.theme = theme;
    EXPECT_EQ(darkScheme(v), dark) << theme;
  }
  v.theme = "system";
  hostDark = false;
  EXPECT_FALSE(darkScheme(v));
  v.systemDark = nullptr;
  EXPECT_FALSE(darkScheme(v));
}

TEST(MainWindowView, DrawsTheShellRailAndAPlaceholderForAWorkspaceNotLanded) {
  Frame f;
  f.v.page = "nowhere";
  f.Draw();
  EXPECT_EQ(f.v.page, "history");
  EXPECT_TRUE(f.Find("workspace-shell"));
  EXPECT_TRUE(f.Find("activity-rail"));
  EXPECT_FALSE(f.Find("placeholder"));  // history keeps the mirror's rows
  f.v.page = "devices";
  f.Draw();
  EXPECT_TRUE(f.Find("placeholder"));

  int drawn = 0;
  f.v.hooks.devicesWorkspace = [&](viewState&, const workspaceContext& c) {
    ++drawn;
    workspaceFrame wf;
    wf.props.Title = "devices";
    wf.content = [&ui = c.ui] {
      ui.Key("devices-pane");
      ui.Open(ui::Kind::Box, {});
      ui.Close();
    };
    return wf;
  };
  f.Draw();
  EXPECT_EQ(drawn, 1);
  EXPECT_TRUE(f.Find("devices-pane"));
  EXPECT_FALSE(f.Find("placeholder"));
}

// Later siblings are drawn over earlier ones: the overlays come after the
// shell in their one order, the toaster over all of them.
TEST(MainWindowView, TheOverlaysFollowTheShellInTheirFixedOrder) {
  Frame f;
  f.toasts.Show("hello", {.ID = "t"});
  f.Draw();
  const auto& els = f.win.ui().elements();
  const ui::Element* shell = f.Find("workspace-shell");
  ASSERT_TRUE(shell);
  const int parent = shell->parent;
  std::vector<std::string> keys;
  for (const ui::Element& e : els) {
    if (e.parent == parent) keys.push_back(e.key);
  }
  const std::vector<std::string> want = {"workspace-shell",   "devices",  "tags",
                                         "action-result",     "confirm",  "about",
                                         "lightweight-close", "announcement-detail", "wayland-shortcuts"};
  ASSERT_GT(keys.size(), want.size()) << ::testing::PrintToString(keys);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + static_cast<long>(want.size())), want)
      << ::testing::PrintToString(keys);
  // What follows is the toaster, with the toast in it.
  bool toastAfter = false;
  for (const ui::Element& e : els) {
    if (e.text != "hello") continue;
    int top = static_cast<int>(&e - els.data());
    while (top >= 0 && els[top].parent != parent) top = els[top].parent;
    toastAfter = top >= 0 && els[top].key != "workspace-shell" &&
                 std::find(want.begin(), want.end(), els[top].key) == want.end() &&
                 top > f.Find("wayland-shortcuts") - els.data();
  }
  EXPECT_TRUE(toastAfter);
}

TEST(MainWindowView, PendingCountIsReportedOnlyWhenItChanges) {
  Frame f;
  std::vector<int64_t> told;
  f.v.lastPendingCount = -1;
  f.v.pendingCountChanged = [&](int64_t n) { told.push_back(n); };
  f.Draw();
  f.Draw();
  f.v.pending.push_back({});
  f.Draw();
  EXPECT_EQ(told, (std::vector<int64_t>{0, 1}));
}

// The audit workspace's toolbar at the window's first size (1100 x 720)
// in every language, with and without the window's own caption buttons
// (three at 142 px), with the reset button shown or not: every part of the
// row sits inside its 52 px strip, no two of its controls overlap, the
// search keeps at least its width (more where the row spares room for its
// placeholder) and no control's text is cut short; the heading gives way
// (its title may be cut, never below a readable width), and the management
// menu keeps its name when it has to show as an icon. Chinese and English
// with neither caption buttons nor the reset button show everything whole,
// the search's placeholder too.
TEST(AuditToolbar, FitsTheFirstWindowSizeInEveryLanguage) {
  for (const i18n::Language& lang : i18n::SupportedLanguages()) {
    for (const float caption : {0.f, 142.f}) {
      for (const bool reset : {false, true}) {
        const std::string name = fmt::format("{} caption {} reset {}", lang.code, caption, reset);
        Frame f;
        registerWorkspaces(f.v.hooks);
        f.v.language = std::string(lang.code);
        f.v.page = "audit";
        f.v.auditTrail.timeRange = reset ? "30d" : "7d";
        if (caption > 0) {
          f.v.hostTrailingW = caption;
          f.v.toolbarTrailing = [caption](ui::Ui& ui) {
            ui.Key("caption-buttons");
            ui.Open(ui::Kind::Box, {.width = caption, .height = 30, .shrink = 0});
            ui.Close();
          };
        }
        // The body and the toolbar's controls are measured in the first
        // frames; the row settles after them.
        for (int i = 0; i < 4; ++i) f.Draw();
        const auto& all = f.win.ui().elements();
        const ui::Element* bar = f.Find("split-toolbar");
        ASSERT_TRUE(bar) << name;
        const int barIndex = static_cast<int>(bar - all.data());
        auto inBar = [&](const ui::Element& e) {
          for (int p = e.parent; p >= 0; p = all[static_cast<size_t>(p)].parent) {
            if (p == barIndex) return true;
          }
          return false;
        };
        auto inside = [&](const ui::Element& e, std::string_view key) {
          for (int p = e.parent; p >= 0; p = all[static_cast<size_t>(p)].parent) {
            if (all[static_cast<size_t>(p)].key == key) return true;
          }
          return false;
        };
        const bool roomy = (lang.code == "zh-CN" || lang.code == "en") && caption == 0 && !reset;
        const ui::Rect b = bar->rect;
        for (const ui::Element& e : all) {
          if (!inBar(e) || e.style.absolute || e.rect.w <= 0 || e.rect.h <= 0) continue;
          // A longer language's placeholder may be cut where the row has
          // no room to spare for it; Chinese and English show it whole.
          if (!roomy && inside(e, "audit-search")) continue;
          if (!roomy && e.key == "t" && inside(e, "split-heading")) continue;
          EXPECT_GE(e.rect.x, b.x - 0.5f) << name << ": " << e.key;
          EXPECT_LE(e.rect.x + e.rect.w, b.x + b.w + 0.5f) << name << ": " << e.key;
          EXPECT_GE(e.rect.y, b.y - 0.5f) << name << ": " << e.key << " sticks out at the top";
          EXPECT_LE(e.rect.y + e.rect.h, b.y + b.h + 0.5f) << name << ": " << e.key;
          if (e.text_block) {
            EXPECT_FALSE(e.text_block->ellipsized()) << name << ": \"" << e.text << "\" is cut";
          }
        }
        // The row's parts side by side, left to right, none over the next.
        std::vector<const ui::Element*> parts;
        for (const char* key : {"split-heading", "audit-search"}) parts.push_back(f.Find(key));
        const ui::Element* tb = f.Find("audit-tb");
        ASSERT_TRUE(tb) << name;
        for (int c : tb->children) parts.push_back(&all[static_cast<size_t>(c)]);
        if (caption > 0) parts.push_back(f.Find("caption-buttons"));
        for (size_t i = 0; i < parts.size(); ++i) {
          ASSERT_TRUE(parts[i]) << name << ": part " << i;
          EXPECT_GT(parts[i]->rect.w, 0) << name << ": " << parts[i]->key;
          if (i == 0) continue;
          EXPECT_LE(parts[i - 1]->rect.x + parts[i - 1]->rect.w, parts[i]->rect.x + 0.5f)
              << name << ": " << parts[i - 1]->key << " runs over " << parts[i]->key;
        }
        EXPECT_GE(f.Find("audit-search")->rect.w, 240) << name;
        EXPECT_GE(parts[0]->rect.w, 90) << name << ": the heading";
        const std::string manage = f.v.tr("管理审计日志");
        bool named = false, labelled = false;
        for (const ui::Element& e : all) {
          if (!inside(e, "audit-management")) continue;
          named = named || (e.role == "button" && e.label == manage);
          labelled = labelled || e.text == manage;
        }
        EXPECT_TRUE(named) << name << ": the menu keeps its name";
        if (roomy) {
          EXPECT_TRUE(labelled) << name << ": the menu shows its label";
        }
      }
    }
  }
}

TEST(MainWindowKeys, EscapeStepsBackOnThePluginsPageButNotOnARepeat) {
  Frame f;
  switchWorkspace(f.v, "plugins");
  f.v.pluginSettings.id = "builtin.export";  // a page that exists: an unknown id goes back to the marketplace
  f.v.pluginWorkspace.formOpen = true;
  f.Draw();
  f.win.KeyDown("Escape");
  f.Draw();
  EXPECT_TRUE(f.v.pluginSettings.id.empty());
  EXPECT_FALSE(f.v.pluginWorkspace.formOpen);
  EXPECT_EQ(f.v.page, "plugins");
  f.win.KeyDown("Escape");  // the key is still held: an automatic repeat
  f.Draw();
  EXPECT_EQ(f.v.page, "plugins");
  f.win.KeyUp("Escape");
  f.Draw();
  f.win.Key("Escape");
  f.Draw();
  EXPECT_EQ(f.v.page, "history");
}

TEST(MainWindowKeys, AnOpenOverlaySuspendsEscapeButControlQStillQuits) {
  Frame f;
  int quits = 0;
  f.v.quit = [&] { ++quits; };
  f.v.prevWorkspace = "devices";
  f.v.page = "settings";
  f.v.quickLook = true;
  f.Draw();
  f.win.Key("Escape");
  f.Draw();
  EXPECT_EQ(f.v.page, "settings");
  f.win.Key("q", ui::kCtrl);
  f.Draw();
  EXPECT_EQ(quits, 1);
  f.v.quickLook = false;
  f.win.Key("Escape");
  f.Draw();
  EXPECT_EQ(f.v.page, "devices");
}

// On the history page Space opens Quick Look over a selected picture, and
// in Quick Look Space closes it again, as Escape does. The window's input
// method takes a plain Space press and hands it on as the text " " (its
// release still comes as a key); without one it is a key press. Either
// way the press that opened the dialog does not also close it.
TEST(MainWindowKeys, SpaceOpensQuickLookOverAPictureAndClosesItAgain) {
  using Press = std::function<void(ui::HeadlessWindow&)>;
  const Press keyPress = [](ui::HeadlessWindow& w) { w.Key("Space"); };
  const Press typed = [](ui::HeadlessWindow& w) { w.Type(" "); };
  const Press escape = [](ui::HeadlessWindow& w) { w.Key("Escape"); };
  struct Case {
    const char* name;
    Press open, close;
  } cases[] = {
      {"Space as a key", keyPress, keyPress},
      {"Space through the input method", typed, typed},
      {"Escape", typed, escape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    registerWorkspaces(f.v.hooks);
    entry e;
    e.id = "p";
    e.kind = "image";
    e.title = "shot";
    e.image = ui::Bitmap::FromRGBA(4, 4, std::vector<uint8_t>(64, 200));
    f.v.entries = {e};
    f.v.selected = "p";
    f.Draw();
    ASSERT_EQ(f.v.page, "history");
    c.open(f.win);
    f.Draw();
    f.win.KeyUp("Space");
    f.Draw();
    EXPECT_TRUE(f.v.quickLook);
    EXPECT_NE(f.Find("desktopkit.quicklook"), nullptr) << "shown";
    c.close(f.win);
    f.Draw();
    EXPECT_FALSE(f.v.quickLook);
    f.win.KeyUp("Space");
    f.Draw();
    EXPECT_FALSE(f.v.quickLook) << "the release reopens nothing";
    EXPECT_EQ(f.Find("desktopkit.quicklook"), nullptr) << "closed";
  }
}

TEST(MainWindowKeys, TheModalGuardCoversEveryListedOverlay) {
  const std::function<void(viewState&)> opens[] = {
      [](viewState& v) { v.quickLook = true; },
      [](viewState& v) { v.tagsOpen = true; },
      [](viewState& v) { v.tagEditor.open = true; },
      [](viewState& v) { v.actionResult.open = true; },
      [](viewState& v) { v.announcement.detailOpen = true; },
      [](viewState& v) { v.deviceTask = "invite"; },
      [](viewState& v) { v.confirm = std::string("?"); },
      [](viewState& v) { v.hooks.lightweightCloseOpen = [](const viewState&) { return true; }; },
      [](viewState& v) { v.hooks.aboutDialogsOpen = [](const viewState&) { return true; }; },
  };
  for (size_t i = 0; i < std::size(opens); ++i) {
    viewState v;
    EXPECT_FALSE(modalOpen(v));
    opens[i](v);
    EXPECT_TRUE(modalOpen(v)) << i;
  }
}

TEST(MainWindowRail, PickingTheCurrentWorkspaceTogglesTheSidebarAndAnotherSwitches) {
  Frame f;
  f.Draw();
  f.Draw();
  f.Click("audit");
  EXPECT_EQ(f.v.page, "audit");
  EXPECT_TRUE(f.v.audit.dirty);
  const bool hidden = f.v.sidebarHidden;
  f.Click("audit");
  EXPECT_EQ(f.v.sidebarHidden, !hidden);
  EXPECT_EQ(f.v.page, "audit");
}

TEST(MainWindowTags, TheManagerSheetListsBothSectionsWithItsSummary) {
  Frame f;
  projectTags(f.v, {"work"});
  f.v.tagsOpen = true;
  f.Draw();
  f.Draw();
  EXPECT_TRUE(f.Find("head-custom"));
  EXPECT_TRUE(f.Find("head-builtin"));
  EXPECT_TRUE(f.Find("row-work"));
  // The built-in types follow (the list builds those in view).
  bool builtin = false;
  for (const ui::Element& e : f.win.ui().elements()) builtin = builtin || e.key.starts_with("row-builtin:");
  EXPECT_TRUE(builtin);
  EXPECT_TRUE(f.Find("summary"));
  f.v.tagManager.filter = "nothing like it";
  f.Draw();
  EXPECT_TRUE(f.Find("empty"));
  EXPECT_FALSE(f.Find("row-work"));
  f.v.tagManager.filter.clear();
  f.w.clock.Advance(2s);  // the sheet has finished presenting
  f.Draw();
  f.Draw();
  f.Click("row-work");
  EXPECT_EQ(f.v.tagManager.selected, (std::vector<std::string>{"work"}));
  // The first swatch is the custom tag's: its popover opens under it.
  f.Click("swatch");
  EXPECT_EQ(f.v.tagManager.colorPop, "work");
  f.Draw();
  EXPECT_TRUE(f.Find("color-pop"));
  EXPECT_TRUE(f.Find("cp-purple"));
  f.Click("swatch");
  EXPECT_TRUE(f.v.tagManager.colorPop.empty());
}

// The history sidebar's 管理标签 as the window lays it out (no height set
// by hand): its press opens the manager sheet, and the sheet's Done closes
// it again.
// Each sidebar tag shows its own count, from the sidebar's counts or else
// the search's, none while neither knows it, and a count that changes
// shows in the next frame.
TEST(MainWindowTags, EachSidebarTagShowsItsOwnCount) {
  Frame f;
  registerWorkspaces(f.v.hooks);
  projectTags(f.v, {"work", "home", "trip"});
  for (historyTag& t : f.v.tags) t.sidebar = true;
  auto key = [](const std::string& tag) {
    HistorySearchQuery q;
    q.tags = {tag};
    q.tag_match = "all";
    return q;
  };
  f.v.live->catalogue.sidebarCountsForTesting()[key("work")] = 7;
  f.v.live->catalogue.countsForTesting()[key("home")] = 3;
  auto label = [&](const std::string& tag) {
    const ui::Element* e = f.Find("tag:" + tag);
    return e ? e->label : std::string("(not shown)");
  };
  f.Draw();
  f.Draw();
  ASSERT_EQ(f.v.page, "history");
  EXPECT_EQ(label("work"), "work, 7");
  EXPECT_EQ(label("home"), "home, 3");
  EXPECT_EQ(label("trip"), "trip");
  f.v.live->catalogue.sidebarCountsForTesting()[key("work")] = 8;
  f.v.live->catalogue.sidebarCountsForTesting()[key("trip")] = 1;
  f.Draw();
  EXPECT_EQ(label("work"), "work, 8");
  EXPECT_EQ(label("trip"), "trip, 1");
}

TEST(MainWindowTags, TheHistorySidebarsManageTagsOpensTheSheet) {
  Frame f;
  registerWorkspaces(f.v.hooks);
  projectTags(f.v, {"work"});
  f.Draw();
  f.Draw();
  ASSERT_EQ(f.v.page, "history");
  const ui::Element* manage = nullptr;
  const auto& all = f.win.ui().elements();
  for (const ui::Element& e : all) {
    if (e.role != "button" || e.label != "管理标签") continue;
    // Only the tags section's own action, not another 管理标签 elsewhere.
    for (int p = e.parent; p >= 0; p = all[static_cast<size_t>(p)].parent) {
      if (all[static_cast<size_t>(p)].key == "tags") manage = &e;
    }
  }
  ASSERT_NE(manage, nullptr) << "the tags section heading offers its action";
  ASSERT_GT(manage->rect.w, 0);
  f.win.Click(manage->rect.x + manage->rect.w / 2, manage->rect.y + manage->rect.h / 2);
  f.Draw();
  EXPECT_TRUE(f.v.tagsOpen) << "the press reached the sidebar's action";
  f.Draw();
  EXPECT_TRUE(f.Find("tag-manager-body"));
  EXPECT_TRUE(f.Find("row-work"));
  f.w.clock.Advance(2s);  // the sheet has finished presenting
  f.Draw();
  f.Draw();
  f.Click("done");
  EXPECT_FALSE(f.v.tagsOpen);
  f.Draw();  // the sheet starts leaving
  f.w.clock.Advance(2s);
  f.Draw();
  f.Draw();
  EXPECT_FALSE(f.Find("tag-manager-body"));
}

TEST(MainWindowConfirm, RequestDeleteNeedsIdsAndNamesTheCount) {
  viewState v;
  v.confirmDesc = "kept";
  requestDelete(v, {});
  EXPECT_TRUE(v.confirm.empty());
  v.confirmID = "device:x";
  requestDelete(v, {"a", "b"});
  EXPECT_EQ(v.confirm, "删除 2 条历史？");
  EXPECT_TRUE(v.confirmID.empty());
  EXPECT_EQ(v.confirmEntries, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.confirmDesc, "kept");
}

// Every workspace whose sidebar is a navigation list draws the window's
// one announcement card in that sidebar: history, devices, plug-ins and
// settings alike, as the window registers them.
TEST(MainWindowAnnouncements, TheCardShowsInTheSidebarOfEveryWorkspace) {
  for (const char* page : {"history", "devices", "plugins", "settings"}) {
    SCOPED_TRACE(page);
    Frame f;
    registerWorkspaces(f.v.hooks);
    f.v.page = page;
    announcement a;
    a.ID = "a1";
    a.Title = "维护通知";
    a.Severity = "warning";
    a.Content = "今晚维护。";
    f.v.announcement.remote = {a};
    f.v.announcement.remoteLoaded = true;
    // Past the card's entrance delay and its rise.
    for (int i = 0; i < 10; ++i) {
      f.Draw();
      f.w.clock.Advance(100ms);
    }
    f.Draw();
    const ui::Element* sidebar = f.Find("split-sidebar");
    ASSERT_TRUE(sidebar);
    ASSERT_FALSE(f.v.sidebarHidden);
    bool shown = false;
    for (const ui::Element& e : f.win.ui().elements()) {
      shown = shown || (e.text == "维护通知" && e.rect.w > 0 && e.rect.h > 0 && e.rect.x >= sidebar->rect.x &&
                        e.rect.right() <= sidebar->rect.right() + 0.5f && e.rect.y >= sidebar->rect.y &&
                        e.rect.bottom() <= sidebar->rect.bottom() + 0.5f);
    }
    EXPECT_TRUE(shown);
    EXPECT_TRUE(f.v.announcement.displayed);
  }
}

struct Confirmations : ::testing::Test {
  Frame f{1100, 720, true};
  liveState& live = f.w.live;
  // Confirms `id` and waits for the removal to report.
  void Confirm(const std::string& id) {
    f.w.service->ClearLog();
    f.v.confirm = "?";
    f.v.confirmID = id;
    ASSERT_TRUE(applyConfirmation(f.v));
    ASSERT_TRUE(f.w.FramesUntil([&] { return !live.busy; }));
  }
  bool Asked(const std::string& line) const { return f.w.service->CountExact(line) == 1; }
};

TEST_F(Confirmations, EachKindSendsItsRemovalWithTheKnownRevision) {
  device d;
  d.id = "dev1";
  d.revision = 4;
  deviceBinding b;
  b.id = "sync:a:b";
  b.revision = 7;
  d.bindings.push_back(b);
  f.v.devices.push_back(d);
  externalChannel c;
  c.id = "ch1";
  c.revision = 2;
  f.v.channels.push_back(c);

  Confirm("device:dev1");
  EXPECT_TRUE(Asked("DELETE /v1/peers/dev1?revision=4"));
  Confirm("device:ghost");  // known nowhere: the service decides
  EXPECT_TRUE(Asked("DELETE /v1/peers/ghost"));
  Confirm("binding:dev1:sync:a:b");  // only the first ":" splits
  EXPECT_EQ(f.w.service->Count("DELETE /v1/bindings/sync"), 1u);
  EXPECT_EQ(f.w.service->Count("DELETE /v1/bindings/") , 1u);
  const auto log = f.w.service->Log();
  auto removal = std::ranges::find_if(log, [](const std::string& l) { return l.starts_with("DELETE /v1/bindings/"); });
  ASSERT_NE(removal, log.end());
  EXPECT_NE(removal->find("revision=7"), std::string::npos) << *removal;
  Confirm("channel:ch1");
  EXPECT_TRUE(Asked("DELETE /v1/channels/ch1?revision=2"));
  Confirm("channel:gone");
  EXPECT_TRUE(Asked("DELETE /v1/channels/gone?revision=0"));
}

TEST_F(Confirmations, AConfirmationWhileAMutationRunsStaysPendingAndSaysSo) {
  live.busy = true;
  f.v.confirm = "移除？";
  f.v.confirmID = "channel:x";
  EXPECT_FALSE(applyConfirmation(f.v));
  live.busy = false;
  EXPECT_EQ(live.message, "操作正在处理中，请稍后重试。");
  ASSERT_FALSE(f.toasts.items().empty());
  EXPECT_EQ(f.toasts.items().back().id, "live-message");
  EXPECT_EQ(f.v.confirm, "移除？");
  EXPECT_EQ(f.w.service->Count("DELETE"), 0u);
}

TEST_F(Confirmations, ARemovalTheServiceNeverAnswersEndsAfter15sAsAFailure) {
  f.w.service->Hold("DELETE /v1/channels/");
  f.v.confirm = "移除？";
  f.v.confirmID = "channel:ch1";
  ASSERT_TRUE(applyConfirmation(f.v));
  // The request has arrived, so its deadline is set on the window's clock.
  ASSERT_TRUE(f.w.FramesUntil([&] { return f.w.service->Count("DELETE /v1/channels/ch1") == 1; }));
  f.w.clock.Advance(14s);
  for (int i = 0; i < 20; ++i) pollMirror(f.w.live, f.v);
  EXPECT_TRUE(live.busy) << "still within its 15 s";
  f.w.clock.Advance(1s);
  ASSERT_TRUE(f.w.FramesUntil([&] { return !live.busy; }));
  EXPECT_FALSE(live.message.empty());
  EXPECT_NE(live.message, "外部渠道已移除");
  for (const auto& t : f.toasts.items()) EXPECT_NE(t.title, "外部渠道已移除");
  f.w.service->Open();
}

// The window as installed asks the settings pages' questions through its
// own confirmation, translated, and runs the asked action on it (without
// that the storage page's clear button stays disabled).
TEST(MainWindowConfirm, TheSettingsPagesAskThroughTheWindowsConfirmation) {
  auto service = std::make_shared<testing::FakeService>();
  api::Client client("/nonexistent.sock");
  client.WrapTransport([service](std::shared_ptr<api::Transport>) { return service; });
  runtime::FakeClock clock;
  auto desktop = NewDesktop(runtime::Context::BackgroundWithClock(clock), &client, clock);
  installMainWindow(*desktop);
  viewState& v = desktop->d();
  v.language = "en";
  ASSERT_TRUE(v.settingsPages.requestConfirm);
  v.confirmEntries = {"left over"};
  v.settingsPages.requestConfirm(
      {.id = "history:clear-all", .title = "删除本机全部历史记录？", .description = "", .label = "确认清空"});
  EXPECT_EQ(v.confirm, "Delete all local history?");
  EXPECT_EQ(v.confirmLabel, "Confirm clear");
  EXPECT_EQ(v.confirmID, "history:clear-all");
  EXPECT_TRUE(v.confirmEntries.empty());
  int cleared = 0;
  v.hooks.clearAllHistory = [&](viewState&) { ++cleared; };
  EXPECT_TRUE(applyConfirmation(v));
  EXPECT_EQ(cleared, 1);
}

TEST_F(Confirmations, ClearAllGoesToItsHook) {
  int cleared = 0;
  f.v.hooks.clearAllHistory = [&](viewState&) { ++cleared; };
  f.v.confirmID = "history:clear-all";
  EXPECT_TRUE(applyConfirmation(f.v));
  EXPECT_EQ(cleared, 1);
}

// The frame as the window installs it: the clear-all confirmation starts
// the clear, and the lightweight-close notice is drawn and guards the
// window's keys.
TEST_F(Confirmations, TheRegisteredFrameClearsAllAndShowsTheLightweightNotice) {
  registerWorkspaces(f.v.hooks);
  f.v.confirmID = "history:clear-all";
  EXPECT_TRUE(applyConfirmation(f.v));
  EXPECT_TRUE(f.v.settingsPages.storage.clearing);
  ASSERT_TRUE(f.w.FramesUntil([&] { return !f.v.settingsPages.storage.clearing; }));

  f.v.settingsPages.lightweightClose.onConfirm = [](bool) {};
  ASSERT_FALSE(requestLightweightClose(f.v));
  f.Draw();
  bool shown = false;
  for (const ui::Element& e : f.win.ui().elements()) shown = shown || e.text == "轻量模式已开启";
  EXPECT_TRUE(shown);
  EXPECT_TRUE(f.v.hooks.lightweightCloseOpen(f.v));
}

TEST_F(Confirmations, TheAnnouncementsFetchRunsOnceDueAndLandsOnTheUiThread) {
  std::atomic<int> fetched{0};
  std::string asked;
  f.v.appVersion = "2.4.0-beta.1";
  f.v.announcement.fetchRemote = [&](const runtime::Context&, const std::string& version, const std::string& channel,
                                     const std::string&) -> Result<std::vector<announcement>> {
    ++fetched;
    asked = version + "/" + channel;
    announcement a;
    a.ID = "a1";
    a.Title = "t";
    a.Severity = "info";
    return std::vector<announcement>{a};
  };
  live.history.loaded = false;
  syncAnnouncements(f.v);
  EXPECT_FALSE(f.v.announcement.fetchInFlight);  // not before the mirror has loaded
  live.history.loaded = true;
  syncAnnouncements(f.v);
  ASSERT_TRUE(f.w.FramesUntil([&] { return f.v.announcement.remoteLoaded; }));
  EXPECT_EQ(fetched.load(), 1);
  EXPECT_EQ(asked, "2.4.0-beta.1/beta");
  ASSERT_EQ(f.v.announcement.remote.size(), 1u);
  syncAnnouncements(f.v);  // within 300 s: nothing
  f.w.clock.Advance(301s);
  syncAnnouncements(f.v);
  ASSERT_TRUE(f.w.FramesUntil([&] { return fetched.load() == 2 && !f.v.announcement.fetchInFlight; }));
}

}  // namespace
}  // namespace kivo::desktopui
