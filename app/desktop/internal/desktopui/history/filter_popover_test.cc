/*
 * Covers the popover's queries and clicks directly, then draws it and the search field in a
 * headless window. The query tests compare search keys, since equal keys are what let a chip find
 * the count fetched for it. The drawing tests feed input, run another frame so it takes effect,
 * and then read the view state. Later tests follow the suggestion list through picks, caret moves
 * and changes of the data it ranks.
 */
#include "app/desktop/internal/desktopui/history/filter_popover.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/history/history_search.h"
#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

// The references bind to members of w, so w has to be declared before them. The single now keeps
// the keys built within a test comparable.
struct Popover : ::testing::Test {
  testing::Window w{false};
  revorir::ToastStore toasts;
  viewState& v = w.view;
  liveState& live = w.live;
  runtime::TimePoint now = w.clock.Now();
  void SetUp() override {
    // The expected labels are Chinese, so the language is fixed here.
    v.language = "zh-CN";
    v.toasts = &toasts;
  }
  std::string Key(const HistorySearchQuery& q) { return searchQueryKey(q); }
};

TEST_F(Popover, SourcesListDevicesFirstThenTheCatalogueOnce) {
  device local;
  local.id = "local";
  device peer;
  peer.id = "d1";
  peer.name = "Laptop";
  v.devices = {local, peer};
  live.catalogue.candidatesForTesting()["source"] = {
      {"d1", "Laptop (catalogue)", {}}, {"migration", "", {}}, {"", "blank", {}}, {"d9", "Old phone", {}}};
  auto sources = filterPopoverSources(historyViewOf(v));
  // Two devices and four catalogue entries leave four sources: d1 is already listed as a device,
  // and the entry with an empty value is dropped although it has a label.
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0], (std::pair<std::string, std::string>{"local", "本机"}));
  // A device keeps its place and takes its display name (the catalogue's first).
  EXPECT_EQ(sources[1], (std::pair<std::string, std::string>{"d1", "Laptop (catalogue)"}));
  EXPECT_EQ(sources[2], (std::pair<std::string, std::string>{"migration", "从旧版导入"}));
  EXPECT_EQ(sources[3], (std::pair<std::string, std::string>{"d9", "Old phone"}));
}

TEST_F(Popover, TrialsAddATagNeverRemoveItAndReplaceSingleValues) {
  v.setSearchCondition("tag", "work");
  const HistorySearchQuery selected = filterPopoverTrialQuery(historyViewOf(v), "tag", "work", now);
  EXPECT_EQ(Key(selected), Key(historySearchQuery(v, now)));  // a selected tag counts the current results
  const HistorySearchQuery added = filterPopoverTrialQuery(historyViewOf(v), "tag", "home", now);
  EXPECT_EQ(added.tags, (std::vector<std::string>{"work", "home"}));
  EXPECT_EQ(Key(added), Key(searchProbeQuery(historyViewOf(v), "tag", "home", now)));  // the mirror's key of that search
  v.kind = "图片";
  // The trial replaces the chosen image type instead of adding to it, unlike the tags above.
  EXPECT_EQ(filterPopoverTrialQuery(historyViewOf(v), "type", "文本", now).types, (std::vector<std::string>{"text"}));
  EXPECT_TRUE(std::ranges::count(filterPopoverTrialQuery(historyViewOf(v), "favorite", "1", now).tags, "favorite"));
  // An unknown field falls through to the current search.
  EXPECT_EQ(Key(filterPopoverTrialQuery(historyViewOf(v), "nonsense", "x", now)), Key(historySearchQuery(v, now)));
}

