#include "app/desktop/internal/desktopui/quickpanel/quick_panel_host.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <mutex>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/quick_mirror.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

struct FakeEngine : PanelEngine {
  bool busy = false, canPaste = true, sent = false;
  std::string message;
  std::vector<bool> dismissals;
  std::vector<std::string> started;
  PanelEngineEvents events;
  bool Busy() const override { return busy; }
  bool CanPaste() const override { return canPaste; }
  bool Sent() const override { return sent; }
  std::string Message() const override { return message; }
  Status start(const std::string& id, bool, bool, bool, bool, std::function<void(bool)>) override {
    started.push_back(id);
    return Ok();
  }
  void Open() override {}
  bool Started() const override { return !started.empty(); }
  void Dismiss(bool restore) override {
    dismissals.push_back(restore);
    if (events.visible) events.visible(false);
    if (events.changed) events.changed();
  }
};

struct FakeWindow : PanelWindow {
  bool shown = false, destroyed = false;
  int* destroyedCount = nullptr;
  void Show() override { shown = true; }
  void Hide() override { shown = false; }
  void Destroy() override {
    destroyed = true;
    ++*destroyedCount;
  }
  bool IsVisible() const override { return shown; }
  bool HasFocus() const override { return shown; }
  void Redraw() override {}
  void Resize(int, int) override {}
};

// A host on fakes; posted work runs when the test drains the loop. Work is
// posted from the session's threads too (its mirror's worker wakes the
// window), as the real main loop allows.
struct Host {
  Host() : client("/nonexistent.sock") {
    ProcessPanelDeps d;
    d.client = &client;
    d.clock = &clock;
    d.settings = [this] { return settings; };
    d.post = [this](std::function<void()> fn) {
      std::lock_guard l(loop_mu);
      loop.push_back(std::move(fn));
    };
    d.newEngine = [this](const runtime::Context&, PanelEngineEvents ev) {
      auto e = std::make_unique<FakeEngine>();
      e->events = std::move(ev);
      e->message = nextMessage;
      engines.push_back(e.get());
      ++enginesMade;
      return std::unique_ptr<PanelEngine>(std::move(e));
    };
    d.newWindow = [this](quickPanelState&, std::optional<std::pair<int, int>> at, std::function<void()> closed) {
      auto w = std::make_unique<FakeWindow>();
      w->destroyedCount = &destroyed;
      positions.push_back(at);
      lastClosed = std::move(closed);
      return std::unique_ptr<PanelWindow>(std::move(w));
    };
    d.place = [this](const std::string& mode, int w, int h) -> std::optional<std::pair<int, int>> {
      placements.push_back(fmt::format("{} {}x{}", mode, w, h));
      return std::make_pair(10, 20);
    };
    d.onVisibility = [this](bool v) { visibility.push_back(v); };
    d.telemetry = [this](const observability::QuickPanelSample& s) { samples.push_back(s); };
    panel = std::make_unique<ProcessPanel>(std::move(d));
  }
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard l(loop_mu);
        if (loop.empty()) return;
        fn = std::move(loop.front());
        loop.pop_front();
      }
      fn();
    }
  }
  FakeEngine& engine() { return *static_cast<FakeEngine*>(panel->engine()); }

  runtime::FakeClock clock;
  api::Client client;
  api::Json settings = api::Json::object();
  std::mutex loop_mu;
  std::deque<std::function<void()>> loop;
  std::vector<FakeEngine*> engines;
  int enginesMade = 0, destroyed = 0;
  std::string nextMessage;
  std::vector<std::optional<std::pair<int, int>>> positions;
  std::vector<std::string> placements;
  std::vector<bool> visibility;
  std::vector<observability::QuickPanelSample> samples;
  std::function<void()> lastClosed;
  std::unique_ptr<ProcessPanel> panel;
};

// With no language configured a session speaks the first of the system's
// locales the catalogue has; a configured language wins.
TEST(QuickPanelHost, TheSessionSpeaksTheSystemsLanguageUnlessOneIsConfigured) {
  Host h;
  h.panel->SetPreferredLanguages({"fr-FR", "de-DE"});
  h.panel->Open(false);
  h.drain();
  ASSERT_NE(h.panel->state(), nullptr);
  EXPECT_EQ(h.panel->state()->tr("无法打开文件夹。"), "Der Ordner konnte nicht geöffnet werden.");
  h.panel->Hide();
  h.drain();
  h.settings["desktop"]["language"] = "ja";
  h.panel->Open(false);
  h.drain();
  ASSERT_NE(h.panel->state(), nullptr);
  EXPECT_EQ(h.panel->state()->tr("无法打开文件夹。"), "フォルダーを開けませんでした。");
}

