/*
 * Checks the tag editor at two levels. The colour, suggestion and key tests call its functions
 * directly on a bare viewState and liveState, so the tag counts are whatever a test puts in the
 * catalogue. One test draws the detail row in a headless window and clicks it. The pick tests run
 * a MutationWindow with a fake service, where a pick starts a mutation whose requests, notices and
 * configuration file are then inspected.
 */
#include "app/desktop/internal/desktopui/history/tag_editor.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

using nlohmann::json;
using testing::MutationWindow;

// Flattens suggestions to their ids, with "+" before a creation, so one comparison checks content,
// order and whether a create row is present.
std::vector<std::string> ids(const std::vector<desktopkit::SearchSuggestion>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back((x.Create ? "+" : "") + x.ID);
  return out;
}

// The live pointer is set before projectTags runs, because the projection reads colours and pins
// through it. The entry carries "work", which leaves seven of the eight custom tags to suggest.
struct Editor : ::testing::Test {
  viewState v;
  liveState live;
  entry e;
  void SetUp() override {
    v.live = &live;
    v.language = "zh-CN";
    projectTags(v, {"alpha", "beta", "design", "docs", "draft", "home", "work", "Zed"});
    e.id = "i1";
    e.tags = {"work"};
  }
  // Stores a count under the same query that tagCount builds: one tag, matched with "all". A query
  // that differed in either field would miss the cache, and the tag's count would stay unknown.
  void Count(const std::string& id, uint64_t n) {
    HistorySearchQuery q;
    q.tags = {id};
    q.tag_match = "all";
    live.catalogue.countsForTesting()[q] = n;
  }
};

// An unlisted colour acts as position -1 of five: one step forward is 0, orange, and one step back
// is -2, which wraps to 3, purple rather than gray.
TEST(TagEditorColors, TabStepsThroughTheCycleAndAStrangerStandsBeforeIt) {
  EXPECT_EQ(nextTagEditorColor("orange", false), "blue");
  EXPECT_EQ(nextTagEditorColor("orange", true), "gray");
  EXPECT_EQ(nextTagEditorColor("gray", false), "orange");
  EXPECT_EQ(nextTagEditorColor("#ff0000", false), "orange");
  EXPECT_EQ(nextTagEditorColor("", true), "purple");
}

// Seven tags are eligible and six fit. The two with known counts lead, 9 before 4; the uncounted
// ones follow by name, so "Zed" is the one cut off.
TEST_F(Editor, AnEmptyQueryOffersSixCustomTagsMostUsedFirstAndNoCreation) {
  Count("home", 9);
  Count("docs", 4);
  auto s = tagSuggestions(historyViewOf(v), e);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"home", "docs", "alpha", "beta", "design", "draft"}));
  EXPECT_EQ(s[0].Detail, "9 项");
  EXPECT_TRUE(s[2].Detail.empty());  // unknown count
}

// The spaces around "d" are dropped. "design", "docs" and "draft" start with it, while "Zed"
// merely contains it and comes last.
TEST_F(Editor, MatchesPutPrefixesFirstAndANewNameComesWithCreate) {
  v.tagEditor.query = " d ";
  EXPECT_EQ(ids(tagSuggestions(historyViewOf(v), e)), (std::vector<std::string>{"+d", "design", "docs", "draft", "Zed"}));
  v.tagEditor.query = "es";
  EXPECT_EQ(ids(tagSuggestions(historyViewOf(v), e)), (std::vector<std::string>{"+es", "design"}));
  v.tagEditor.query = "qqq";  // nothing matches: three others
  EXPECT_EQ(tagSuggestions(historyViewOf(v), e).size(), 4u);
  v.tagEditor.query = "zED";  // an existing label but for case: no creation
  EXPECT_FALSE(tagSuggestions(historyViewOf(v), e).front().Create);
  // Names that must not lead to a creation: the favourite, an id with the built-in prefix, 65
  // characters, and a tag the entry already has. The 64-character name below is the longest one
  // accepted.
  for (const std::string& q : std::vector<std::string>{"favorite", "builtin:new", std::string(65, 'x'), "work"}) {
    v.tagEditor.query = q;
    auto s = tagSuggestions(historyViewOf(v), e);
    EXPECT_TRUE(s.empty() || !s.front().Create) << q;
  }
  v.tagEditor.query = std::string(64, 'x');
  EXPECT_TRUE(tagSuggestions(historyViewOf(v), e).front().Create);
}