TEST_F(Popover, ProspectiveQueriesRunInChipOrderAndTimeRangesComeLast) {
  for (int i = 0; i < 15; ++i) {
    device d;
    d.id = fmt::format("d{}", i);
    v.devices.push_back(d);
  }
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back(fmt::format("t{}", i));
  projectTags(v, names);  // built-in tags never become chips
  auto qs = filterPopoverProspectiveQueries(v, now);
  // 1 favourite + 5 types + 15 devices + 10 tags + 4 times. The tags therefore start at index 21
  // and the times at 31, which the next two checks rely on.
  ASSERT_EQ(qs.size(), 35u);
  EXPECT_EQ(Key(qs[31]), Key(filterPopoverTrialQuery(historyViewOf(v), "time", "today", now)));
  EXPECT_EQ(qs[21].tags, (std::vector<std::string>{"t0"}));
}

TEST_F(Popover, PicksToggleTheirConditions) {
  filterPopoverPick(historyViewOf(v), "type", "文本");
  EXPECT_EQ(v.kind, "文本");
  // Another type replaces the first, and the same type once more clears it.
  filterPopoverPick(historyViewOf(v), "type", "图片");
  EXPECT_EQ(v.kind, "图片");
  filterPopoverPick(historyViewOf(v), "type", "图片");
  EXPECT_TRUE(v.kind.empty());
  // Both the page and the flag are on, and a single click has to turn off both.
  v.nav = "pinned";
  v.search.favorite = true;
  filterPopoverPick(historyViewOf(v), "scope", "favorite");
  EXPECT_EQ(v.nav, "all");
  EXPECT_FALSE(v.search.favorite);
  // The page names d1 while the pick names d2, so the page has to give way.
  v.nav = "device:d1";
  filterPopoverPick(historyViewOf(v), "source", "d2");
  EXPECT_EQ(v.source, "d2");
  EXPECT_EQ(v.nav, "all");
  filterPopoverPick(historyViewOf(v), "time", "today");
  filterPopoverPick(historyViewOf(v), "time", "today");
  EXPECT_TRUE(v.timeRange.empty());
}

TEST_F(Popover, TheHeaderOffersClearAllOnlyWithConditions) {
  ui::HeadlessWindow win(w.clock, 600, 600);
  auto draw = [&] {
    win.Frame([&](ui::Ui& ui) {
      desktopkit::Kit{false, nullptr}.Apply(ui);
      // The tokens are recomputed for each frame, so the active row follows the conditions set
      // between draws.
      filterPopover(v, ui, false, nullptr, v.search.tokens(historyViewOf(v)));
    });
  };
  draw();
  EXPECT_FALSE(win.ui().Find("clear-all"));
  EXPECT_FALSE(win.ui().Find("active"));
  EXPECT_FALSE(win.ui().Find("source"));  // no sources: no section
  EXPECT_TRUE(win.ui().Find("time"));
  v.kind = "文本";
  draw();
  ASSERT_TRUE(win.ui().Find("clear-all"));
  const ui::Element* clear = win.ui().Find("clear-all");
  // Opened by hand, so that finding it false afterwards shows the click closed it.
  v.filterOpen = true;
  // The element's position is read before the next draw, and the click on its centre is handled in
  // that draw.
  win.Click(clear->rect.x + clear->rect.w / 2, clear->rect.y + clear->rect.h / 2);
  draw();
  EXPECT_TRUE(v.kind.empty());
  EXPECT_FALSE(v.filterOpen);
}

TEST_F(Popover, TheFieldCountsSuggestionsElseThePopoversChips) {
  v.filterOpen = true;
  // With no suggestions and the popover open, the batch is the chips' own list.
  auto batch = historySearchCountBatch(historyViewOf(v), now);
  EXPECT_EQ(batch.size(), filterPopoverProspectiveQueries(v, now).size());
  // One suggestion displaces the chips even though the popover is still open.
  v.search.options = {{"tag", "work", "work", 1}};
  batch = historySearchCountBatch(historyViewOf(v), now);
  ASSERT_EQ(batch.size(), 1u);
  int relaxed = 0;
  v.hooks.hasActiveSearchOrFilter = [](const viewState&) { return true; };
  v.hooks.searchRelaxationQueries = [&](const viewState&) {
    ++relaxed;
    return std::vector<HistorySearchQuery>{HistorySearchQuery{}};
  };
  // The suggestion plus the one relaxation query from the hook.
  EXPECT_EQ(historySearchCountBatch(historyViewOf(v), now).size(), 2u);
  v.hooks.isSearchUnavailableState = [](const viewState&) { return true; };
  EXPECT_EQ(historySearchCountBatch(historyViewOf(v), now).size(), 1u);
  // The counter stays at one, so the relaxation hook was not even called once search was reported
  // unavailable.
  EXPECT_EQ(relaxed, 1);
}