TEST(QuickPanelHost, EachOpenIsAFreshSessionAndTheQueryAndChipsCarryOver) {
  Host h;
  h.settings["desktop"]["quick_panel_position"] = "cursor";
  h.panel->Open(false);
  h.drain();
  ASSERT_TRUE(h.panel->Visible());
  EXPECT_EQ(h.placements, (std::vector<std::string>{"cursor 380x366"}));
  quickPanelState* p = h.panel->state();
  p->query = "report";
  p->chips = {{.dimension = "tag", .value = "work", .label = "#work"}};
  p->windowZoom = 5;
  p->escape();  // clears the query and filters first
  EXPECT_TRUE(p->query.empty());
  p->query = "report";
  p->chips = {{.dimension = "tag", .value = "work", .label = "#work"}};
  h.panel->Hide();
  EXPECT_EQ(h.engine().dismissals, (std::vector<bool>{true}));
  h.drain();  // the release comes one loop turn later
  EXPECT_EQ(h.panel->state(), nullptr);
  EXPECT_EQ(h.destroyed, 1);
  EXPECT_EQ(h.panel->resume().query, "report");

  h.panel->Open(false);
  h.drain();
  p = h.panel->state();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(h.enginesMade, 2);
  EXPECT_EQ(p->query, "report");
  EXPECT_TRUE(p->selectQuery) << "the resumed query comes back selected";
  ASSERT_EQ(p->chips.size(), 1u);
  EXPECT_EQ(p->chips[0].value, "work");
  EXPECT_EQ(p->windowZoom, 5);
  EXPECT_EQ(h.placements.back(), "cursor 570x549");  // 380 × 1.5, 366 × 1.5
  h.panel->Close();
  // With the favourites flag the query goes.
  h.panel->Open(true);
  p = h.panel->state();
  EXPECT_TRUE(p->favoriteOnly);
  EXPECT_TRUE(p->query.empty());
  EXPECT_TRUE(p->chips.empty());
}

TEST(QuickPanelHost, EachSessionIsMeasuredFromPlacementToItsOutcome) {
  Host h;
  h.panel->Open(false);
  h.drain();
  std::vector<std::string> stages;
  for (const auto& s : h.samples) stages.push_back(s.event + "/" + s.stage);
  EXPECT_EQ(stages, (std::vector<std::string>{"open_stage/placement", "open_stage/window_create"}));
  EXPECT_EQ(h.samples[0].placement_mode, "center");
  h.samples.clear();
  h.panel->HideWithOutcome("dismissed_toggle");
  h.drain();
  ASSERT_EQ(h.samples.size(), 2u);
  EXPECT_EQ(h.samples[0].event, "open_attempt");
  EXPECT_EQ(h.samples[0].result, "cancelled");  // no frame was ever drawn
  EXPECT_EQ(h.samples[1].event, "session");
  EXPECT_EQ(h.samples[1].outcome, "dismissed_toggle");
  // A hidden session a new open replaces is "superseded".
  h.panel->Open(false);
  h.engine().busy = true;
  h.panel->Hide();
  h.drain();
  h.samples.clear();
  h.panel->Open(false);
  ASSERT_FALSE(h.samples.empty());
  EXPECT_EQ(h.samples[1].outcome, "superseded");
}

// The activation's context reaches the session's recorder: its trigger
// and warmth name the samples, the durations its sender measured come
// first and the time from its arrival is the dispatch stage. A re-raise
// with a trigger is one more attempt, of a panel already visible.
TEST(QuickPanelHost, AnActivationsContextMeasuresItsSessionAndAReraiseIsOneAttempt) {
  Host h;
  h.panel->OpenWithTelemetry(false, {.trigger = "cli",
                                     .warmth = "cold",
                                     .action = "open",
                                     .preIPC = 30ms,
                                     .targetCapture = 5ms,
                                     .processLaunch = 200ms,
                                     .receivedAt = std::chrono::steady_clock::now() - 40ms});
  h.drain();
  std::vector<std::string> stages;
  for (const auto& s : h.samples) {
    stages.push_back(s.event + "/" + s.stage);
    EXPECT_EQ(s.warmth, "cold") << s.stage;
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"open_stage/target_capture", "open_stage/process_launch",
                                              "open_stage/main_dispatch", "open_stage/placement",
                                              "open_stage/window_create"}));
  ASSERT_EQ(h.samples.size(), 5u);
  EXPECT_DOUBLE_EQ(h.samples[0].duration_seconds.value_or(0), 0.005);
  EXPECT_DOUBLE_EQ(h.samples[1].duration_seconds.value_or(0), 0.2);
  EXPECT_GE(h.samples[2].duration_seconds.value_or(0), 0.04);
  h.samples.clear();

  h.panel->OpenWithTelemetry(true, {.trigger = "hotkey", .action = "favorites"});
  h.drain();
  EXPECT_EQ(h.enginesMade, 1) << "the visible session stays";
  EXPECT_TRUE(h.panel->state()->favoriteOnly);
  ASSERT_EQ(h.samples.size(), 1u);
  EXPECT_EQ(h.samples[0].event, "open_attempt");
  EXPECT_EQ(h.samples[0].trigger, "hotkey");
  EXPECT_EQ(h.samples[0].warmth, "already_visible");
  EXPECT_EQ(h.samples[0].action, "favorites");
  EXPECT_EQ(h.samples[0].result, "succeeded");
  EXPECT_EQ(h.samples[0].code, "none");
  h.samples.clear();
  // Without a trigger a re-raise is nobody's attempt.
  h.panel->Open(false);
  h.drain();
  EXPECT_TRUE(h.samples.empty());
}

