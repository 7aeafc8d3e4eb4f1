#include "app/desktop/internal/desktopui/quick_mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;

// A mirror on a fake service of its own, searching with the panel's
// search: the panel's own (its record), or a main window's mirror with
// its view state, which the panel's mirror used to be.
struct Side {
  explicit Side(bool panel) : service(std::make_shared<testing::FakeService>()), client("/nonexistent.sock") {
    client.WrapTransport([s = service](std::shared_ptr<api::Transport>) { return s; });
    if (panel) {
      record = newQuickMirror(runtime::Context::BackgroundWithClock(clock), &client, clock);
    } else {
      window = std::make_unique<liveState>();
      view.live = window.get();
      window->start(runtime::Context::BackgroundWithClock(clock), &client, clock);
    }
    live().bindWake(redraw);
  }
  ~Side() {
    if (window) window->close();
    if (record) record->close();
  }

  liveState& live() { return record ? *record->live() : *window; }

  // What the panel does to its mirror, done to either.
  void setPresetLanguage(const std::string& language) {
    if (record) record->setPresetLanguage(language);
    else view.language = language;
  }
  void setSearch(const HistorySearchQuery& q) {
    if (record) record->setSearch(copySearchQuery(q));
    else view.queryOverride = copySearchQuery(q);
  }
  void setSearchText(const std::string& text) {
    if (record) record->setSearchText(text);
    else setTypedQuery(view.search, text);
  }
  void select(const std::string& id) {
    if (record) record->select(id);
    else view.selectEntry(id);
  }
  void loadPage() {
    if (record) record->loadPage(true);
    else window->history.load(*window, historyRowsOf(view), true);
  }
  void poll() {
    if (record) record->poll();
    else pollMirror(*window, view);
  }
  HistorySearchQuery search() const {
    return record ? record->search(clock.Now()) : historySearchQuery(view, clock.Now());
  }
  const std::vector<entry>& rows() const { return record ? record->rows() : view.entries; }

  // Frames until a frame starts no task and finds nothing queued.
  void Settle() {
    for (int round = 0; round < 50; ++round) {
      ASSERT_TRUE(WaitUntil([&] { return live().runningTasks() == 0; }, 10s));
      const bool idle = round > 0 && live().core->results.size() == 0 && !live().history.loading;
      poll();
      if (idle && live().runningTasks() == 0 && live().core->results.size() == 0) return;
    }
    FAIL() << "the mirror never settled";
  }

  runtime::FakeClock clock;
  std::shared_ptr<testing::FakeService> service;
  api::Client client;
  viewState view;                     // the window's rooms
  std::unique_ptr<liveState> window;  // the window's mirror
  std::shared_ptr<testing::CountingRedraw> redraw = std::make_shared<testing::CountingRedraw>();
  std::unique_ptr<quickMirror> record;  // the panel's; last: closed first
};

// What the panel can see of a mirror and what the mirror asked.
struct Seen {
  std::vector<std::string> requests;  // distinct "METHOD target" lines, sorted
  std::vector<std::string> searches;  // the history pages' searches, in order
  std::vector<std::string> rows, tags, devices;
  std::string selected, language, sourceName;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  const auto list = [os](const char* name, const std::vector<std::string>& v) {
    *os << name << ":";
    for (const auto& x : v) *os << " [" << x << "]";
    *os << "\n";
  };
  list("requests", s.requests);
  list("searches", s.searches);
  list("rows", s.rows);
  list("tags", s.tags);
  list("devices", s.devices);
  *os << "selected: " << s.selected << ", language: " << s.language << ", local: " << s.sourceName << "\n";
}

Seen seen(Side& s) {
  Seen out;
  for (const auto& line : s.service->Log()) out.requests.push_back(line);
  std::sort(out.requests.begin(), out.requests.end());
  out.requests.erase(std::unique(out.requests.begin(), out.requests.end()), out.requests.end());
  for (const auto& body : s.service->SearchBodies()) out.searches.push_back(body.dump());
  for (const auto& e : s.rows()) out.rows.push_back(e.id);
  if (s.record) {
    for (const auto& t : s.record->tags()) out.tags.push_back(s.record->tagLabel(t.id));
    for (const auto& d : s.record->devices()) out.devices.push_back(d.id);
    out.selected = s.record->selected();
    out.language = s.record->language();
    out.sourceName = s.record->sourceName("local");
  } else {
    for (const auto& t : s.view.tags) out.tags.push_back(s.view.tagLabel(t.id));
    for (const auto& d : s.view.devices) out.devices.push_back(d.id);
    out.selected = s.view.selected;
    out.language = s.view.currentLanguage();
    out.sourceName = s.view.sourceName("local");
  }
  return out;
}