TEST_F(Popover, TheSearchFieldDrawsCollapsedOrFull) {
  ui::HeadlessWindow win(w.clock, 900, 400);
  desktopkit::ToolbarMetrics wide{.AvailWidth = 700};
  desktopkit::ToolbarMetrics narrow{.AvailWidth = 400, .Compact = true, .Narrow = true};
  auto draw = [&](const desktopkit::ToolbarMetrics& m) {
    win.Frame([&](ui::Ui& ui) {
      desktopkit::Kit{false, nullptr}.Apply(ui);
      ui.Key("search");
      historySearch(v, ui, false, nullptr, m);
    });
  };
  draw(wide);
  EXPECT_TRUE(win.ui().Find("search"));
  // Set by hand to stand for a field that was in use in an earlier frame; the narrow layout should
  // reset it.
  v.search.hadActivity = true;
  draw(narrow);
  EXPECT_FALSE(v.search.hadActivity);  // collapsed
  v.narrowSearchOpen = true;
  v.search.hadActivity = true;
  draw(narrow);  // the takeover, active before and idle now: it closes
  EXPECT_FALSE(v.narrowSearchOpen);
}

// Picking a suggestion takes its word out of the text; the caret comes
// back where the word began, counted in characters whatever the bytes of
// the text around it, so the next key lands there.
TEST_F(Popover, APickPutsTheCaretWhereItsWordBegan) {
  projectTags(v, {"work"});
  ui::HeadlessWindow win(w.clock, 900, 400);
  const desktopkit::ToolbarMetrics wide{.AvailWidth = 700};
  auto draw = [&] {
    win.Frame([&](ui::Ui& ui) {
      desktopkit::Kit{false, nullptr}.Apply(ui);
      ui.Key("search");
      historySearch(v, ui, false, nullptr, wide);
    });
  };
  draw();
  const ui::Element* input = win.ui().Find("input");
  ASSERT_NE(input, nullptr);
  // A click near the left edge gives the field the focus, which typing needs.
  win.Click(input->rect.x + 5, input->rect.y + input->rect.h / 2);
  draw();
  win.Type("找 #wo 尾");
  draw();
  // The text has seven characters, so two steps left put the caret at 5, right after "#wo". In
  // UTF-8 bytes that position would be 7, because the first character takes three.
  win.Key("ArrowLeft");
  win.Key("ArrowLeft");
  draw();
  EXPECT_EQ(v.search.start, 5) << "after \"#wo\", in characters";
  ASSERT_TRUE(v.search.open);
  ASSERT_FALSE(v.search.options.empty());
  EXPECT_EQ(v.search.options[0].value, "work");
  win.Key("Enter");
  draw();
  EXPECT_EQ(v.tag, "work");
  // Both spaces around the removed word stay. The caret belongs between them, at 2, so the next
  // letter lands there and moves it to 3.
  EXPECT_EQ(v.search.buffer, "找  尾");
  draw();
  win.Type("x");
  draw();
  EXPECT_EQ(v.search.buffer, "找 x 尾");
  EXPECT_EQ(v.search.start, 3);
}