TEST(QuickPanelHost, AnOpenWhileVisibleReraisesAndAHiddenSessionIsSuperseded) {
  Host h;
  h.panel->Open(false);
  h.drain();
  quickPanelState* first = h.panel->state();
  h.panel->Open(true);
  h.drain();
  EXPECT_EQ(h.panel->state(), first);
  EXPECT_EQ(h.enginesMade, 1);
  EXPECT_TRUE(first->favoriteOnly);
  // Dismissed, its release still queued: a new open ends it first.
  h.engine().busy = true;  // a paste in flight holds the release back
  h.panel->Hide();
  h.drain();
  EXPECT_EQ(h.panel->state(), first);
  h.panel->Open(false);
  // A new session (not the old state's address: the allocator may hand the
  // freed one back): the old window is gone and a second engine was made.
  EXPECT_NE(h.panel->state(), nullptr);
  EXPECT_EQ(h.destroyed, 1);
  EXPECT_EQ(h.enginesMade, 2);
}

TEST(QuickPanelHost, OnlyAFailedActionOfTheSessionComesBackAsItsFailure) {
  struct Case {
    std::string name;
    bool act;
    bool sent;
    std::string message;
    std::string want;
  } cases[] = {
      {"a capture failure alone", false, false, "未找到原应用。请从其他应用使用全局快捷键打开面板。", ""},
      {"a failed paste", true, false, "剪贴板已变化。未发送粘贴指令。", "剪贴板已变化。未发送粘贴指令。"},
      {"a copy", true, false, "已复制", ""},
      {"a sent paste", true, true, "已粘贴", ""},
  };
  for (const auto& c : cases) {
    Host h;
    h.nextMessage = c.message;
    h.panel->Open(false);
    h.drain();
    quickPanelState* p = h.panel->state();
    p->rows = {qpEntry{.id = "a", .kind = "文本"}};
    if (c.act) p->restore(true, false, false);
    h.engine().sent = c.sent;
    h.engine().Dismiss(false);
    h.drain();
    EXPECT_EQ(h.panel->state(), nullptr) << c.name;
    EXPECT_EQ(h.panel->resume().pasteFailure, c.want) << c.name;
  }
}

