/*
 * Tests the panel's model and key handlers without a window or a service. Session wires a
 * quickPanelState to a bare mirror, a fake clock and an engine that records what it is asked to
 * start. Tests type text or send keys, move the clock with advance, which also runs one tick, and
 * put in the rows a search would have brought. They then compare the state, the recorded engine
 * calls and the recorded dismissals. Time moves solely through the fake clock, so the debounce,
 * the preview delay and the glide are checked to the millisecond.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_quick.h"
#include "app/desktop/internal/desktopui/quick_mirror_window.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_keys.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// Records each start and reports success at once. The completion callback is not called, so a test
// sees what was requested and not what would follow from its end.
struct RecordingEngine : Controller {
  struct Call {
    std::string id;
    bool plain = false, paste = false, keepOpen = false;
  };
  bool busy = false, canPaste = true;
  std::vector<Call> calls;
  bool Busy() const override { return busy; }
  bool CanPaste() const override { return canPaste; }
  bool Sent() const override { return false; }
  std::string Message() const override { return {}; }
  Status start(const std::string& id, bool plain, bool paste, bool keepOpen, bool,
               std::function<void(bool)>) override {
    calls.push_back({id, plain, paste, keepOpen});
    return Ok();
  }
};

// A session on a bare mirror: a view with user tags and a catalogue, no
// service. Searches are recorded as the bridge's reset, rows are set by
// the test.
struct Session {
  // Links the members by pointer, and dismissEngine captures this, so a Session must stay where it
  // was made. The tag "work" is both a user tag and a catalogue entry on purpose, which lets tests
  // check that it is offered once.
  Session() {
    v.live = &live;
    v.language = "zh-CN";
    v.tags = {{"favorite", false, "已收藏", "", true}, {"work", true, "work"}, {"home", false, "home"}};
    live.catalogue.candidatesForTesting()["tag"] = {{"work", "work", {}}, {"travel", "travel", {}}};
    bridge.view = quickMirrorOf(v);
    bridge.system = &engine;
    p.live = &bridge;
    p.visible = true;
    p.keyboard = true;
    p.now = clock.Now();
    p.dismissEngine = [this](bool restore) { dismissals.push_back(restore); };
  }
  // Acts like a field whose text changed with the caret at its end. No time passes, so the search
  // is still waiting for its debounce afterwards.
  void type(std::string text) {
    p.query = std::move(text);
    p.queryStart = p.queryEnd = static_cast<int>(qpCodePoints(p.query));
    p.queryChanged();
  }
  // Sets both lists, because activeRow reads rows while the preview looks its entry up in entries.
  void setRows(std::vector<std::pair<std::string, std::string>> idKinds) {
    p.rows.clear();
    for (auto& [id, kind] : idKinds) p.rows.push_back(qpEntry{.id = id, .title = id, .text = id, .kind = kind});
    p.entries = p.rows;
  }
  // One tick for the whole step: deadlines that fall inside it are handled together, at the new
  // time.
  void advance(runtime::Duration d) {
    clock.Advance(d);
    p.tick(clock.Now());
  }
  // Passes a press through the handlers in the panel's order and returns whether one of them used
  // it. False means that the field would get the key. The field is taken to have no selection.
  bool key(uint32_t mods, std::string k) {
    qpKeyPress press{mods, std::move(k)};
    if (qpWindowShortcut(p, press)) return true;
    if (qpRawKey(p, press, false)) return true;
    if (qpIsTextEntry(press)) return false;
    return qpTextKey(p, press, {p.query, p.queryStart, p.queryEnd}, overrides, clock);
  }
  std::vector<std::string> suggestionLabels() {
    std::vector<std::string> out;
    for (const auto& f : p.suggestions()) out.push_back(f.label);
    return out;
  }

  runtime::FakeClock clock;
  viewState v;
  liveState live;
  quickLive bridge;
  RecordingEngine engine;
  quickPanelState p;
  std::vector<bool> dismissals;
  desktopkeys::Overrides overrides;
};

// Bits of qpKeyPress::mods, combined with | for chords.
constexpr uint32_t kCtrl = 1, kShift = 2, kAlt = 4;

TEST(QuickPanelQuery, ATagWordStaysOutOfTheTextWhileItCanBecomeAChip) {
  Session s;
  s.type("report #wo");
  EXPECT_TRUE(s.p.suggestOpen);
  // The word's range is code points 7 to 10. While #work is offered it is left out of the searched
  // text; once accepted it leaves the query, and the trimmed "report" puts the caret at 6.
  EXPECT_EQ(s.suggestionLabels(), (std::vector<std::string>{"#work"}));
  EXPECT_EQ(s.p.literalQuery(), "report");
  s.p.accept(s.p.suggestions().front());
  EXPECT_EQ(s.p.query, "report");
  ASSERT_EQ(s.p.chips.size(), 1u);
  EXPECT_EQ(s.p.chips[0].dimension, "tag");
  EXPECT_EQ(s.p.chips[0].value, "work");
  EXPECT_FALSE(s.p.suggestOpen);
  EXPECT_EQ(s.p.queryStart, 6);

  // No tag matches: the word is searched as text.
  s.type("report #zzz");
  EXPECT_TRUE(s.p.suggestions().empty());
  EXPECT_EQ(s.p.literalQuery(), "report #zzz");
}

TEST(QuickPanelQuery, TheCaretPicksThePrefixWord) {
  Session s;
  // Two prefix words, so the caret decides: at 2 it lies inside "#wo", which spans 0 to 3, and at
  // 0 the last unfinished word, "/文", is taken.
  s.p.query = "#wo middle /文";
  s.p.queryStart = s.p.queryEnd = 2;  // inside "#wo"
  ASSERT_TRUE(s.p.activePrefixWord());
  EXPECT_EQ(s.p.activePrefixWord()->dimension, "tag");
  s.p.queryStart = s.p.queryEnd = 0;  // unknown: the last unfinished word
  EXPECT_EQ(s.p.activePrefixWord()->dimension, "type");
  s.p.query = "#work done";
  EXPECT_FALSE(s.p.activePrefixWord());  // committed and not under the caret
}

TEST(QuickPanelQuery, TypesFoldIntoKindAndTimeAndExtensionReplace) {
  Session s;
  auto type = [](std::string label) { return qpFilter{.dimension = "type", .value = label, .label = "/" + label}; };
  // The first type goes into kind. The second moves it out again, so that both stand as chips in
  // the order they were chosen.
  s.p.accept(type("文本"));
  EXPECT_EQ(s.p.kind, "文本");
  EXPECT_TRUE(s.p.chips.empty());
  s.p.accept(type("图片"));
  EXPECT_EQ(s.p.kind, "");
  ASSERT_EQ(s.p.chips.size(), 2u);
  EXPECT_EQ(s.p.chips[0].value, "文本");
  EXPECT_EQ(s.p.chips[1].value, "图片");
  // With one type chip left and no kind, normalizeFilters folds it back.
  s.p.chips.erase(s.p.chips.begin());
  s.p.normalizeFilters();
  EXPECT_EQ(s.p.kind, "图片");
  EXPECT_TRUE(s.p.chips.empty());

  // The second time and the second extension push out the first ones. Sorting then gives tag,
  // time, extension, although the tag was accepted last of the first three.
  s.p.accept({.dimension = "time", .value = "今天", .label = "今天", .replace = true});
  s.p.accept({.dimension = "extension", .value = "pdf", .label = ".pdf", .replace = true});
  s.p.accept({.dimension = "tag", .value = "work", .label = "#work"});
  s.p.accept({.dimension = "time", .value = "昨天", .label = "昨天", .replace = true});
  s.p.accept({.dimension = "extension", .value = "png", .label = ".png", .replace = true});
  s.p.normalizeFilters();
  std::vector<std::string> got;
  for (const auto& c : s.p.chips) got.push_back(c.dimension + ":" + c.value);
  EXPECT_EQ(got, (std::vector<std::string>{"tag:work", "time:昨天", "extension:png"}));

  // The favourite is a flag and not a chip, so the count stays at 3.
  s.p.accept({.dimension = "favorite", .value = "favorite"});
  EXPECT_TRUE(s.p.favoriteOnly);
  EXPECT_EQ(s.p.chips.size(), 3u);
}

TEST(QuickPanelQuery, AcceptCutsTheWordByRangeOrByItsLastOccurrence) {
  Session s;
  s.p.query = "a #wo b #wo";
  // The range cuts the first "#wo". Just the ends are trimmed, so the two spaces in the middle
  // stay.
  s.p.accept({.dimension = "tag", .value = "work", .matched = "#wo", .start = 2, .end = 5});
  EXPECT_EQ(s.p.query, "a  b #wo");
  s.p.query = "a #wo b #wo";
  // The query has 11 code points, so a range that ends at 40 is rejected and the last "#wo" is cut
  // instead.
  s.p.accept({.dimension = "tag", .value = "home", .matched = "#wo", .start = 9, .end = 40});
  EXPECT_EQ(s.p.query, "a #wo b");
}

TEST(QuickPanelQuery, TabCyclesTheTypeFilter) {
  // The type before Tab, the direction, and the type expected after it. Both ends wrap. "代码" is
  // not in the cycle: forwards it leads to no filter, backwards to "文件", the value before the
  // last.
  struct Case {
    std::string kind;
    bool backwards;
    std::string want;
  } cases[] = {
      {"", false, "文本"},   {"", true, "文件夹"},     {"文件夹", false, ""}, {"文本", true, ""},
      {"图片", false, "文件"}, {"代码", false, ""},     {"代码", true, "文件"},
  };
  for (const auto& c : cases) {
    Session s;
    s.p.kind = c.kind;
    // A leftover type chip, to check that the cycle removes it.
    s.p.chips = {{.dimension = "type", .value = "图片"}};
    s.p.tab(c.backwards);
    EXPECT_EQ(s.p.kind, c.want) << c.kind << " " << c.backwards;
    EXPECT_TRUE(s.p.chips.empty());
    EXPECT_NE(s.p.queryDue, runtime::TimePoint{});  // the search follows through the debounce
  }
}

TEST(QuickPanelQuery, TabAcceptsTheFocusedSuggestionAndShiftTabMovesBack) {
  Session s;
  s.type("#");
  ASSERT_EQ(s.suggestionLabels(), (std::vector<std::string>{"★ 已收藏", "#work", "#travel", "#home"}));
  // From the first of four suggestions backwards wraps to 3, then goes to 2, which is #travel;
  // plain Tab accepts that one.
  s.p.tab(true);
  EXPECT_EQ(s.p.suggestCursor, 3);
  s.p.tab(true);
  EXPECT_EQ(s.p.suggestCursor, 2);
  s.p.tab(false);
  ASSERT_EQ(s.p.chips.size(), 1u);
  EXPECT_EQ(s.p.chips[0].value, "travel");
  EXPECT_EQ(s.p.query, "");
}

TEST(QuickPanelQuery, NavigationStepsByListOrGridAndClamps) {
  // Start index, page or single step, direction, and the index expected among 20 rows. The list
  // moves by 1 or 8, the grid by 3 or 9. Steps beyond an end stop there: 18 + 8 gives 19, and 2 -
  // 8 gives 0.
  struct Case {
    std::string kind;
    int from;
    bool page, down;
    int want;
  } cases[] = {
      {"", 0, false, true, 1},  {"图片", 0, false, true, 3}, {"", 0, true, true, 8},   {"图片", 0, true, true, 9},
      {"", 18, true, true, 19}, {"", 2, true, false, 0},     {"", 0, false, false, 0}, {"图片", 19, false, true, 19},
  };
  for (const auto& c : cases) {
    Session s;
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < 20; ++i) rows.push_back({fmt::format("r{}", i), c.kind.empty() ? "文本" : c.kind});
    s.setRows(rows);
    s.p.kind = c.kind;
    s.p.selected = c.from;
    if (c.page) s.p.pageNavigate(c.down);
    else s.p.navigate(c.down);
    EXPECT_EQ(s.p.selected, c.want) << c.kind << " " << c.from << " " << c.page << c.down;
    // Holds even where the selection could not move, since the key still meant the list.
    EXPECT_TRUE(s.p.listBrowsing);
  }
}

TEST(QuickPanelQuery, SuggestionsAboveTheFieldReverseUpAndDown) {
  Session s;
  s.type("#");
  s.p.suggestBelow = false;
  // The list stands above the field, so Down lowers the index: from 0 it wraps to 3. With the list
  // below, the next Down wraps from 3 to 0.
  s.p.navigate(true);
  EXPECT_EQ(s.p.suggestCursor, 3);  // wrapped backwards
  s.p.suggestBelow = true;
  s.p.navigate(true);
  EXPECT_EQ(s.p.suggestCursor, 0);
}

TEST(QuickPanelQuery, EscapeClimbsTheLadderBeforeDismissing) {
  // Puts something on each rung, so that six presses are needed to close the panel.
  Session s;
  s.setRows({{"a", "文本"}});
  s.type("#");
  s.p.multiMode = true;
  s.p.multiIDs = {"a"};
  // Set after type, because queryChanged closes the menu.
  s.p.menu = "main";
  std::vector<std::string> steps;
  for (int i = 0; i < 6; ++i) {
    s.p.escape();
    steps.push_back(fmt::format("menu={} suggest={} query={} ids={} mode={} visible={}", s.p.menu, s.p.suggestOpen,
                                s.p.query, s.p.multiIDs.size(), s.p.multiMode, s.p.visible));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "menu= suggest=true query=# ids=1 mode=true visible=true",
                       "menu= suggest=false query=# ids=1 mode=true visible=true",
                       "menu= suggest=false query= ids=1 mode=true visible=true",
                       "menu= suggest=false query= ids=0 mode=true visible=true",
                       "menu= suggest=false query= ids=0 mode=false visible=true",
                       "menu= suggest=false query= ids=0 mode=false visible=false",
                   }));
  // One dismissal in six presses, with true as its argument, unlike a dismissal by focus loss.
  EXPECT_EQ(s.dismissals, (std::vector<bool>{true}));
}

TEST(QuickPanelQuery, TheSearchWaitsForTheDebounceAndAPickInsideItUsesTheNewRows) {
  Session s;
  s.setRows({{"old", "文本"}});
  s.type("ne");
  ASSERT_EQ(s.p.queryDue, s.clock.Now() + 300ms);
  // One millisecond short of the deadline, so the old row is still there to be picked by mistake.
  s.advance(299ms);
  EXPECT_EQ(s.p.rows.size(), 1u);  // not searched yet
  // Enter within the debounce: the search runs now, nothing is pasted from
  // the old rows.
  qpConfirm(s.p, false, false);
  EXPECT_TRUE(s.engine.calls.empty());
  EXPECT_EQ(s.p.queryDue, runtime::TimePoint{});
  EXPECT_TRUE(s.p.rows.empty());
  // The bridge has seen no rows yet, so this tick has to leave the pending paste alone.
  s.p.tick(s.clock.Now());
  EXPECT_TRUE(s.engine.calls.empty());  // no rows of the new search yet
  // The mirror projects the new search's rows.
  s.setRows({{"new1", "文本"}, {"new2", "文本"}});
  // A nonzero seen is what tick waits for; it then runs the stored Enter on row 0 of the new rows.
  s.live.history.appliedSerial = s.bridge.seen = 7;
  s.p.tick(s.clock.Now());
  ASSERT_EQ(s.engine.calls.size(), 1u);
  EXPECT_EQ(s.engine.calls[0].id, "new1");
  EXPECT_TRUE(s.engine.calls[0].paste);

  // Ctrl+2 inside the debounce picks the second new row.
  s.type("x");
  s.bridge.seen = 0;
  // The stored action carries the row's index and not its ID, so it picks n2, a row that did not
  // exist at the key press.
  EXPECT_TRUE(s.key(kCtrl, "2"));
  s.setRows({{"n1", "文本"}, {"n2", "文本"}});
  s.live.history.appliedSerial = s.bridge.seen = 9;
  s.p.tick(s.clock.Now());
  ASSERT_EQ(s.engine.calls.size(), 2u);
  EXPECT_EQ(s.engine.calls[1].id, "n2");
}

// Text and a key typed faster than a frame: the field holds the text when
// the key arrives, before its change is reported. The key acts on the new
// search's rows, and the change reported after it searches nothing again.
TEST(QuickPanelQuery, AKeyRightAfterTextTypedInTheSameFrameActsOnTheNewSearch) {
  // The press, whether it pastes or copies, and the row it should reach once the new rows are
  // there.
  struct Case {
    uint32_t mods;
    std::string key;
    bool paste;
    std::string want;
  } cases[] = {
      {0, "enter", true, "new1"},
      {kCtrl, "c", false, "new1"},
      {kCtrl, "2", true, "new2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Session s;
    s.setRows({{"old1", "文本"}, {"old2", "文本"}});
    s.live.history.appliedSerial = s.bridge.seen = 3;
    // The field already holds "ne" while the state's query is still empty. The handler has to take
    // over the field's text before it acts.
    EXPECT_TRUE(qpTextKey(s.p, {c.mods, c.key}, {"ne", 2, 2}, s.overrides, s.clock));
    EXPECT_TRUE(s.engine.calls.empty()) << "nothing from the rows of the previous query";
    EXPECT_EQ(s.p.query, "ne");
    EXPECT_TRUE(s.p.rows.empty()) << "the search runs at once";
    // The same text reported again must not start the debounce, or a second search would clear the
    // rows the action waits for.
    qpTextChanged(s.p, "ne");
    EXPECT_EQ(s.p.queryDue, runtime::TimePoint{}) << "the reported change is not a second edit";
    s.setRows({{"new1", "文本"}, {"new2", "文本"}});
    s.live.history.appliedSerial = s.bridge.seen = 4;
    s.p.tick(s.clock.Now());
    ASSERT_EQ(s.engine.calls.size(), 1u);
    EXPECT_EQ(s.engine.calls[0].id, c.want);
    EXPECT_EQ(s.engine.calls[0].paste, c.paste);
  }
}

TEST(QuickPanelQuery, ThePreviewFollowsAfter500MsThen120Ms) {
  Session s;
  s.setRows({{"a", "文本"}, {"b", "文本"}});
  s.p.schedulePreview();
  EXPECT_EQ(s.p.previewDue, s.clock.Now() + 500ms);
  // 499 ms and then 1 ms more: the preview opens exactly at the deadline and not before it.
  s.advance(499ms);
  EXPECT_EQ(s.p.previewID, "");
  s.advance(1ms);
  EXPECT_EQ(s.p.previewID, "a");
  EXPECT_TRUE(s.p.expanded);
  // The preview is already open, so the next row gets the short delay.
  s.p.navigate(true);
  EXPECT_EQ(s.p.previewDue, s.clock.Now() + 120ms);
  s.advance(120ms);
  EXPECT_EQ(s.p.previewID, "b");
  s.p.togglePreviewNow();
  EXPECT_EQ(s.p.previewID, "");
  EXPECT_FALSE(s.p.expanded);
  // The toggle has just emptied previewID, so what previewEntry returns now comes from the active
  // row.
  s.p.menu = "main";
  ASSERT_NE(s.p.previewEntry(), nullptr);  // the menu shows the active row
  EXPECT_EQ(s.p.previewEntry()->id, "b");
}

// The keyboard scrolls the preview in a 90 ms ease-out glide from where it
// is, clamped to the text; frames are asked only while it glides.
TEST(QuickPanelQuery, ScrollPreviewGlidesFromWhereItIsAndStopsAtBothEnds) {
  Session s;
  s.setRows({{"a", "文本"}});
  s.p.previewID = "a";
  // Set by hand, since no view measures the text here. The steps of 120 below fit into it twice.
  s.p.satelliteScrollMax = 300;
  ASSERT_FALSE(qpNextDeadline(s.p).has_value());
  // The curve's value at half time, taken from the curve itself, so the checks below hold for its
  // exact shape.
  const float half = static_cast<float>(kQuickEaseOut.At(0.5));
  ASSERT_GT(half, 0.5f);  // an ease-out is ahead of a straight line midway

  EXPECT_TRUE(s.key(kAlt, "ArrowDown"));
  EXPECT_EQ(s.p.satelliteScroll, 0);  // no jump
  EXPECT_TRUE(qpNextDeadline(s.p).has_value());
  // A tick without time passing sets the glide's start; the 45 ms after it are then half of its 90
  // ms.
  s.advance(0ms);  // the first frame after the key: the glide's start
  EXPECT_EQ(s.p.satelliteScroll, 0);
  s.advance(45ms);
  const float midway = s.p.satelliteScroll;
  EXPECT_FLOAT_EQ(midway, 120 * half);
  // Pressed again midway: on from there to 120 further.
  s.p.scrollPreview(120);
  s.advance(0ms);
  EXPECT_FLOAT_EQ(s.p.satelliteScroll, midway);
  // The second glide runs over 120 from midway on, not over what was left of the first, so the
  // same half applies again.
  s.advance(45ms);
  EXPECT_FLOAT_EQ(s.p.satelliteScroll, midway + 120 * half);
  ASSERT_TRUE(qpNextDeadline(s.p).has_value());
  // A running glide asks for its next frame 16 ms after the last tick.
  EXPECT_EQ(*qpNextDeadline(s.p), s.clock.Now() + 16ms);
  s.advance(45ms);
  EXPECT_FLOAT_EQ(s.p.satelliteScroll, midway + 120);
  EXPECT_FALSE(qpNextDeadline(s.p).has_value()) << "no frames once it ends";

  // Past the end it stops at the maximum, past the top at 0.
  s.p.scrollPreview(1000);
  s.advance(0ms);
  s.advance(90ms);
  EXPECT_EQ(s.p.satelliteScroll, 300);
  // 300 + 120 is clamped to 300, which is the present position, so no glide starts and no frames
  // are asked for.
  s.p.scrollPreview(120);  // at the end already: nothing glides
  EXPECT_FALSE(qpNextDeadline(s.p).has_value());
  s.p.scrollPreview(-5000);
  s.advance(0ms);
  s.advance(90ms);
  EXPECT_EQ(s.p.satelliteScroll, 0);
  EXPECT_FALSE(qpNextDeadline(s.p).has_value());

  // A text that got shorter mid-glide keeps it inside.
  s.p.scrollPreview(220);
  s.advance(0ms);
  s.p.satelliteScrollMax = 50;
  s.advance(45ms);
  EXPECT_EQ(s.p.satelliteScroll, 50);

  // Under reduced motion the scroll jumps.
  s.advance(90ms);
  s.p.reducedMotion = true;
  EXPECT_TRUE(s.key(kAlt, "ArrowUp"));
  EXPECT_EQ(s.p.satelliteScroll, 0);
  EXPECT_FALSE(qpNextDeadline(s.p).has_value());
}

TEST(QuickPanelQuery, ActionMenuRowsFollowTheRowAndTheMode) {
  Session s;
  s.setRows({{"img", "图片"}, {"txt", "文本"}});
  // Joins the IDs in menu order with + for enabled and - for disabled, so one comparison checks
  // both the order and the state.
  auto enabled = [&] {
    std::string out;
    for (const auto& a : s.p.actions()) out += a.id + (a.enabled ? "+ " : "- ");
    return out;
  };
  // The active row is an image, which has no plain text to paste; on the text row below, "plain"
  // is on as well.
  EXPECT_EQ(enabled(), "paste+ plain- keep+ copy+ enter_multi+ favorite+ delete+ main+ settings+ ");
  s.p.selected = 1;
  EXPECT_EQ(enabled(), "paste+ plain+ keep+ copy+ enter_multi+ favorite+ delete+ main+ settings+ ");
  // Without CanPaste the three pasting actions go off, while copying and the rest stay on.
  s.engine.canPaste = false;
  EXPECT_EQ(enabled(), "paste- plain- keep- copy+ enter_multi+ favorite+ delete+ main+ settings+ ");
  EXPECT_EQ(s.p.actions()[3].shortcut, "Ctrl+C");
  // Multi-select without a mark: merging and reversing need two entries and clearing needs one,
  // but the stack can be started empty.
  s.p.multiMode = true;
  EXPECT_EQ(enabled(),
            "merge_paste- merge_copy- start_stack+ toggle_stack_mode+ reverse_multi- clear_multi- exit_multi+ ");
  // Plain paste of an image row does nothing.
  s.p.multiMode = false;
  s.p.selected = 0;
  // Called directly, past the disabled menu row, to show that restore checks the kind of the row
  // itself.
  s.p.restore(true, true, false);
  EXPECT_TRUE(s.engine.calls.empty());
}

TEST(QuickPanelQuery, TheMenuOpensOnTheFirstEnabledRowAndSkipsDisabledOnes) {
  Session s;
  s.setRows({{"img", "图片"}});
  s.engine.canPaste = false;
  s.p.openActions();
  EXPECT_EQ(s.p.menu, "main");
  EXPECT_EQ(s.p.cursor, 3);  // "copy": the three paste rows are off
  // Up from 3 passes the disabled rows 2, 1 and 0 and wraps to 8, the last action.
  s.p.navigate(false);
  EXPECT_EQ(s.p.cursor, 8);  // wraps past the disabled rows
  // The second call closes the menu again.
  s.p.openActions();
  EXPECT_EQ(s.p.menu, "");
}

TEST(QuickPanelQuery, FavouritesFilterResetsTheQuery) {
  Session s;
  s.type("abc");
  s.p.kind = "文本";
  // The chip that means favourites has to go as well, since the flag takes its place.
  s.p.chips = {{.dimension = "tag", .value = "favorite"}, {.dimension = "tag", .value = "work"}};
  s.p.setFavoriteFilter(true);
  EXPECT_TRUE(s.p.favoriteOnly);
  EXPECT_EQ(s.p.query, "");
  EXPECT_EQ(s.p.kind, "");
  EXPECT_TRUE(s.p.chips.empty());
  // Typing "abc" had started the debounce; with the query gone, that search must not run any more.
  EXPECT_EQ(s.p.queryDue, runtime::TimePoint{});
  s.p.toggleFavoriteFilter();
  EXPECT_FALSE(s.p.favoriteOnly);
}

// A focus loss right after the window was made waits for 300 ms after
// it; a later one dismisses 100 ms after the loss.
TEST(QuickPanelQuery, AFocusLossDismissesNeverBefore300MsAfterTheOpen) {
  runtime::FakeClock clock;
  const runtime::TimePoint opened = clock.Now();
  // 50 + 100 is 150 ms and is raised to 300; 200 + 100 just reaches it; from 250 on the 100 ms
  // after the loss count.
  EXPECT_EQ(qpBlurDeadline(opened, opened + 50ms), opened + 300ms);
  EXPECT_EQ(qpBlurDeadline(opened, opened + 200ms), opened + 300ms);
  EXPECT_EQ(qpBlurDeadline(opened, opened + 250ms), opened + 350ms);
  EXPECT_EQ(qpBlurDeadline(opened, opened + 2s), opened + 2100ms);
}

TEST(QuickPanelQuery, ABlurDismissesOnlyWithoutFocus) {
  Session s;
  bool focused = true;
  s.p.nativeFocused = [&] { return focused; };
  s.p.blurDue = s.clock.Now() + 100ms;
  EXPECT_TRUE(s.p.isBlurPending());
  // The deadline passes while the window has the focus again, so it is used up and the panel stays
  // open. A new loss needs a new deadline.
  s.advance(100ms);
  EXPECT_TRUE(s.p.visible);
  s.p.blurDue = s.clock.Now() + 100ms;
  focused = false;
  s.advance(100ms);
  EXPECT_FALSE(s.p.visible);
  EXPECT_EQ(s.p.outcome, "dismissed_blur");
  // False here, where Esc passes true.
  EXPECT_EQ(s.dismissals, (std::vector<bool>{false}));
}

// --- suggestions ---

TEST(QuickPanelSuggestions, ABlankTagWordListsTheFavouriteFirstAndEachTagOnce) {
  Session s;
  // Adds duplicates: "favorite" must not appear beside the starred entry, and "work", now listed
  // three times, must be offered once.
  s.live.catalogue.candidatesForTesting()["tag"].push_back({"favorite", "favorite", {}});
  s.live.catalogue.candidatesForTesting()["tag"].push_back({"work", "work", {}});
  s.type("#");
  EXPECT_EQ(s.suggestionLabels(), (std::vector<std::string>{"★ 已收藏", "#work", "#travel", "#home"}));
  s.p.favoriteOnly = true;
  // Typing the same text again rebuilds the list for the changed filter; the favourite is in
  // effect and drops out.
  s.type("#");
  EXPECT_EQ(s.suggestionLabels(), (std::vector<std::string>{"#work", "#travel", "#home"}));
  // A chip already in effect is not offered again.
  s.p.chips = {{.dimension = "tag", .value = "work"}};
  s.type("#");
  EXPECT_EQ(s.suggestionLabels(), (std::vector<std::string>{"#travel", "#home"}));
}

TEST(QuickPanelSuggestions, TheCurrentTypeIsNotOfferedAndTimesReplace) {
  Session s;
  s.p.kind = "文本";
  s.type("/");
  // The current type is missing, and the other four keep the order of the Tab cycle.
  EXPECT_EQ(s.suggestionLabels(), (std::vector<std::string>{"/富文本", "/图片", "/文件", "/文件夹"}));
  s.type("on:");
  ASSERT_EQ(s.p.suggestions().size(), 9u);
  // A new time replaces the old one, and matched holds the typed prefix that accept can cut when
  // the range does not fit.
  EXPECT_TRUE(s.p.suggestions()[0].replace);
  EXPECT_EQ(s.p.suggestions()[0].matched, "on:");
}

TEST(QuickPanelSuggestions, TheCacheRebuildsOnlyWhenItsKeyChanges) {
  Session s;
  s.type("#w");
  // Compared relative to this value, because typing has already built the list at least once.
  const uint64_t v0 = s.p.suggestionCache.version;
  (void)s.p.suggestions();
  (void)s.p.suggestions();
  EXPECT_EQ(s.p.suggestionCache.version, v0);
  // The query stays the same from here on. A chip, the language and a catalogue entry are changed
  // in turn, and each has to cause one rebuild, or old suggestions would stay on show.
  s.p.chips = {{.dimension = "tag", .value = "home"}};
  (void)s.p.suggestions();
  EXPECT_EQ(s.p.suggestionCache.version, v0 + 1);
  s.v.language = "en";
  (void)s.p.suggestions();
  EXPECT_EQ(s.p.suggestionCache.version, v0 + 2);
  s.live.catalogue.candidatesForTesting()["tag"].push_back({"wiki", "wiki", {}});
  EXPECT_EQ(s.suggestionLabels(), (std::vector<std::string>{"#work", "#wiki"}));
  EXPECT_EQ(s.p.suggestionCache.version, v0 + 3);
}

TEST(QuickPanelSuggestions, EightExtensionsShowFiveRowsAndAMoreLine) {
  Session s;
  // Three more than the five rows shown, so the line with the remaining count is needed.
  for (int i = 0; i < 8; ++i)
    s.live.catalogue.candidatesForTesting()["extension"].push_back({fmt::format("e{}", i), "", {}});
  s.type("ext:");
  ASSERT_EQ(s.p.suggestions().size(), 8u);
  // 14 + 22 (heading) + 22 (more) + 5 × 30 + 4 gaps + 2.
  EXPECT_EQ(suggestionFlyoutSize(s.p), (std::pair<int, int>{248, 214}));
  // The window zoom widens the flyout: 248 × 1.5 is 372. The height follows the text zoom, which
  // counts as 1 here, so it stays at 214.
  s.p.windowZoom = 5;
  s.p.textZoom = -3;  // the text factor never goes below 1 for sizes
  EXPECT_EQ(suggestionFlyoutSize(s.p), (std::pair<int, int>{372, 214}));
  // The seventh of eight focused: rows three to seven.
  EXPECT_EQ(qpSuggestionWindowFirst(8, 6), 2);
  // Focus on the first entry starts the window at 0, and so does a list shorter than five rows.
  EXPECT_EQ(qpSuggestionWindowFirst(8, 0), 0);
  EXPECT_EQ(qpSuggestionWindowFirst(3, 2), 0);
  s.p.menu = "main";
  EXPECT_EQ(suggestionFlyoutSize(s.p), (std::pair<int, int>{0, 0}));
  s.p.menu.clear();
  s.type("ext:e1");
  // One match: the heading, one row of 30 and the gap between them, without the line for more.
  EXPECT_EQ(suggestionFlyoutSize(s.p), (std::pair<int, int>{372, 14 + 22 + 30 + 1}));
}

TEST(QuickPanelSuggestions, TheAnchorFollowsTheWordAndStaysInsideThePanel) {
  Session s;
  s.p.query = "ab #w";
  s.p.queryStart = s.p.queryEnd = 5;
  s.p.suggestOpen = true;
  // "ab " estimated at 15 px: 3 × 9 = 27; 37 + 27 − 8.
  EXPECT_EQ(suggestionAnchorBounds(s.p, 380, 248).x, 56);
  EXPECT_EQ(suggestionAnchorBounds(s.p, 380, 248).h, 48);
  s.p.query = std::string(40, 'x') + " #w";
  s.p.queryStart = s.p.queryEnd = 43;
  // 41 characters at 9 px each would put the flyout far beyond the right edge, so its x is clamped
  // to 132.
  EXPECT_EQ(suggestionAnchorBounds(s.p, 380, 248).x, 380 - 248);
  // Without a measure from the view the width is estimated: 10 for the wide character and 6 for
  // the other. A size of 0 counts as 15, so "x" is 9 wide.
  EXPECT_FLOAT_EQ(measureSingleLineWidth(s.p, "中a", 10), 16);
  EXPECT_FLOAT_EQ(measureSingleLineWidth(s.p, "x", 0), 9);
}

// --- keys ---

TEST(QuickPanelKeys, BackspaceOnAnEmptyQueryPeelsOneConditionPerPress) {
  Session s;
  s.p.chips = {{.dimension = "tag", .value = "work"}, {.dimension = "time", .value = "今天"}};
  s.p.kind = "文本";
  s.p.favoriteOnly = true;
  std::vector<std::string> steps;
  // Four conditions and five presses: the chips go first, then the type, then the favourites, and
  // the last press is declined.
  for (int i = 0; i < 5; ++i) {
    bool used = s.key(0, "Backspace");
    steps.push_back(fmt::format("{} chips={} kind={} fav={}", used, s.p.chips.size(), s.p.kind, s.p.favoriteOnly));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"true chips=1 kind=文本 fav=true", "true chips=0 kind=文本 fav=true",
                                             "true chips=0 kind= fav=true", "true chips=0 kind= fav=false",
                                             "false chips=0 kind= fav=false"}));
  s.p.query = "a";
  EXPECT_FALSE(s.key(0, "Backspace"));  // text: the field deletes it
}

TEST(QuickPanelKeys, CtrlCCopiesTheRowUnlessTextIsSelected) {
  Session s;
  s.setRows({{"a", "文本"}});
  // Set to the same text the field reports, so that the key does not start a new search first.
  s.p.query = "abc";
  // A selection from 0 to 2 means the user copies that text, so the press is left to the field.
  // With just a caret at 3, it copies the row without pasting.
  EXPECT_FALSE(qpTextKey(s.p, {kCtrl, "c"}, {"abc", 0, 2}, s.overrides, s.clock));
  EXPECT_TRUE(s.engine.calls.empty());
  EXPECT_TRUE(qpTextKey(s.p, {kCtrl, "c"}, {"abc", 3, 3}, s.overrides, s.clock));
  ASSERT_EQ(s.engine.calls.size(), 1u);
  EXPECT_FALSE(s.engine.calls[0].paste);
}

// Ctrl+O on a pointed link, or a text that is one web link, opens it
// through the window's link opener; any other text or kind opens nothing.
TEST(QuickPanelKeys, CtrlOOpensAPointedWebLink) {
  // The row's text and kind, and the addresses expected to reach the opener. Blanks around a link
  // are trimmed off, and a scheme without a host opens nothing.
  struct Case {
    std::string text, kind;
    std::vector<std::string> opened;
  } cases[] = {
      {"https://example.com/a", "链接", {"https://example.com/a"}},
      {"file:///etc/passwd", "链接", {}},
      // A text or rich text row that is one web link opens it.
      {"https://example.com/b", "文本", {"https://example.com/b"}},
      {"  http://example.com/c?q=1#x\n", "文本", {"http://example.com/c?q=1#x"}},
      {"https://example.com/d", "富文本", {"https://example.com/d"}},
      // Other schemes, a link inside a sentence, several lines, a code row.
      {"ftp://example.com/e", "文本", {}},
      {"javascript:alert(1)", "文本", {}},
      {"mailto:a@example.com", "富文本", {}},
      {"file:///etc/passwd", "文本", {}},
      {"see https://example.com/f", "文本", {}},
      {"https://example.com/g now", "富文本", {}},
      {"https://example.com/h\nhttps://example.com/i", "文本", {}},
      {"https://example.com/j", "代码", {}},
      {"https://", "文本", {}},
  };
  for (const Case& c : cases) {
    Session s;
    std::vector<std::string> opened;
    // Stands in for the window's opener and notes the address, so no browser is started.
    s.v.actionHost.openExternalURL = [&](const std::string& url) -> Status {
      opened.push_back(url);
      return {};
    };
    s.p.rows = {qpEntry{.id = "l", .title = c.text, .text = c.text, .kind = c.kind}};
    s.p.entries = s.p.rows;
    qpTextKey(s.p, {kCtrl, "o"}, {"", 0, 0}, s.overrides, s.clock);
    EXPECT_EQ(opened, c.opened) << c.text << " " << c.kind;
    EXPECT_TRUE(s.engine.calls.empty()) << "nothing pasted";
  }
}

// With the query empty, Ctrl+V pastes the pointed row (Ctrl+Shift+V as
// plain text) or, in multi-select, merges the queue; Home and End go to the
// list's ends; Left and Right move along the image grid's columns. With
// text in the query they are the field's keys.
TEST(QuickPanelKeys, AnEmptyQueryLendsPasteHomeEndAndTheArrowsToTheList) {
  Session s;
  s.setRows({{"a", "文本"}, {"b", "文本"}, {"c", "文本"}, {"d", "文本"}});
  s.p.selected = 1;
  EXPECT_TRUE(s.key(kCtrl, "v"));
  EXPECT_TRUE(s.key(kCtrl | kShift, "v"));
  std::vector<std::string> calls;
  for (const auto& c : s.engine.calls) calls.push_back(fmt::format("{} {:d} {:d}", c.id, c.plain, c.paste));
  EXPECT_EQ(calls, (std::vector<std::string>{"b 0 1", "b 1 1"}));
  // Nonempty marks turn Ctrl+V into a merge. One entry is too few, so the message is set and the
  // engine gets no call.
  s.p.multiIDs = {"a"};
  EXPECT_TRUE(s.key(kCtrl, "v"));  // one entry cannot be merged: it says so
  EXPECT_EQ(s.p.pasteFailure, "至少选择 2 条文本条目即可按序合并");
  s.p.multiIDs.clear();
  EXPECT_EQ(s.engine.calls.size(), 2u);
  // Goes to index 3, the last of the four rows; Home then returns to 0.
  EXPECT_TRUE(s.key(0, "End"));
  EXPECT_EQ(s.p.selected, 3);
  EXPECT_TRUE(s.p.listBrowsing);
  EXPECT_TRUE(s.key(0, "Home"));
  EXPECT_EQ(s.p.selected, 0);
  s.p.kind = "图片";
  std::vector<int> columns;
  // The third press to the right stays at 2, the last column, although a row with index 3 exists:
  // the arrows do not cross into the next grid row.
  for (const char* k : {"ArrowRight", "ArrowRight", "ArrowRight", "ArrowLeft"}) {
    EXPECT_TRUE(s.key(0, k)) << k;
    columns.push_back(s.p.selected);
  }
  EXPECT_EQ(columns, (std::vector<int>{1, 2, 2, 1}));
  s.p.kind.clear();
  // The same keys are declined once there is text, and neither the selection nor the engine is
  // touched.
  s.p.query = "x";
  EXPECT_FALSE(s.key(kCtrl, "v"));
  EXPECT_FALSE(s.key(0, "Home"));
  EXPECT_FALSE(s.key(0, "ArrowLeft"));
  EXPECT_EQ(s.engine.calls.size(), 2u);
  EXPECT_EQ(s.p.selected, 1);
}

TEST(QuickPanelKeys, SpaceMarksARowOnlyWhenItCannotBeText) {
  Session s;
  s.setRows({{"a", "文本"}, {"b", "文本"}});
  EXPECT_TRUE(s.key(0, "Space"));  // empty query: a mark
  EXPECT_EQ(s.p.multiIDs, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(s.p.suppressSpaceText);
  // The space that follows the mark is swallowed: it neither reaches the query nor starts a
  // search.
  qpTextChanged(s.p, " ");  // the toolkit typed the space anyway
  EXPECT_EQ(s.p.query, "");
  EXPECT_EQ(s.p.queryDue, runtime::TimePoint{});

  s.type("word");
  EXPECT_FALSE(s.key(0, "Space"));  // after typing, Space is a space
  // Moving into the list gives Space its marking role back. The same row is still active, so this
  // press removes its mark.
  s.p.listBrowsing = true;
  EXPECT_TRUE(s.key(0, "Space"));  // after moving into the list, a mark again
  EXPECT_TRUE(s.p.multiIDs.empty());

  // During a composition the press belongs to the input method and must be declined, even with
  // Shift.
  s.p.composing = true;
  EXPECT_FALSE(s.key(kShift, "Space"));  // the input method's
  s.p.composing = false;
  s.p.rows.clear();
  // Used although there is nothing to mark, so the field does not insert a space.
  EXPECT_TRUE(s.key(kShift, "Space"));  // never a space, even without a row
  EXPECT_TRUE(s.p.multiIDs.empty());
}

TEST(QuickPanelKeys, DigitsPasteByPositionAndTheGridCountsVisibleCells) {
  Session s;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 12; ++i) rows.push_back({fmt::format("r{}", i), "图片"});
  s.setRows(rows);
  // The type filter is empty, so the digits count list rows even though the rows are images: 3 is
  // r2, and 0 stands for the tenth, r9.
  EXPECT_TRUE(s.key(kCtrl, "3"));
  ASSERT_EQ(s.engine.calls.size(), 1u);
  EXPECT_EQ(s.engine.calls[0].id, "r2");
  EXPECT_TRUE(s.key(kCtrl, "0"));  // no image preview took it: the tenth row
  EXPECT_EQ(s.engine.calls.back().id, "r9");
  s.p.kind = "图片";
  // The first grid row is scrolled out, so the visible cells start at index 3.
  s.p.gridTop = 1;
  s.p.multiIDs = {"x"};
  // The key is used up without effect, because a seventh cell is not on show.
  EXPECT_TRUE(s.key(kCtrl, "7"));  // two visible rows: six cells
  EXPECT_EQ(s.engine.calls.size(), 2u);
  // With a mark already set, a digit toggles a mark and does not paste, so the engine's count
  // stays at 2.
  EXPECT_TRUE(s.key(kCtrl, "1"));  // marks the top-left visible cell
  EXPECT_EQ(s.p.multiIDs, (std::vector<std::string>{"x", "r3"}));
  EXPECT_EQ(s.engine.calls.size(), 2u);
}

TEST(QuickPanelKeys, ZoomStepsStopAtTheirBounds) {
  Session s;
  // Nine presses are more than either range has steps, so the values after each loop are the
  // bounds: -2 to 5 for the window and -2 to 4 for the text.
  for (int i = 0; i < 9; ++i) s.key(kCtrl, "=");
  for (int i = 0; i < 9; ++i) s.key(kCtrl | kShift, "=");
  EXPECT_EQ(s.p.windowZoom, 5);
  EXPECT_EQ(s.p.textZoom, 4);
  for (int i = 0; i < 9; ++i) s.key(kCtrl, "-");
  for (int i = 0; i < 9; ++i) s.key(kCtrl | kShift, "-");
  EXPECT_EQ(s.p.windowZoom, -2);
  EXPECT_EQ(s.p.textZoom, -2);
}

TEST(QuickPanelKeys, TheOpenMenuTakesEveryKey) {
  Session s;
  s.setRows({{"a", "文本"}});
  EXPECT_TRUE(s.key(kCtrl, "k"));
  EXPECT_EQ(s.p.menu, "main");
  // Reported as used, so that the press does not reach the field behind the menu either.
  EXPECT_TRUE(s.key(kCtrl, "f"));  // swallowed: no favourites filter
  EXPECT_FALSE(s.p.favoriteOnly);
  EXPECT_TRUE(s.key(0, "ArrowDown"));
  EXPECT_EQ(s.p.cursor, 1);
  EXPECT_TRUE(s.key(kCtrl, "k"));
  EXPECT_EQ(s.p.menu, "");
  // Reopening puts the cursor back on the first enabled action, which makes Enter run "paste" and
  // not the row chosen before.
  EXPECT_TRUE(s.key(kCtrl, "k"));
  EXPECT_TRUE(s.key(0, "Enter"));  // "paste" runs
  ASSERT_EQ(s.engine.calls.size(), 1u);
  EXPECT_TRUE(s.engine.calls[0].paste);
}

TEST(QuickPanelKeys, ATwoStrokeBindingWaitsOneSecond) {
  Session s;
  // Replaces the command's default binding, which is why Ctrl+F alone is declined further down.
  s.overrides["quickPanel.favoritesFilter"] = {"ctrl+k ctrl+f"};
  EXPECT_TRUE(s.key(kCtrl, "k"));
  EXPECT_TRUE(s.key(kCtrl, "f"));
  EXPECT_TRUE(s.p.favoriteOnly);
  EXPECT_TRUE(s.key(kCtrl, "k"));
  // Moves the clock without a tick: the wait between the strokes is measured when the second key
  // arrives.
  s.clock.Advance(1s);
  EXPECT_FALSE(s.key(kCtrl, "f"));  // too late, and Ctrl+F alone is bound to nothing now
  EXPECT_TRUE(s.p.favoriteOnly);
  // A user binding of a fixed chord wins over the fixed map.
  s.overrides["quickPanel.clear"] = {"ctrl+n"};
  s.p.query = "abc";
  EXPECT_TRUE(s.key(kCtrl, "n"));
  EXPECT_EQ(s.p.query, "");
}

TEST(QuickPanelKeys, EnterFamilyAndCtrlQ) {
  Session s;
  s.setRows({{"img", "图片"}, {"t", "文本"}});
  // The press counts as used although an image has nothing to paste as plain text.
  EXPECT_TRUE(s.key(kShift, "Enter"));  // plain paste of an image: nothing
  EXPECT_TRUE(s.engine.calls.empty());
  EXPECT_TRUE(s.key(kCtrl, "Enter"));
  ASSERT_EQ(s.engine.calls.size(), 1u);
  EXPECT_TRUE(s.engine.calls[0].keepOpen);
  std::vector<std::string> stacked;
  s.p.onStartStack = [&](const std::vector<std::string>& ids) { stacked = ids; };
  // In multi-select Shift+Enter means the stack. No entry is marked, so an empty queue is handed
  // over and the panel closes.
  s.p.multiMode = true;
  EXPECT_TRUE(s.key(kShift, "Enter"));  // the queue to the Floating Stack
  EXPECT_TRUE(stacked.empty());
  EXPECT_FALSE(s.p.visible);
  // Shown again by hand, so that Ctrl+Q has something to dismiss.
  s.p.visible = true;
  EXPECT_TRUE(s.key(kCtrl, "q"));
  EXPECT_FALSE(s.p.visible);
  EXPECT_FALSE(s.key(0, "Enter"));  // hidden: no keys
}

TEST(QuickPanelKeys, HandOverToTheMainWindowLeavesTheFocusThere) {
  Session s;
  std::vector<std::string> roots;
  s.bridge.root = [&](const std::string& t) { roots.push_back(t); };
  EXPECT_TRUE(s.key(kCtrl | kShift, "o"));
  EXPECT_EQ(roots, (std::vector<std::string>{"main"}));
  // False, so the dismissal does not ask for the focus to go back to where it was before the
  // panel.
  EXPECT_EQ(s.dismissals, (std::vector<bool>{false}));
  EXPECT_FALSE(s.p.visible);
}

// --- multi-select ---

TEST(QuickPanelMulti, TheQueueKeepsTickOrderAndEveryChangeSupersedesTheMerge) {
  Session s;
  s.setRows({{"a", "文本"}, {"b", "文本"}, {"c", "代码"}});
  // Mark a, mark b, unmark a, mark a: the second mark of a puts it behind b, and the four changes
  // bring mergeGen to 4.
  s.p.toggleMultiSelect(s.p.rows[0]);
  s.p.toggleMultiSelect(s.p.rows[1]);
  s.p.toggleMultiSelect(s.p.rows[0]);
  s.p.toggleMultiSelect(s.p.rows[0]);
  EXPECT_EQ(s.p.multiIDs, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(s.p.mergeGen, 4u);
  // Stands for a merge under way; a change of order has to drop it, because its result would have
  // the old order.
  s.p.mergeReqID = "qp-merge-1";
  s.p.reorderMultiSelect("b", 1);
  EXPECT_EQ(s.p.multiIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.p.mergeReqID, "");
  // The entry's own place and two positions outside the queue of two change nothing, so the
  // running merge stays valid.
  for (int to : {0, -1, 2}) {
    s.p.mergeReqID = "kept";
    s.p.reorderMultiSelect("a", to);
    EXPECT_EQ(s.p.mergeReqID, "kept") << to;
  }
  EXPECT_EQ(s.p.mergedPreviewText(), "a\nb");
  s.p.setMergeSeparator("comma");
  EXPECT_EQ(s.p.mergedPreviewText(), "a, b");
  s.p.mergeSepID = "none";
  EXPECT_EQ(s.p.mergedPreviewText(), "ab");
  // "none" is the end of the cycle and leads back to "nl". An unknown ID is resolved to "nl" too.
  s.p.cycleMergeSeparator();
  EXPECT_EQ(s.p.mergeSepID, "nl");
  s.p.mergeSepID = "bogus";
  EXPECT_EQ(s.p.mergedPreviewText(), "a\nb");
  EXPECT_TRUE(s.p.mergeEligibility().first);
}

// The merged preview is only the start of the merge: four lines and 4 KiB
// at most, "…" when more follows; a changed queue, separator or text gives
// the new start.
TEST(QuickPanelMulti, TheMergedPreviewIsTheMergesFirstFourLines) {
  Session s;
  s.setRows({{"a", "文本"}, {"b", "文本"}, {"c", "文本"}});
  s.p.rows[0].text = "one\ntwo";
  s.p.rows[1].text = "three\nfour\nfive";
  s.p.rows[2].text = std::string(100'000, 'x');
  s.p.entries = s.p.rows;
  s.p.multiIDs = {"a", "b"};
  // Joined by a line break, the two texts have five lines, so "five" is cut and the ellipsis
  // added. Joined by a space they have exactly four and fit whole.
  EXPECT_EQ(s.p.mergedPreviewText(), "one\ntwo\nthree\nfour…");
  s.p.mergeSepID = "space";
  EXPECT_EQ(s.p.mergedPreviewText(), "one\ntwo three\nfour\nfive");
  // A single long line meets the byte limit before the line limit.
  s.p.multiIDs = {"c", "a"};
  EXPECT_EQ(s.p.mergedPreviewText(), std::string(4096, 'x') + "…");
  // The queue stays the same and just the text changes, so a preview kept from before would show
  // here.
  s.p.rows[2].text = "short";
  s.p.entries = s.p.rows;
  EXPECT_EQ(s.p.mergedPreviewText(), "short one\ntwo");
  // The bound falls on a character's first byte, never inside it.
  std::string han;
  for (int i = 0; i < 2000; ++i) han += "中";
  s.p.rows[2].text = han;
  s.p.entries = s.p.rows;
  // Each character takes 3 bytes. Number 1366 starts at byte 4095, still below 4096, and is kept
  // whole, which gives 4098 bytes.
  EXPECT_EQ(s.p.mergedPreviewText(), han.substr(0, 1366 * 3) + "…");
}

TEST(QuickPanelMulti, EligibilityNamesTheFirstProblem) {
  // Describes the second entry of a pair whose first is plain text, so the message can come only
  // from the second. An empty message means that merging is possible.
  struct Case {
    std::string kind;
    bool lost;
    std::vector<std::string> mimes;  // of the service record; none: not held
    std::string want;
  } cases[] = {
      {"文本", false, {}, ""},
      {"链接", false, {"text/plain; charset=utf-8"}, ""},
      {"图片", false, {}, "所选条目包含图片或文件，不支持文本合并。"},
      {"文本", true, {}, "所选条目包含不可用内容，无法合并。"},
      {"文本", false, {"image/png"}, "所选条目缺少纯文本表示，无法合并。"},
  };
  for (const auto& c : cases) {
    Session s;
    s.setRows({{"a", "文本"}, {"b", c.kind}});
    s.p.rows[1].lost = c.lost;
    // Without types no service record is made, and the kind alone decides.
    if (!c.mimes.empty()) {
      api::HistoryItem item;
      for (const auto& m : c.mimes) item.parts.push_back({.mime = m});
      s.live.history.items["b"] = item;
    }
    s.p.multiIDs = {"a", "b"};
    EXPECT_EQ(s.p.mergeEligibility().second, c.want) << c.kind;
  }
  Session s;
  // Neither ID is among the rows, and the answer is the one for too few entries. mergeAndApply
  // shows the same text.
  s.p.multiIDs = {"gone", "also"};
  EXPECT_EQ(s.p.mergeEligibility().second, "至少选择 2 条文本条目即可按序合并");
  s.p.mergeAndApply(true, false);
  EXPECT_EQ(s.p.pasteFailure, "至少选择 2 条文本条目即可按序合并");
}

TEST(QuickPanelMulti, RangesAndTheGrid) {
  Session s;
  s.setRows({{"a", "文本"}, {"b", "文本"}});
  // Upwards from the first row there is nowhere to go, so the current row is marked and stays
  // selected. The next step down adds the second row.
  s.p.extendMultiSelect(-1);
  EXPECT_EQ(s.p.multiIDs, (std::vector<std::string>{"a"}));
  EXPECT_EQ(s.p.selected, 0);
  s.p.extendMultiSelect(1);
  EXPECT_EQ(s.p.multiIDs, (std::vector<std::string>{"a", "b"}));

  Session g;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 7; ++i) rows.push_back({fmt::format("i{}", i), "图片"});
  g.setRows(rows);
  g.p.kind = "图片";
  g.p.multiIDs = {"i0"};
  // Index 6 lies in the third row of the three-column grid; showing it moves the top from 0 to 1.
  g.p.selectRow(6);
  EXPECT_EQ(g.p.gridTop, 1);

  Session f;
  int calls = 0;
  // An empty queue is still handed over, once; the panel then hides and leaves multi-select.
  f.p.onStartStack = [&](const std::vector<std::string>& ids) {
    ++calls;
    EXPECT_TRUE(ids.empty());
  };
  f.p.multiMode = true;
  f.p.startFloatingStack();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(f.p.visible);
  EXPECT_FALSE(f.p.multiMode);
  EXPECT_EQ(f.dismissals, (std::vector<bool>{true}));
}

}  // namespace
}  // namespace kivo::desktopui