// A keystroke in the field refreshes the suggestions from the key
// handler, the caret's move, the edit and the frames after it; the
// candidates are ranked once for it, and again whenever what they are
// drawn from changes: the catalogue, the tag model, the language.
TEST_F(Popover, AKeystrokeRanksOnceAndAChangedCatalogueRanksAgain) {
  projectTags(v, {"work"});
  // "work" is in both the tag model and the catalogue but is expected once in the suggestions.
  live.catalogue.candidatesForTesting()["tag"] = {{"work", "work", {}}, {"wolf", "wolf", {}}};
  ui::HeadlessWindow win(w.clock, 900, 400);
  const desktopkit::ToolbarMetrics wide{.AvailWidth = 700};
  auto frames = [&] {
    win.Frame([&](ui::Ui& ui) {
      desktopkit::Kit{false, nullptr}.Apply(ui);
      ui.Key("search");
      historySearch(v, ui, false, nullptr, wide);
    });
    // The frames the input asks for afterwards, one frame time later.
    for (int i = 0; i < 3; ++i) {
      // Three steps of 20 ms let follow-up frames run, so a second ranking in one of them would
      // show up in the count.
      w.clock.Advance(std::chrono::milliseconds(20));
      win.FramesDue([&](ui::Ui& ui) {
        desktopkit::Kit{false, nullptr}.Apply(ui);
        ui.Key("search");
        historySearch(v, ui, false, nullptr, wide);
      });
    }
  };
  auto values = [&] {
    std::vector<std::string> out;
    for (const auto& o : v.search.options) out.push_back(o.value);
    // Sorted because the tests check which values are offered, not their rank.
    std::ranges::sort(out);
    return out;
  };
  frames();
  const ui::Element* input = win.ui().Find("input");
  ASSERT_NE(input, nullptr);
  win.Click(input->rect.x + 5, input->rect.y + input->rect.h / 2);
  frames();
  win.Type("#wo");
  frames();
  ASSERT_TRUE(v.search.open);
  EXPECT_EQ(values(), (std::vector<std::string>{"wolf", "work"}));

  std::vector<HistorySearchCandidate>& tags = live.catalogue.candidatesForTesting()["tag"];
  auto eraseTag = [&](size_t at) { tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(at)); };
  // Each step builds on the state the one before it left, so the order of the table matters.
  // rankings is the number of new rankings the step may cause, not a running total.
  struct Step {
    const char* what;
    std::function<void()> act;
    uint64_t rankings;
    std::vector<std::string> want;
  } steps[] = {
      {"a letter", [&] { win.Type("r"); }, 1, {"work"}},
      {"backspace", [&] { win.Key("Backspace"); }, 1, {"wolf", "work"}},
      {"the highlight moves, nothing else", [&] { win.Key("ArrowDown"); }, 0, {"wolf", "work"}},
      {"the catalogue grows",
       [&] {
         tags.push_back({"wood", "wood", {}});
         // The list is edited in place, so the revision is raised by hand to announce the change.
         ++live.suggestionSourcesRevision;
       },
       1,
       {"wolf", "wood", "work"}},
      {"the tag model gains a tag", [&] { projectTags(v, {"work", "woe"}); }, 1, {"woe", "wolf", "wood", "work"}},
      {"the catalogue loses one", [&] { eraseTag(1); }, 1,
       {"woe", "wood", "work"}},
      {"idle frames", [] {}, 0, {"woe", "wood", "work"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Read before the action, so rankings done by the input handler count as well as those in the
    // frames after it.
    const uint64_t before = v.search.rankings;
    s.act();
    frames();
    EXPECT_EQ(v.search.rankings - before, s.rankings);
    EXPECT_EQ(values(), s.want);
  }

  // The language the labels are matched in: "#addr" finds the built-in
  // e-mail tag by its English label ("Email address") only.
  win.Key("Backspace");
  frames();
  win.Key("Backspace");
  frames();
  win.Type("addr");
  frames();
  EXPECT_EQ(v.search.buffer, "#addr");
  EXPECT_EQ(std::ranges::count(values(), "builtin:email"), 0);
  // Only the language changes after this point, so the one extra ranking and the newly found tag
  // both come from it.
  const uint64_t before = v.search.rankings;
  v.language = "en";
  frames();
  EXPECT_EQ(v.search.rankings - before, 1u);
  EXPECT_EQ(std::ranges::count(values(), "builtin:email"), 1);
}

}  // namespace
}  // namespace kivo::desktopui