// The panel's own mirror, no main window behind it, reads the service as
// the window's mirror did and lands the same rows, tags, devices and words
// in its own rooms: at the opening, a page further, a change the service
// announces, a selection and a query being typed.
TEST(QuickMirror, ItsOwnMirrorAsksAndShowsWhatAWindowsMirrorDid) {
  struct Case {
    const char* name;
    std::function<void(Side&)> step;
    const char* top;  // the first row afterwards
  } cases[] = {
      {"the opening", [](Side&) {}, "i120"},
      {"the next page", [](Side& s) { s.loadPage(); }, "i120"},
      {"a change the service announces",
       [](Side& s) {
         s.service->Add(1, {"home"});
         s.service->Push({"history"});
         // The announcement comes in on the mirror's stream, on a thread of
         // its own: the frames that follow must find it there.
         ASSERT_TRUE(WaitUntil([&] { return s.live().core->changed.Full(); }, 10s));
         ASSERT_EQ(s.rows().front().id, "i120");  // not yet shown
       },
       "i121"},
      {"a selection", [](Side& s) { s.select("i57"); }, "i120"},
      {"a tag being typed", [](Side& s) { s.setSearchText("clip #wo"); }, "i120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen both[2];
    for (bool panel : {false, true}) {
      Side s(panel);
      s.service->SetTags({"work", "home"});
      s.service->Add(120, {"work"});
      s.setPresetLanguage("zh-CN");
      HistorySearchQuery q;
      q.text_terms = {"clip"};
      q.tag_match = "all";
      s.setSearch(q);
      s.setSearchText("clip");
      s.Settle();
      // The mirror opens its event stream on a thread of its own: the
      // request is part of what both sides are compared on.
      ASSERT_TRUE(WaitUntil([&] { return s.service->OpenStreams() >= 1; }, 10s));
      ASSERT_FALSE(s.rows().empty());
      c.step(s);
      s.Settle();
      ASSERT_FALSE(s.rows().empty());
      EXPECT_EQ(s.rows().front().id, c.top);
      EXPECT_EQ(s.search(), q);
      both[panel ? 1 : 0] = seen(s);
    }
    EXPECT_EQ(both[1], both[0]);
  }
}

// Without the panel's search the mirror searches with no conditions, as a
// window with none does; the typed query's caret is at its end in code
// points, which the catalogue's word follows.
TEST(QuickMirror, TheSearchWithoutThePanelsAndTheTypedQuerysCaret) {
  panelMirror m;
  const runtime::TimePoint now{};
  EXPECT_EQ(m.search(now), historySearchQuery(viewState{}, now));
  struct Case {
    std::string text;
    int caret;
    std::string activeField, activeValue;  // "" and "": no field word under the caret
  } cases[] = {
      {"", 0, "", ""},
      {"clip 5", 6, "", ""},
      {"report #wo", 10, "tag", "wo"},
      {"报告 #工作", 6, "tag", "工作"},
      {"😀 @pho", 6, "source", "pho"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    m.setSearchText(c.text);
    const historySearchState& search = m.rooms().search;
    EXPECT_EQ(search.buffer, c.text);
    EXPECT_EQ(search.start, c.caret);
    EXPECT_EQ(search.end, c.caret);
    std::optional<searchWord> active = search.active();
    EXPECT_EQ(active ? active->dimension : std::string(), c.activeField);
    EXPECT_EQ(active ? active->partial : std::string(), c.activeValue);
  }
}

// The panel's search is what the mirror searches, and what its history
// loader compares a shown window with, whatever words are typed: a tag
// being typed asks the catalogue, never changes the search.
TEST(QuickMirror, ThePanelsSearchIsWhatItsHistoryLoaderSearches) {
  panelMirror m;
  HistorySearchQuery q;
  q.text_terms = {"panel"};
  q.tags = {"favorite"};
  q.tag_match = "all";
  m.setSearch(q);
  m.setSearchText("window #work");
  const runtime::TimePoint now{};
  EXPECT_EQ(m.search(now), q);
  const historyRows rows = m.historyRowsOf();
  EXPECT_TRUE(rows.overridden);
  EXPECT_EQ(rows.search(now), q);
  EXPECT_EQ(rows.page, "history");
  // What the loader selects is the mirror's selection.
  rows.select("i3");
  EXPECT_EQ(m.selected(), "i3");
  EXPECT_EQ(&rows.entries, &m.rows());
}

}  // namespace
}  // namespace kivo::desktopui