TEST_F(Editor, KeysMoveTheHighlightAndTabStepsACreateColour) {
  // The owner equals the entry's id, so the open editor belongs to the item the keys are sent for.
  v.tagEditor = {.open = true, .query = "new", .owner = "i1", .highlight = 0, .color = "orange"};
  EXPECT_TRUE(tagEditorKey(historyViewOf(v), e, "Tab", false));  // the create suggestion is highlighted
  EXPECT_EQ(v.tagEditor.color, "blue");
  EXPECT_TRUE(tagEditorKey(historyViewOf(v), e, "Tab", true));
  EXPECT_EQ(v.tagEditor.color, "orange");
  const size_t n = tagSuggestions(historyViewOf(v), e).size();
  ASSERT_EQ(n, 4u);  // create and three others
  EXPECT_TRUE(tagEditorKey(historyViewOf(v), e, "ArrowUp", false));
  EXPECT_EQ(v.tagEditor.highlight, 3);  // wraps to the last
  EXPECT_FALSE(tagEditorKey(historyViewOf(v), e, "Tab", false));  // an ordinary row: focus moves on
  EXPECT_TRUE(tagEditorKey(historyViewOf(v), e, "ArrowDown", false));
  EXPECT_EQ(v.tagEditor.highlight, 0);
  EXPECT_FALSE(tagEditorKey(historyViewOf(v), e, "x", false));
  EXPECT_TRUE(tagEditorKey(historyViewOf(v), e, "Escape", false));
  EXPECT_FALSE(v.tagEditor.open);
}

// Covers the drawn row: built-in and custom tags both get a chip, and the editor belongs to the
// item it was opened on.
TEST_F(Editor, TheDetailRowShowsChipsAndTheAddButtonOpensTheEditor) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 600, 300);
  e.tags = {"work", "builtin:code"};
  v.entries = {e};
  v.selectEntry("i1");
  auto draw = [&] {
    win.Frame([&](ui::Ui& ui) {
      desktopkit::Kit{false, nullptr}.Apply(ui);
      detailTags(v, ui, false, nullptr, e);
    });
  };
  draw();
  EXPECT_TRUE(win.ui().Find("tag:work"));
  EXPECT_TRUE(win.ui().Find("tag:builtin:code"));
  const ui::Element* add = win.ui().Find("add");
  ASSERT_TRUE(add);
  // The click lands in the middle of the rectangle laid out by the previous draw, so a frame has
  // to run before it.
  win.Click(add->rect.x + add->rect.w / 2, add->rect.y + add->rect.h / 2);
  draw();
  EXPECT_TRUE(v.tagEditor.open);
  EXPECT_EQ(v.tagEditor.owner, "i1");
  EXPECT_EQ(v.tagEditor.color, "orange");
  // The state is already open after the draw that follows the click; the field itself is looked
  // for after one more.
  draw();
  EXPECT_TRUE(win.ui().Find("editor"));
  // The editor's owner is still "i1", so drawing the row for "i2" has to close it. Otherwise the
  // typed text could be applied to the wrong item.
  entry other = e;
  other.id = "i2";
  win.Frame([&](ui::Ui& ui) {
    desktopkit::Kit{false, nullptr}.Apply(ui);
    detailTags(v, ui, false, nullptr, other);  // the pane shows another item
  });
  EXPECT_FALSE(v.tagEditor.open);
}

