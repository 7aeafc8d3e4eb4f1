#include "app/desktop/internal/desktopui/desktop_window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;

struct Harness {
  explicit Harness(int width = 600)
      : win{clock, width, 400}, service(std::make_shared<testing::FakeService>()), client("/nonexistent.sock") {
    client.WrapTransport([s = service](std::shared_ptr<api::Transport>) { return s; });
  }
  void Start() { desktop = NewDesktop(runtime::Context::BackgroundWithClock(clock), &client, clock); }
  void Frame() { win.Frame([&](ui::Ui& ui) { desktop->View(ui, redraw, hidden); }); }
  bool FramesUntil(const std::function<bool()>& pred) {
    return WaitUntil(
        [&] {
          Frame();
          return pred();
        },
        10s);
  }
  const ui::Element* Row(const std::string& id) {
    const ui::Element* rows = win.ui().Find("history-rows");
    if (!rows) return nullptr;
    for (int c : rows->children) {
      if (win.ui().elements()[c].key == id) return &win.ui().elements()[c];
    }
    return nullptr;
  }
  size_t RowCount() {
    const ui::Element* rows = win.ui().Find("history-rows");
    return rows ? rows->children.size() : 0;
  }
  // Draws as a host does until the window rests: a frame for each redraw
  // asked and for each frame due (one due within a second is waited for on
  // the clock: a motion plays out). The mirror's reads are let finish
  // first. Returns what asked each frame: "redraw", or "frame " and what
  // the window asked it for.
  std::vector<std::string> DrawWhileAsked() {
    std::vector<std::string> drawn;
    for (int i = 0; i < 400; ++i) {
      EXPECT_TRUE(WaitUntil([&] { return desktop->live().runningTasks() == 0; }, 10s));
      const int asked = redraw->count();
      const std::optional<double> at = win.ui().NextFrameAt();
      if (asked != drawnAsked_) {
        drawnAsked_ = asked;
        drawn.push_back("redraw");
      } else if (at && *at <= win.NowMs()) {
        drawn.push_back("frame " + win.ui().NextFrameCause());
      } else if (at && *at - win.NowMs() <= 1000) {
        clock.Advance(std::chrono::milliseconds(static_cast<int64_t>(std::ceil(*at - win.NowMs()))));
        continue;
      } else if (base::testing::NeverHolds([&] { return redraw->count() != asked; }, 20ms)) {
        return drawn;
      } else {
        continue;
      }
      Frame();
    }
    ADD_FAILURE() << "the window never rested";
    return drawn;
  }

  runtime::FakeClock clock;
  ui::HeadlessWindow win;
  std::shared_ptr<testing::FakeService> service;
  api::Client client;
  std::unique_ptr<Desktop> desktop;
  std::shared_ptr<testing::CountingRedraw> redraw = std::make_shared<testing::CountingRedraw>();
  bool hidden = false;

 private:
  int drawnAsked_ = 0;
};

TEST(DesktopWindow, NewDesktopGivesTheViewItsDefaultsAndContactsNothing) {
  Harness h;
  h.Start();
  viewState& v = h.desktop->d();
  EXPECT_EQ(v.page, "history");
  EXPECT_EQ(v.theme, "system");
  EXPECT_EQ(v.layout, "list");
  EXPECT_EQ(v.nav, "all");
  EXPECT_EQ(v.settings, "general");
  EXPECT_EQ(v.deviceList, "local");
  EXPECT_DOUBLE_EQ(v.gridSize, 0.4);
  EXPECT_EQ(v.live, &h.desktop->live());
  EXPECT_TRUE(h.desktop->live().ops.schedule().Invalidated());
  EXPECT_TRUE(base::testing::NeverHolds([&] { return h.service->Count("GET /v1/status") > 0; }, 50ms))
      << "the first load starts at the first frame";
}

// The window has its own toast store from the start (a window without
// one showed no toast at all, the service's state toasts included), and
// the main window's root view draws what the session puts there.
TEST(DesktopWindow, ShowToastGoesToTheWindowsOwnStoreNeedsATitleAndTakesTheStatusGiven) {
  Harness h;
  h.Start();
  revorir::ToastStore* store = h.desktop->d().toasts;
  ASSERT_NE(store, nullptr);
  h.desktop->ShowToast("error", "");
  EXPECT_TRUE(store->items().empty());
  revorir::ToastOptions o;
  o.ID = "diagnostics-feedback";
  o.Status = "success";
  h.desktop->ShowToast("information", "正在导出诊断信息", o);
  h.desktop->ShowToast("error", "导出失败", o);
  ASSERT_EQ(store->items().size(), 1u);
  EXPECT_EQ(store->items()[0].title, "导出失败");
  EXPECT_EQ(store->items()[0].status, "error");

  h.desktop->rootView = [](ui::Ui& ui, viewState& v) { view(ui, v); };
  h.Frame();
  const ui::Element* card = nullptr;
  for (const ui::Element& e : h.win.ui().elements()) {
    if (e.key.starts_with("toast-diagnostics-feedback-")) card = &e;
  }
  ASSERT_NE(card, nullptr) << "the toaster draws the window's store";
  EXPECT_GT(card->rect.w, 0);
}