TEST(QuickPanelHost, ACommittedMergeThatFailedReopensInMultiSelect) {
  for (bool committed : {true, false}) {
    Host h;
    h.nextMessage = "系统未确认发送粘贴指令。请检查目标应用后重试。";
    h.panel->Open(false);
    h.drain();
    quickPanelState* p = h.panel->state();
    p->rows = {qpEntry{.id = "a", .kind = "文本"}};
    p->restore(true, false, false);
    p->multiMode = true;
    p->multiIDs = {"a", "b"};
    p->mergeSepID = "comma";
    p->mergeReqID = "qp-merge-0011223344556677";
    p->mergeCommittedID = committed ? "merged-1" : "";
    h.engine().Dismiss(false);
    h.drain();
    h.panel->Open(false);
    p = h.panel->state();
    EXPECT_EQ(p->pasteFailure, "系统未确认发送粘贴指令。请检查目标应用后重试。");
    EXPECT_EQ(p->multiMode, committed);
    if (committed) {
      EXPECT_EQ(p->multiIDs, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(p->mergeSepID, "comma");
      EXPECT_EQ(p->mergeReqID, "qp-merge-0011223344556677");
      EXPECT_EQ(p->mergeCommittedID, "merged-1");
    }
  }
}

TEST(QuickPanelHost, AWindowClosedFromOutsideReleasesOnceWithoutDestroyingAgain) {
  Host h;
  h.panel->Open(false);
  h.drain();
  auto closed = h.lastClosed;
  closed();
  EXPECT_EQ(h.panel->state(), nullptr);
  EXPECT_EQ(h.destroyed, 0);
  closed();  // a second report finds no session
  EXPECT_EQ(h.visibility, (std::vector<bool>{false}));
  h.panel->Open(false);
  h.panel.reset();  // the process ends with the panel open
  EXPECT_EQ(h.destroyed, 1);
}

TEST(QuickPanelHost, TheEngineReportsTheOutcome) {
  Host h;
  h.panel->Open(false);
  h.engine().events.actionResult("dispatched", "paste");
  EXPECT_EQ(h.panel->state()->outcome, "pasted");
  h.engine().events.actionResult("succeeded", "copy");
  EXPECT_EQ(h.panel->state()->outcome, "copied");
  h.engine().events.visible(true);
  EXPECT_EQ(h.visibility, (std::vector<bool>{true}));
}

// --- the frame, drawn headless ---

struct Frame {
  Frame() : win(clock, 380, 366), flyout(clock, 248, 191) {
    p.syncSuggestions = [this](const ui::Rect& anchor, int height) { synced.emplace_back(anchor, height); };
    live.history.loaded = true;
    bridge.view = std::move(mirror);
    bridge.system = &engine;
    p.live = &bridge;
    p.visible = true;
    p.keyboard = true;
  }
  void draw() {
    win.Frame([this](ui::Ui& ui) {
      qpFrameDeps d;
      d.clock = &clock;
      renderPanel(ui, p, d);
    });
  }
  // The suggestion flyout's window, as the panel last sized it.
  void drawFlyout() {
    flyout.Frame([this](ui::Ui& ui) {
      qpFrameDeps d;
      d.clock = &clock;
      renderSuggestions(ui, p, d);
    });
  }
  void rows(int n, std::string kind = "文本") {
    p.rows.clear();
    for (int i = 0; i < n; ++i) {
      p.rows.push_back(qpEntry{.id = fmt::format("r{}", i), .title = fmt::format("item {}", i), .kind = kind});
    }
    p.entries = p.rows;
  }
  int countRows() {
    int n = 0;
    for (const auto& e : win.ui().elements()) n += e.key.starts_with("r") && e.key.size() > 1 && std::isdigit(e.key[1]);
    return n;
  }
  runtime::FakeClock clock;
  ui::HeadlessWindow win, flyout;
  std::vector<std::pair<ui::Rect, int>> synced;  // the flyout's anchor and height, per frame
  liveState live;
  // The panel's mirror over `live` and its rooms; the bridge owns it.
  std::unique_ptr<panelMirror> mirror = std::make_unique<panelMirror>(&live);
  quickMirrorRooms& v = mirror->rooms();
  quickLive bridge;
  FakeEngine engine;
  quickPanelState p;
};

TEST(QuickPanelFrame, OnlyTheRowsInViewAreBuiltAndEnterPastesTheSelection) {
  for (int n : {50, 50000}) {
    Frame f;
    f.rows(n);
    f.draw();
    EXPECT_GT(f.countRows(), 5) << n;
    EXPECT_LE(f.countRows(), 12) << n;
    f.win.Key("ArrowDown");
    f.draw();
    f.win.Key("Enter");
    f.draw();
    ASSERT_EQ(f.engine.started.size(), 1u) << n;
    EXPECT_EQ(f.engine.started[0], "r1");
  }
}

// The count names the rows loaded, with "+" while the service has more
// pages of them; it shows only while a query or a filter is set.
TEST(QuickPanelFrame, TheCountSaysWhenMorePagesExist) {
  Frame f;
  f.rows(50);
  f.draw();
  EXPECT_EQ(f.win.ui().Find("qp-count"), nullptr);
  f.p.kind = "文本";
  f.draw();
  const ui::Element* count = f.win.ui().Find("qp-count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->text, "50 条");
  f.live.history.cursor = "page-2";
  f.draw();
  count = f.win.ui().Find("qp-count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->text, "50+ 条");
}

// The failure line says the controller's message while its paste did not
// go out (a cancel aside), else the panel's own failure, and nothing without
// a controller. A closed panel offers to open again, its filters gone.
TEST(QuickPanelFrame, TheFailureLineAndTheClosedView) {
  Frame f;
  f.rows(3);
  struct Case {
    std::string message;
    bool sent;
    std::string own, want;
  } cases[] = {
      {"剪贴板已变化。未发送粘贴指令。", false, "", "剪贴板已变化。未发送粘贴指令。"},
      {"已取消", false, "无法打开文件夹。", "无法打开文件夹。"},
      {"剪贴板已变化。未发送粘贴指令。", true, "无法打开文件夹。", "无法打开文件夹。"},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    f.engine.message = c.message;
    f.engine.sent = c.sent;
    f.p.pasteFailure = c.own;
    f.draw();
    const ui::Element* line = f.win.ui().Find("paste-failure");
    EXPECT_EQ(line ? line->text : std::string(), c.want) << c.message << " " << c.own;
    if (line) {
      EXPECT_EQ(line->role, "alert");
    }
  }
  f.bridge.system = nullptr;
  f.p.pasteFailure = "无法打开文件夹。";
  f.draw();
  EXPECT_EQ(f.win.ui().Find("paste-failure"), nullptr);

  f.p.visible = false;
  f.p.query = "abc";
  f.p.kind = "文本";
  f.draw();
  const ui::Element* reopen = f.win.ui().Find("reopen");
  ASSERT_NE(reopen, nullptr);
  EXPECT_EQ(f.win.ui().Find("search"), nullptr);
  f.win.Click(reopen->rect.x + reopen->rect.w / 2, reopen->rect.y + reopen->rect.h / 2);
  f.draw();
  f.draw();
  EXPECT_TRUE(f.p.visible);
  EXPECT_EQ(f.p.query, "");
  EXPECT_EQ(f.p.kind, "");
  EXPECT_NE(f.win.ui().Find("search"), nullptr);
}

TEST(QuickPanelFrame, TheWheelScrollsTheListAndTheKeyboardBringsTheSelectionBack) {
  Frame f;
  f.rows(50000);
  f.draw();
  f.draw();
  auto firstRow = [&f] {
    int first = -1;
    for (const auto& e : f.win.ui().elements()) {
      if (e.key.size() > 1 && e.key[0] == 'r' && std::isdigit(e.key[1])) {
        int i = std::stoi(e.key.substr(1));
        if (first < 0 || i < first) first = i;
      }
    }
    return first;
  };
  EXPECT_EQ(firstRow(), 0);
  f.win.Wheel(190, 150, 300);  // ten rows down
  f.draw();
  EXPECT_EQ(firstRow(), 10);
  EXPECT_EQ(f.p.selected, 0);  // the wheel moves the view, not the selection
  EXPECT_LE(f.countRows(), 12);
  f.win.Wheel(190, 150, -1e6f);  // no further than the top
  f.draw();
  EXPECT_EQ(firstRow(), 0);
  f.win.Wheel(190, 150, 3000);
  f.draw();
  EXPECT_EQ(firstRow(), 100);
  f.win.Key("ArrowDown");
  f.draw();
  f.draw();
  EXPECT_EQ(f.p.selected, 1);
  EXPECT_EQ(firstRow(), 1);  // the selection is in view again, at the top edge
}

// A toolkit's input method delivers Space as typed text: with nothing
// typed it marks the selected row and the query stays empty; after a word
// it is a space of the query.
TEST(QuickPanelFrame, SpaceTypedAsTextMarksRowsWhileTheQueryIsEmpty) {
  Frame f;
  f.rows(3);
  f.draw();
  f.win.Type(" ");
  f.draw();
  f.win.Key("ArrowDown");
  f.win.Type(" ");
  f.draw();
  EXPECT_EQ(f.p.multiIDs, (std::vector<std::string>{"r0", "r1"}));
  EXPECT_EQ(f.p.query, "");
  EXPECT_FALSE(f.p.suppressSpaceText);
  f.win.Type("a b");
  f.draw();
  EXPECT_EQ(f.p.query, "a b");
  EXPECT_EQ(f.p.multiIDs.size(), 2u);
}

// The search field selects like any field: Ctrl+A takes the query, Ctrl+C
// with the query selected copies it (not the active row), and typing
// replaces it.
TEST(QuickPanelFrame, TheQuerySelectedIsCopiedAndTypedOver) {
  Frame f;
  f.rows(3);
  f.draw();
  f.win.Type("item");
  f.draw();
  f.win.clipboard() = "before";
  f.win.Key("a", ui::kCtrl);
  f.win.Key("c", ui::kCtrl);
  f.draw();
  f.draw();
  EXPECT_EQ(f.win.clipboard(), "item");
  EXPECT_TRUE(f.engine.started.empty());
  EXPECT_EQ(f.p.queryStart, 0);
  EXPECT_EQ(f.p.queryEnd, 4);
  f.win.Type("x");
  f.draw();
  EXPECT_EQ(f.p.query, "x");

  // Browsing the rows, a Space marks the active one; with the query
  // selected by the pointer it is typed over the query instead.
  f.win.Key("ArrowDown");
  f.draw();
  ASSERT_TRUE(f.p.listBrowsing);
  ui::Rect line;
  const auto& all = f.win.ui().elements();
  for (const ui::Element& e : all) {
    if (e.key == "text" && e.parent >= 0 && all[static_cast<size_t>(e.parent)].key == "search") line = e.rect;
  }
  ASSERT_GT(line.w, 0);
  f.win.Down(line.x + 0.5f, line.y + line.h / 2);
  f.draw();
  f.win.Move(line.x + 40, line.y + line.h / 2);
  f.win.Up(line.x + 40, line.y + line.h / 2);
  f.draw();
  f.win.Type(" ");
  f.draw();
  EXPECT_EQ(f.p.query, " ");
  EXPECT_TRUE(f.p.multiIDs.empty());
}

// The query the last session left comes back selected, as an address
// bar's does: the next letters start a new search (its rows then take
// Enter), not a longer one that matches nothing; a caret move keeps it to
// edit.
TEST(QuickPanelFrame, AResumedQueryIsReplacedByWhatIsTypedNext) {
  for (bool move_first : {false, true}) {
    Frame f;
    f.rows(3);
    f.p.query = "report";
    f.p.selectQuery = true;
    f.draw();
    f.draw();
    EXPECT_FALSE(f.p.selectQuery) << "one open selects it once";
    if (move_first) f.win.Key("ArrowRight");
    f.win.Type("ab");
    f.draw();
    EXPECT_EQ(f.p.query, move_first ? "reportab" : "ab");
    f.win.Type("c");
    f.draw();
    EXPECT_EQ(f.p.query, move_first ? "reportabc" : "abc") << "only the first edit replaces";
  }
}

TEST(QuickPanelFrame, TypingSearchesAfterTheDebounceAndTheEmptyViewSaysWhy) {
  Frame f;
  f.draw();
  ASSERT_NE(f.win.ui().Find("qp-empty-title"), nullptr);
  f.win.Type("abc");
  f.draw();
  EXPECT_EQ(f.p.query, "abc");
  EXPECT_NE(f.p.queryDue, runtime::TimePoint{});
  ASSERT_NE(f.win.ui().Find("qp-loading"), nullptr);  // the search is pending
  f.clock.Advance(300ms);
  f.draw();
  EXPECT_EQ(f.p.queryDue, runtime::TimePoint{});
  f.draw();
  ASSERT_NE(f.win.ui().Find("qp-empty"), nullptr);
  EXPECT_NE(f.win.ui().Find("clear-filters"), nullptr);
}

// The suggestions are drawn in their own flyout window, not the panel's:
// the panel's frame hands the flyout its anchor and height each frame.
TEST(QuickPanelFrame, APrefixWordShowsSuggestionsInTheFlyoutAndTabMakesTheChip) {
  Frame f;
  f.v.tags = {{"work", true, "work"}, {"home", false, "home"}};
  f.rows(3);
  f.draw();
  EXPECT_TRUE(f.synced.empty() || f.synced.back().second == 0);
  f.win.Type("#wo");
  f.draw();
  EXPECT_EQ(f.win.ui().Find("suggest-flyout-body"), nullptr) << "drawn in the panel";
  ASSERT_FALSE(f.synced.empty());
  const auto [anchor, height] = f.synced.back();
  EXPECT_EQ(height, suggestionFlyoutSize(f.p).second);
  EXPECT_GT(height, 0);
  EXPECT_EQ(anchor.w, 248);
  EXPECT_EQ(anchor.h, 48);
  EXPECT_EQ(anchor.x, std::lround(f.p.searchInputBounds.x) - 8);  // the word starts the query
  f.drawFlyout();
  ASSERT_NE(f.flyout.ui().Find("suggest-flyout-body"), nullptr);
  EXPECT_NE(f.flyout.ui().Find("suggest-tagwork"), nullptr);
  EXPECT_EQ(f.flyout.ui().Find("suggest-taghome"), nullptr);
  EXPECT_EQ(f.flyout.ui().Find("suggest-more"), nullptr);
  f.win.Key("Tab");
  f.draw();
  f.draw();
  EXPECT_EQ(f.p.query, "");
  ASSERT_EQ(f.p.chips.size(), 1u);
  EXPECT_NE(f.win.ui().Find("tagwork"), nullptr);  // the chip in the search row
  EXPECT_EQ(f.synced.back().second, 0) << "the flyout hides";
  // Escape from an empty query with a chip clears the filters first.
  f.win.Key("Escape");
  f.draw();
  EXPECT_TRUE(f.p.chips.empty());
  EXPECT_TRUE(f.p.visible);
}

// A click on a flyout row accepts its condition and the panel redraws
// with the chip; the pointer over a row focuses it, and a key moving the
// focus asks the flyout to redraw. Above the field the best suggestion is
// the lowest row, below it the highest.
TEST(QuickPanelFrame, TheFlyoutsRowsFocusUnderThePointerAndAClickAppliesOne) {
  Frame f;
  int updates = 0, flyoutRedraws = 0;
  f.p.onUpdate = [&] { ++updates; };
  f.p.suggestInvalidate = [&] { ++flyoutRedraws; };
  f.rows(3);
  f.draw();
  f.win.Type("/");
  f.draw();
  ASSERT_EQ(f.p.suggestions().size(), 5u);
  const std::string best = "suggest-type" + f.p.suggestions()[0].value;
  const std::string fifth = "suggest-type" + f.p.suggestions()[4].value;
  auto y = [&](const std::string& key) {
    const ui::Element* e = f.flyout.ui().Find(key);
    return e ? e->rect.y : -1.0f;
  };
  for (bool below : {true, false}) {
    f.p.suggestBelow = below;
    f.drawFlyout();
    ASSERT_GE(y(best), 0) << below;
    EXPECT_EQ(y(best) < y(fifth), below) << "the best suggestion is next to the field";
  }
  const ui::Element* row = f.flyout.ui().Find(fifth);
  ASSERT_NE(row, nullptr);
  const float cx = row->rect.x + row->rect.w / 2, cy = row->rect.y + row->rect.h / 2;
  f.flyout.Move(cx, cy);
  f.drawFlyout();
  EXPECT_TRUE(f.p.suggestFocused);
  EXPECT_EQ(f.p.suggestCursor, 4);
  // A key moves the focus on: the flyout is asked to redraw.
  const int before = flyoutRedraws;
  f.win.Key("ArrowDown");
  f.draw();
  EXPECT_GT(flyoutRedraws, before);
  f.drawFlyout();
  const std::string value = f.p.suggestions()[4].value;
  const int updatesBefore = updates;
  f.flyout.Click(cx, cy);
  f.drawFlyout();
  EXPECT_EQ(f.p.kind, value) << "the clicked type is the filter";
  EXPECT_EQ(f.p.query, "");
  EXPECT_FALSE(f.p.suggestOpen);
  EXPECT_GT(updates, updatesBefore) << "the panel redraws with the filter";
  f.draw();
  EXPECT_EQ(f.synced.back().second, 0);
}

// The satellite lines up beside the previewed row: a frame that moves the
// active row, or changes what the satellite shows, tells the window host
// once; a frame that changes neither tells it nothing.
TEST(QuickPanelFrame, TheSatellitesHostHearsOnceWhenTheActiveRowMoves) {
  Frame f;
  int updates = 0;
  f.p.onUpdate = [&] { ++updates; };
  f.rows(5);
  f.p.previewID = "r0";
  for (int i = 0; i < 3; ++i) f.draw();
  ASSERT_GE(updates, 1) << "the host never heard of the satellite";
  const ui::Rect first = f.p.satelliteAnchor;
  EXPECT_EQ(first.w, 380);
  EXPECT_GT(first.h, 0);
  const int settled = updates;
  f.draw();
  EXPECT_EQ(updates, settled) << "nothing moved";
  // The second row becomes the previewed one, with no update of its own:
  // the frame tells the host.
  f.p.selected = 1;
  f.p.previewID = "r1";
  f.draw();
  f.draw();
  EXPECT_EQ(updates, settled + 1);
  EXPECT_GT(f.p.satelliteAnchor.y, first.y) << "the band is the second row";
  // In multi-select the satellite stands beside the whole panel.
  f.p.multiMode = true;
  f.draw();
  EXPECT_EQ(f.p.satelliteAnchor, (ui::Rect{0, 0, 380, 366}));
  // Nothing to preview: the host is not asked.
  f.p.multiMode = false;
  f.p.previewID.clear();
  const int before = updates;
  f.draw();
  EXPECT_EQ(updates, before);
}

// The action menu has the satellite's window, not the panel's: the panel
// frame draws none of it and tells the satellite's host the menu's width;
// in the satellite the keyboard's row is marked, Down (the panel's key)
// moves the mark, and a click on a row runs it.
TEST(QuickPanelFrame, TheActionMenuIsDrawnInTheSatelliteAndAClickThereRunsItsRow) {
  Frame f;
  f.rows(3);
  int told = 0;
  f.p.onUpdate = [&] {
    ++told;
    const auto [w, h] = satelliteSize(f.p);
    f.p.satelliteWidth = w;
    f.p.satelliteHeight = h;
  };
  f.draw();
  f.draw();
  f.p.openActions();
  ASSERT_EQ(f.p.menu, "main");
  const int before = told;
  f.draw();
  EXPECT_GT(told, before) << "the host never heard of the menu";
  EXPECT_EQ(f.p.satelliteWidth, 380);
  for (const char* key : {"sat-menu", "paste", "copy", "qp-menu", "menu-paste"}) {
    EXPECT_EQ(f.win.ui().Find(key), nullptr) << key << " is drawn in the panel";
  }
  ui::HeadlessWindow sat(f.clock, f.p.satelliteWidth, f.p.satelliteHeight);
  auto drawSat = [&] { sat.Frame([&](ui::Ui& ui) { renderSatellite(ui, f.p, {}); }); };
  drawSat();
  const ui::Element* paste = sat.ui().Find("paste");
  ASSERT_NE(paste, nullptr);
  EXPECT_EQ(paste->label, "粘贴到原应用");
  EXPECT_EQ(paste->style.background, qpPaletteFor(desktopkit::For(false)).accent) << "the first row is the keyboard's";
  ASSERT_NE(sat.ui().Find("satellite-scroll-main-r0"), nullptr);
  // Down reaches the panel's model, and the mark moves in the satellite.
  f.p.navigate(true);
  drawSat();
  EXPECT_EQ(sat.ui().Find("paste")->style.background.a, 0);
  EXPECT_NE(sat.ui().Find("plain")->style.background.a, 0);
  // Every row fits: the window is as tall as the menu.
  const ui::Element* last = sat.ui().Find("settings");
  ASSERT_NE(last, nullptr);
  EXPECT_LE(last->rect.y + last->rect.h, static_cast<float>(f.p.satelliteHeight) - 30);
  // A click on "copy" copies the active row, and the menu closes.
  const ui::Element* copy = sat.ui().Find("copy");
  ASSERT_NE(copy, nullptr);
  sat.Click(copy->rect.x + copy->rect.w / 2, copy->rect.y + copy->rect.h / 2);
  drawSat();
  EXPECT_EQ(f.engine.started, (std::vector<std::string>{"r0"}));
  EXPECT_TRUE(f.p.menu.empty());
}

TEST(QuickPanelFrame, TitleMarksJoinAndServerRangesWinWhenSettled) {
  qpEntry e{.title = "xABAB"};
  auto spans = qpMarkedSpans("ab", false, true, e, ui::Color::Rgba(0, 0, 0), ui::Color::Rgba(0, 0, 0));
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].text, "x");
  EXPECT_EQ(spans[1].text, "ABAB");
  EXPECT_TRUE(spans[1].background.has_value());
  e.title = "a\nb中c";
  e.highlights = {{3, 4}};
  spans = qpMarkedSpans("a", false, false, e, ui::Color::Rgba(0, 0, 0), ui::Color::Rgba(0, 0, 0));
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].text, "a b");
  EXPECT_EQ(spans[1].text, "中");
  EXPECT_TRUE(spans[1].background.has_value());
}