TEST(TagEditorPick, AnExistingTagIsSavedAndACreatedOneStoresItsColourFirst) {
  MutationWindow w;
  w.fake().SetTags({"work", "home"});
  w.fake().Add(1, {"work", "favorite"});
  w.win.Settle();
  viewState& v = w.view();
  v.selectEntry("i1");
  ASSERT_FALSE(v.entries.empty());
  entry e = v.entries.front();
  ASSERT_EQ(e.id, "i1");

  // Neither pick may start a mutation, which the idle check after them confirms without running a
  // frame.
  pickTag(historyViewOf(v), e, "orange", {.ID = "favorite"});  // never applied
  pickTag(historyViewOf(v), e, "orange", {.ID = "work"});      // carried already
  EXPECT_FALSE(w.live().busy);
  v.tagEditor.open = true;
  pickTag(historyViewOf(v), e, "orange", {.ID = "home"});
  EXPECT_FALSE(v.tagEditor.open);
  ASSERT_TRUE(w.Done());
  auto bodies = w.fake().Bodies("PATCH /v1/history/i1");
  ASSERT_EQ(bodies.size(), 1u);
  // The new tag goes before "favorite", which stays on the item although it was not part of the
  // pick.
  EXPECT_EQ(bodies[0]["tags"], json::array({"work", "home", "favorite"}));

  // `e` is a copy, so it is read again once the window has settled to include "home". Clearing the
  // log makes the request counts below start at zero.
  w.win.Settle();
  e = v.entries.front();
  w.fake().ClearLog();
  // One mutation: busy from the pick until the item is saved, never idle
  // between the configuration save and the item's update, and one notice.
  pickTag(historyViewOf(v), e, "green", {.ID = "new tag", .Create = true});
  EXPECT_TRUE(w.live().busy);
  bool idleBetween = false;
  std::vector<std::string> notices;
  // The predicate samples the state repeatedly while frames run. An idle moment before the PATCH
  // would mean the two saves were separate mutations, and a notice is recorded only when its text
  // changes.
  ASSERT_TRUE(w.win.FramesUntil([&] {
    if (!w.live().busy && w.fake().Count("PATCH /v1/history/i1") == 0) idleBetween = true;
    if (!v.notice.empty() && (notices.empty() || notices.back() != v.notice)) notices.push_back(v.notice);
    return w.fake().Count("PATCH /v1/history/i1") == 1 && !w.live().busy;
  }));
  EXPECT_FALSE(idleBetween);
  EXPECT_EQ(notices, std::vector<std::string>{"标签已保存"});
  const std::string file = fsutil::testing::ReadFile(w.path);
  EXPECT_NE(file.find(tagColorKey("new tag")), std::string::npos) << file;
  // The colour is stored under the hash of the tag id, so the plain name must not appear in the
  // configuration file.
  EXPECT_EQ(file.find("new tag"), std::string::npos);
  bodies = w.fake().Bodies("PATCH /v1/history/i1");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["tags"].back(), "favorite");
  EXPECT_NE(std::ranges::find(bodies[0]["tags"], json("new tag")), bodies[0]["tags"].end());
}

// The item's update refused after the colour was saved: one failure for
// the one change, the colour kept for a tag no item carries yet.
TEST(TagEditorPick, ACreatedTagWhoseItemUpdateIsRefusedFailsOnce) {
  MutationWindow w;
  w.fake().SetTags({"work"});
  w.fake().Add(1, {"work"});
  w.win.Settle();
  viewState& v = w.view();
  v.selectEntry("i1");
  ASSERT_FALSE(v.entries.empty());
  const entry e = v.entries.front();
  // The refusal is set up before the pick, and it affects the item's update only; the
  // configuration save that precedes it still succeeds.
  w.fake().Refuse("PATCH /v1/history/i1", 409, "conflict");
  pickTag(historyViewOf(v), e, "blue", {.ID = "fresh", .Create = true});
  ASSERT_TRUE(w.live().busy);
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(v.notice, kActionFailedNotice);
  // One request means that the refused update was not retried.
  EXPECT_EQ(w.fake().Count("PATCH /v1/history/i1"), 1u);
  const std::string file = fsutil::testing::ReadFile(w.path);
  EXPECT_NE(file.find(tagColorKey("fresh")), std::string::npos) << file;
  EXPECT_NE(w.Toast(kLiveMessageToast), nullptr);
}

}  // namespace
}  // namespace kivo::desktopui