TEST(DesktopWindow, RowsAreKeyedByHistoryIdOnlyThoseThatFitAndTheFirstHistoryFrameRunsOnce) {
  Harness h;
  h.service->Add(80);
  h.Start();
  int first = 0;
  h.desktop->firstHistoryFrame = [&] { ++first; };
  h.hidden = true;
  ASSERT_TRUE(h.FramesUntil([&] { return h.Row("i80") != nullptr; }));
  EXPECT_EQ(first, 0) << "not while hidden";
  h.hidden = false;
  h.Frame();
  h.Frame();
  EXPECT_EQ(first, 1);
  EXPECT_LT(h.RowCount(), 50u) << "only the rows that meet a 400 px window";
  EXPECT_GT(h.RowCount(), 5u);
  EXPECT_EQ(h.win.ui().Find("read-error"), nullptr);
  // A new clip shows at the top with the next change signal.
  ASSERT_TRUE(WaitUntil([&] { return h.service->OpenStreams() == 1; }, 10s));
  h.service->Add(1);
  h.service->Push({"history"});
  ASSERT_TRUE(h.FramesUntil([&] { return h.Row("i81") != nullptr; }));
  EXPECT_EQ(first, 1);
}

TEST(DesktopWindow, AFailedReadShowsItsTextAndTheRowsComeBack) {
  Harness h;
  h.service->Add(3);
  h.Start();
  // The service goes away only once the window speaks the configured
  // language: the configuration is read after the first rows, and a
  // service gone before it leaves the window in its own language.
  ASSERT_TRUE(h.FramesUntil([&] {
    return h.Row("i3") != nullptr && h.desktop->d().tr("无法完成搜索。请稍后重试。") == "Search failed. Retry later.";
  }));
  h.service->SetDown(true);
  ASSERT_TRUE(h.FramesUntil([&] {
    const ui::Element* e = h.win.ui().Find("read-error");
    return e != nullptr && e->text == "Search failed. Retry later.";  // in the configured language
  }));
  h.service->SetDown(false);
  h.clock.Advance(2s);
  ASSERT_TRUE(h.FramesUntil([&] { return h.win.ui().Find("read-error") == nullptr && h.Row("i3") != nullptr; }));
}