TEST(QuickPanelFrame, PreviewsAreCutAtTheirBounds) {
  EXPECT_EQ(qpPreviewCut("short", 64, 5), "short");
  EXPECT_EQ(qpPreviewCut("a\nb\nc\nd", 64, 2), "a\nb…");
  EXPECT_EQ(qpPreviewCut("中文字", 4, 9), "中…");  // never inside a character
  std::string huge(1 << 20, 'x');
  EXPECT_EQ(qpPreviewCut(huge, 64 * 1024, 500).size(), 64 * 1024 + std::string("…").size());

  Frame f;
  f.rows(2);
  f.p.previewID = "r1";
  for (int i = 0; i < 20000; ++i) f.p.entries[1].text += "a line of the preview\n";
  ui::HeadlessWindow sat(f.clock, 300, 366);
  sat.Frame([&](ui::Ui& ui) { renderSatellite(ui, f.p, {}); });
  const ui::Element* body = sat.ui().Find("preview-body");
  ASSERT_NE(body, nullptr);
  f.p.previewID.clear();
  sat.Frame([&](ui::Ui& ui) { renderSatellite(ui, f.p, {}); });
  EXPECT_EQ(sat.ui().Find("preview-body"), nullptr);
}

TEST(QuickPanelFrame, FileNamesAndExtensionBadges) {
  struct Case {
    std::string text, title, name, badge;
  } cases[] = {
      {"/tmp/report.final.pdf", "", "/tmp/report.final.pdf", "PDF"},
      {"archive.tar.gz", "", "archive.tar.gz", "GZ"},
      {".bashrc", "", ".bashrc", ""},
      {"file.", "", "file.", ""},
      {"movie.matroska", "", "movie.matroska", ""},
      {"a.txt\nb.txt", "", "", "TXT"},
      {"", " C:\\x\\y.Doc ", "C:\\x\\y.Doc", "DOC"},
  };
  for (const auto& c : cases) {
    qpEntry e{.title = c.title, .text = c.text};
    EXPECT_EQ(qpSingleFileName(e), c.name) << c.text;
    EXPECT_EQ(qpFileExtensionBadge(e), c.badge) << c.text;
  }
}

}  // namespace
}  // namespace kivo::desktopui

namespace kivo::desktopui {
namespace {

// "cut: " and the text when the first text at or below `at` was cut with an
// ellipsis where it was placed, "" when it shows whole, "<none>" without one.
std::string cutText(ui::HeadlessWindow& win, const ui::Element* at) {
  if (!at) return "<none>";
  const auto& els = win.ui().elements();
  std::vector<const ui::Element*> todo{at};
  while (!todo.empty()) {
    const ui::Element* e = todo.back();
    todo.pop_back();
    std::string text = e->text;
    for (const ui::Span& sp : e->spans) text += sp.text;
    if (e->kind == ui::Kind::Text && !text.empty()) {
      return e->text_block && e->text_block->ellipsized() ? "cut: " + text : "";
    }
    for (auto c = e->children.rbegin(); c != e->children.rend(); ++c) todo.push_back(&els[static_cast<size_t>(*c)]);
  }
  return "<none>";
}

// The panel's own labels are never cut, in English or in German (the
// longest): the favourite mark beside a long title, the search field's
// placeholder (drawn smaller on its line where it must be), the footer's
// buttons and the paste target (which takes a second line). A row's title
// is cut, as it may be.
TEST(QuickPanelFrame, ItsOwnLabelsAreNeverCutInEnglishOrGerman) {
  for (const char* lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    Frame f;
    f.v.language = lang;
    f.live.config.Config.Desktop.Language = lang;
    f.rows(3);
    f.p.rows[1].favorite = true;
    f.p.rows[1].title = "a long title of a clip that goes on well past the room of its row";
    f.p.rows[1].age = "12 min";
    f.p.entries = f.p.rows;
    f.p.targetName = [] { return std::string("Firefox"); };
    f.draw();
    f.draw();
    const ui::Element* row = f.win.ui().Find("r1");
    ASSERT_NE(row, nullptr);
    const ui::Element* star = nullptr;
    for (int c : row->children) {
      const ui::Element& e = f.win.ui().elements()[static_cast<size_t>(c)];
      if (e.text == "★") star = &e;
    }
    EXPECT_EQ(cutText(f.win, star), "") << "the favourite mark";
    EXPECT_NE(cutText(f.win, row), "") << "the long title is cut";
    EXPECT_EQ(cutText(f.win, f.win.ui().Find("search")), "") << "the placeholder";
    for (const char* key : {"qp-target", "multi-toggle", "actions"}) {
      EXPECT_EQ(cutText(f.win, f.win.ui().Find(key)), "") << key;
    }
    EXPECT_NE(f.win.ui().Find("qp-target")->text.find("Firefox"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo::desktopui
namespace kivo::desktopui {
namespace {

// The search field holds one line: its placeholder, which names every
// prefix the field takes, shows whole on that line in every language, at
// the field's 15 where it fits and never below 11, at the text's own size
// and at a larger one.
TEST(QuickPanelFrame, TheSearchPlaceholderShowsWholeOnTheFieldsOneLineInEveryLanguage) {
  const std::string placeholder = "搜索，或输入 # 标签  / 类型  @ 设备  on: 时间";
  for (const i18n::Language& lang : i18n::SupportedLanguages()) {
    for (int textZoom : {-2, 0, 2, 4}) {
      SCOPED_TRACE(fmt::format("{} at text zoom {}", lang.code, textZoom));
      Frame f;
      f.v.language = std::string(lang.code);
      f.live.config.Config.Desktop.Language = std::string(lang.code);
      f.p.textZoom = textZoom;
      f.rows(3);
      f.draw();
      f.draw();
      const ui::Element* field = f.win.ui().Find("search");
      ASSERT_NE(field, nullptr);
      const std::string shown(i18n::Translate(lang.code, placeholder));
      const ui::Element* text = nullptr;
      for (const ui::Element& e : f.win.ui().elements()) {
        if (e.kind == ui::Kind::Text && e.text == shown && e.text_block) text = &e;
      }
      ASSERT_NE(text, nullptr) << "no placeholder \"" << shown << "\"";
      const float room = field->rect.w - field->style.padding.left - field->style.padding.right;
      SCOPED_TRACE(fmt::format("\"{}\" at {} in a room of {}: {} wide", shown, text->text_style.size, room,
                               text->text_block->width()));
      EXPECT_EQ(text->text_block->lines(), 1) << shown;
      EXPECT_FALSE(text->text_block->ellipsized()) << shown;
      EXPECT_LE(std::ceil(text->text_block->width()), room) << shown;
      EXPECT_GE(text->text_style.size, 10.0f - 0.01f) << shown;
      EXPECT_LE(text->text_style.size, 15.0f * (1 + textZoom / 10.0f) + 0.01f) << shown;
    }
  }
}

}  // namespace
}  // namespace kivo::desktopui