// Letters typed into the search field are its text and every edit that
// empties the field empties the query: a plain letter is also a window
// command ("t" opens the tag editor of the selected clip), which once took
// the letter as well, so the editor held the focus and the later keys,
// and the query kept the first letter however the field was emptied.
TEST(DesktopWindow, LettersTypedIntoTheSearchFieldAreTextAndEmptyingItEmptiesTheQuery) {
  struct Case {
    const char* what;
    const char* typed;
    std::function<void(ui::HeadlessWindow&)> empty;
  } cases[] = {
      {"Backspace", "t", [](ui::HeadlessWindow& w) { w.Key("Backspace"); }},
      {"Backspace held, its strokes in one frame", "the",
       [](ui::HeadlessWindow& w) {
         for (int i = 0; i < 3; ++i) w.Key("Backspace");
       }},
      {"Home and Delete", "t",
       [](ui::HeadlessWindow& w) {
         w.Key("Home");
         w.Key("Delete");
       }},
      {"Escape", "tea", [](ui::HeadlessWindow& w) { w.Key("Escape"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(1100);  // a toolbar wide enough for the whole field
    h.service->Add(3);
    h.Start();
    installMainWindow(*h.desktop);
    viewState& v = h.desktop->d();
    ASSERT_TRUE(h.FramesUntil([&] { return v.entries.size() == 3 && !v.selected.empty(); }));
    h.win.Key("f", ui::kCtrl);  // to the search field
    h.Frame();
    h.Frame();
    for (const char* at = c.typed; *at != '\0'; ++at) {  // a letter a frame, as a user types
      h.win.Type(std::string(1, *at));
      h.Frame();
    }
    EXPECT_FALSE(v.tagEditor.open);
    ASSERT_EQ(v.search.buffer, c.typed);
    ASSERT_EQ(v.query, c.typed);
    c.empty(h.win);
    h.Frame();
    h.Frame();
    EXPECT_EQ(v.search.buffer, "");
    EXPECT_EQ(v.query, "");
  }
}

// The main window over three items, shown and at rest, with the focus in
// its search field.
void focusSearchOverThreeItems(Harness& h) {
  h.service->Add(3);
  h.Start();
  installMainWindow(*h.desktop);
  const viewState& v = h.desktop->d();
  const liveState& s = h.desktop->live();
  ASSERT_TRUE(h.FramesUntil([&] { return v.entries.size() == 3 && !s.history.loading; }));
  h.win.Key("f", ui::kCtrl);
  ASSERT_TRUE(h.FramesUntil([&] { return !s.history.loading && h.service->OpenStreams() == 1; }));
}

// A key typed into the search field starts its search from the frame that
// took it: the field hands its text to the query while the view is built,
// after that frame's poll, and the next poll is a frame (up to 16 ms)
// later. Its results then show in the first frame after they arrive.
TEST(DesktopWindow, AKeyTypedIntoTheSearchFieldStartsItsSearchInTheFrameThatTookIt) {
  Harness h(1100);
  ASSERT_NO_FATAL_FAILURE(focusSearchOverThreeItems(h));
  viewState& v = h.desktop->d();
  const liveState& s = h.desktop->live();
  for (const std::string typed : {"i", "i2"}) {
    SCOPED_TRACE(typed);
    const size_t before = h.service->Searches();
    h.win.Type(typed.substr(typed.size() - 1));
    h.Frame();
    ASSERT_EQ(v.query, typed);
    ASSERT_TRUE(WaitUntil([&] { return h.service->Searches() > before; }, 5s))
        << "no search asked before another frame";
    const std::vector<nlohmann::json> bodies = h.service->SearchBodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back()["query"].value("text_terms", nlohmann::json::array()), nlohmann::json::array({typed}));
    ASSERT_TRUE(h.FramesUntil(
        [&] { return s.history.displayedQuery == historySearchQuery(v, s.now()) && !s.history.loading; }));
  }
}

TEST(DesktopWindow, AKeyTypedIntoTheSearchFieldAsksItsSearchBeforeTheRestOfTheViewIsBuilt) {
  Harness h(1100);
  ASSERT_NO_FATAL_FAILURE(focusSearchOverThreeItems(h));
  viewState& v = h.desktop->d();
  const liveState& s = h.desktop->live();
  // The whole view is built, and then, still inside the frame, the test
  // waits for the key's search to reach the service.
  const size_t before = h.service->Searches();
  std::optional<bool> askedWithinView;
  auto whole = h.desktop->rootView;
  h.desktop->rootView = [&](ui::Ui& ui, viewState& view) {
    whole(ui, view);
    if (view.query == "i" && !askedWithinView) {
      askedWithinView = WaitUntil([&] { return h.service->Searches() > before; }, 3s);
    }
  };
  h.win.Type("i");
  h.Frame();
  ASSERT_TRUE(askedWithinView.has_value()) << "the key reached the field";
  EXPECT_TRUE(*askedWithinView) << "the search waited for the frame's end";
  ASSERT_TRUE(
      h.FramesUntil([&] { return s.history.displayedQuery == historySearchQuery(v, s.now()) && !s.history.loading; }));
  ASSERT_FALSE(v.entries.empty());
  EXPECT_EQ(h.service->Searches(), before + 1) << "one search for the key";
}

// The main window left alone over its mirror is woken by the 30 s
// revalidation only: no redraw is asked and no frame scheduled between
// two, and a revalidation that finds the window as it was asks for
// nothing more. A history read while some search indexes were unavailable
// counts the same: that notice stays as it was read.
TEST(DesktopWindow, TheIdleMainWindowIsWokenOnlyByItsRevalidations) {
  for (const bool incomplete : {false, true}) {
    SCOPED_TRACE(incomplete ? "index incomplete" : "index complete");
    Harness h(1100);
    h.service->Add(40);
    h.service->SetIndexIncomplete(incomplete);
    h.Start();
    installMainWindow(*h.desktop);
    const liveState& s = h.desktop->live();
    ASSERT_TRUE(h.FramesUntil([&] { return s.history.loaded && !h.desktop->d().entries.empty(); }));
    h.DrawWhileAsked();
    // The first revalidation shows its snapshot again (the first was
    // projected before the configured language was known).
    h.clock.Advance(30s);
    h.DrawWhileAsked();
    // A new clip: the next revalidation reads the window again, as a new
    // query's load would, and the window is left alone after it.
    h.service->Add(1);
    h.clock.Advance(30s);
    h.DrawWhileAsked();
    ASSERT_EQ(h.desktop->d().entries.front().id, "i41");
    ASSERT_FALSE(h.win.ui().NextFrameAt()) << h.win.ui().NextFrameCause();
    EXPECT_EQ(s.history.readError.empty(), !incomplete) << s.history.readError;
    const std::string notice = s.history.readError;
    h.service->ClearLog();
    std::vector<std::string> wakes;
    for (int second = 1; second <= 65; ++second) {
      h.clock.Advance(1s);
      for (const std::string& w : h.DrawWhileAsked()) wakes.push_back(fmt::format("{} s: {}", second, w));
      ASSERT_FALSE(h.win.ui().NextFrameAt()) << second << " s: " << h.win.ui().NextFrameCause();
    }
    EXPECT_EQ(wakes, (std::vector<std::string>{"30 s: redraw", "60 s: redraw"}));
    EXPECT_EQ(h.service->Count("GET /v1/history?limit=1"), 2u) << "two revalidations";
    EXPECT_EQ(s.history.readError, notice);
  }
}

}  // namespace
}  // namespace kivo::desktopui
