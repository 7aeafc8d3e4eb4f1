/*
 * Checks how tag names become the manager's model, how that model is labelled, filtered, sorted,
 * counted and selected, and how the sheet turns input into changes of it. The plain cases fill a
 * viewState by hand, run projectTags on it and then read the model back. The sheet cases draw
 * tagSheet in a headless window, find elements by key and click at their positions, drawing a
 * frame after input so that it takes effect. The TagSettings cases go through a MutationWindow
 * instead, so a colour or pin travels to the settings file and back before it is checked.
 */
#include "app/desktop/internal/desktopui/history/tag_manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {
namespace {

using nlohmann::json;
using testing::MutationWindow;

// A view state on its own, with a live state that a test fills by hand. The language is set to
// Chinese because some cases compare translated text.
struct Tags : ::testing::Test {
  viewState v;
  liveState live;
  void SetUp() override {
    v.live = &live;
    v.language = "zh-CN";
  }
  // Replaces the whole config state, so a second call drops what the first one set. Call it before
  // projectTags, which applies the stored colours and pins.
  void Configure(json desktop) { live.configState = json{{"config", {{"desktop", std::move(desktop)}}}}; }
  // The pointer goes into v.tags, so it is good only until the tags are projected again. Null
  // means that no tag has the id.
  const historyTag* Tag(const std::string& id) const {
    for (const auto& t : v.tags) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }
  // The counts are keyed by the whole query, so q has to equal the one that tagCount looks up:
  // this single tag, matched with "all". A tag without such an entry has an unknown count, which
  // is not the same as zero.
  void Count(const std::string& id, uint64_t n) {
    HistorySearchQuery q;
    q.tags = {id};
    q.tag_match = "all";
    live.catalogue.countsForTesting()[q] = n;
  }
};

TEST(TagColorKey, IsTheSha256OfTheIdInLowerHex) {
  EXPECT_EQ(tagColorKey("work"), "00e13ed7af55b27622f1d6eab5bec0147e68efe28dc2b12461117afa1a5ed40e");
  // A digest of 32 bytes at two hex digits each gives 64 characters, whatever the length of the
  // id.
  EXPECT_EQ(tagColorKey("").size(), 64u);
}

TEST_F(Tags, TheBuiltInTableComesFirstAndOnlyThreeArePinnedByDefault) {
  projectTags(v, {});
  ASSERT_EQ(v.tags.size(), 16u);
  EXPECT_EQ(v.tags.front().id, "builtin:text");
  EXPECT_EQ(v.tags.back().id, "builtin:path");
  // Gathered in table order, so the comparison below checks the order of the pinned tags as well
  // as their number.
  std::vector<std::string> pinned;
  for (const auto& t : v.tags) {
    EXPECT_TRUE(t.builtin);
    if (t.sidebar) pinned.push_back(t.id);
  }
  EXPECT_EQ(pinned, (std::vector<std::string>{"builtin:text", "builtin:image", "builtin:files"}));
  EXPECT_EQ(builtinTags().size(), 16u);
}

TEST_F(Tags, ServiceNamesBecomeCustomTagsOnceWithTheStoredColoursAndPins) {
  Configure({{"tag_colors", {{tagColorKey("builtin:code"), ""}, {tagColorKey("work"), "purple"}}},
             {"tag_sidebar", {{tagColorKey("builtin:text"), false}, {tagColorKey("home"), false}}}});
  projectTags(v, {"builtin:text", "builtin:other", "home", "work", "work", "favorite"});
  // The 16 built-ins plus "builtin:other", "home" and "work" make 19. "builtin:text" is already in
  // the table, the second "work" is a duplicate, and "favorite" gets no tag.
  ASSERT_EQ(v.tags.size(), 19u);
  EXPECT_EQ(Tag("builtin:code")->color, "purple");  // an empty value leaves the default
  EXPECT_FALSE(Tag("builtin:text")->sidebar);
  const historyTag* other = Tag("builtin:other");
  ASSERT_TRUE(other);
  // The prefix alone does not make a tag built-in; its id has to be in the table. This one gets
  // the defaults of a custom tag, gray and pinned.
  EXPECT_FALSE(other->builtin);
  EXPECT_EQ(other->color, "gray");
  EXPECT_TRUE(other->sidebar);
  EXPECT_FALSE(Tag("home")->sidebar);
  EXPECT_EQ(Tag("work")->color, "purple");
  EXPECT_FALSE(Tag("favorite"));
}

TEST_F(Tags, LabelsTranslateBuiltInNamesAndFilterByThem) {
  projectTags(v, {"Email-list"});
  // The language changes after the projection, so the labels below show that translation happens
  // when a label is asked for and is not stored with the tag.
  v.language = "en";
  EXPECT_EQ(v.tagLabel("builtin:email"), "Email address");
  EXPECT_EQ(v.tagLabel("Email-list"), "Email-list");
  EXPECT_EQ(v.tagLabel("unknown"), "unknown");
  // The filter is trimmed and ignores case. "email" is found in the label "Email address" and in
  // the custom name "Email-list", which gives one tag in each section.
  v.tagManager.filter = "  EMAIL ";
  tagSections s = tagManagerSections(historyViewOf(v));
  ASSERT_EQ(s.builtin.size(), 1u);
  EXPECT_EQ(s.builtin[0].id, "builtin:email");
  ASSERT_EQ(s.custom.size(), 1u);
  v.tagManager.filter = "builtin:email";  // the id is not a label
  s = tagManagerSections(historyViewOf(v));
  EXPECT_TRUE(s.builtin.empty());
  EXPECT_TRUE(s.custom.empty());
}

TEST_F(Tags, TheCustomSectionSortsByUseNameOrAge) {
  // Neither sorted by name nor by use, so each expected order below differs from this one. The
  // order given here is what stands for age.
  projectTags(v, {"b", "C", "a", "d"});
  Count("a", 2);
  Count("b", 5);
  Count("C", 2);  // d: unknown
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& t : tagManagerSections(historyViewOf(v)).custom) out.push_back(t.id);
    return out;
  };
  // Ignores case: comparing bytes would put "C" before "a".
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "C", "d"}));
  v.tagManager.sort = "mostUsed";
  // "b" leads with 5, "a" and "C" tie at 2 and fall back to their names, and "d" comes last
  // because its count is unknown.
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a", "C", "d"}));
  v.tagManager.sort = "newest";
  // The projected order b, C, a, d read backwards, so the last name given counts as the newest.
  EXPECT_EQ(ids(), (std::vector<std::string>{"d", "a", "C", "b"}));
  EXPECT_EQ(tagManagerSections(historyViewOf(v)).builtin.size(), 16u);
}

TEST_F(Tags, AnUnknownCountIsNeitherAnumberNorUnused) {
  projectTags(v, {"used", "idle", "unseen"});
  entry e;
  e.id = "i1";
  e.tags = {"unseen"};
  v.entries.push_back(e);  // the loaded page is no count of the history
  Count("used", 3);
  Count("idle", 0);
  EXPECT_EQ(tagCount(historyViewOf(v), "used"), std::optional<uint64_t>(3));
  EXPECT_FALSE(tagCount(historyViewOf(v), "unseen"));
  // 16 built-ins and 3 custom tags make 19, and 3 pinned by default plus the 3 custom ones make 6.
  // Just "idle" is unused, with a known count of 0; "unseen" and the built-ins have no count and
  // are left out of that figure.
  EXPECT_EQ(tagManagerSummary(historyViewOf(v)), "19 个标签 · 6 个在侧边栏 · 1 个未使用");
}

TEST_F(Tags, RowClicksSelectAloneOrToggleWithControl) {
  // An open colour popover, so that the first click can be seen to close it. No tags are projected
  // here: the selection works on ids alone.
  v.tagManager.colorPop = "a";
  tagRowClicked(historyViewOf(v), "a", false);
  EXPECT_TRUE(v.tagManager.colorPop.empty());
  tagRowClicked(historyViewOf(v), "b", true);
  tagRowClicked(historyViewOf(v), "c", true);
  // Ctrl+click appends, so the selection keeps the order of the clicks. Clicking a selected row
  // with Ctrl takes it out and leaves the others in place.
  EXPECT_EQ(v.tagManager.selected, (std::vector<std::string>{"a", "b", "c"}));
  tagRowClicked(historyViewOf(v), "b", true);
  EXPECT_EQ(v.tagManager.selected, (std::vector<std::string>{"a", "c"}));
  // "c" is one of two selected rows here; a plain click keeps it and drops the rest, so it does
  // not toggle.
  tagRowClicked(historyViewOf(v), "c", false);
  EXPECT_EQ(v.tagManager.selected, (std::vector<std::string>{"c"}));
}

TEST_F(Tags, TheRowMenuIsForOneKnownTagAndShowFiltersTheHistory) {
  projectTags(v, {"work"});
  EXPECT_TRUE(tagMenu(historyViewOf(v), {"work", "builtin:text"}).empty());
  EXPECT_TRUE(tagMenu(historyViewOf(v), {"nope"}).empty());
  auto menu = tagMenu(historyViewOf(v), {"work"});
  // "show", a separator and five colours make 7 entries. The colours sit at 2 to 6, from orange to
  // gray.
  ASSERT_EQ(menu.size(), 7u);
  EXPECT_EQ(menu[0].id, "show");
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ(menu[2].id, "color:orange");
  EXPECT_TRUE(menu[6].checked);  // gray
  // Both start away from the values expected below, so the test sees that "show" leaves the old
  // place and closes the sheet.
  v.nav = "tag:x";
  v.tagsOpen = true;
  tagAction(historyViewOf(v), "show", {"work"});
  EXPECT_EQ(v.tag, "work");
  EXPECT_EQ(v.nav, "all");
  EXPECT_FALSE(v.tagsOpen);
}

// The sheet over thousands of tags builds a screenful of rows; scrolling
// brings later ones, and a row's click and Ctrl+click still select.
TEST_F(Tags, TheManagerBuildsOnlyTheRowsInViewAndTheirClicksSelect) {
  // Padded to four digits so that sorting by name gives the same order as the numbers.
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back(fmt::format("t{:04}", i));
  projectTags(v, names);
  v.tagsOpen = true;
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1100, 720);
  auto frame = [&] { win.Frame([&](ui::Ui& ui) { tagSheet(v, ui, false, nullptr); }); };
  // Counts the custom rows that were built. The prefix "row-t" leaves out the built-in rows, whose
  // keys begin with "row-builtin:".
  auto built = [&] {
    int n = 0;
    for (const auto& e : win.ui().elements()) n += e.key.rfind("row-t", 0) == 0 ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 3; ++i) frame();
  // The list is 360 px high and a row takes 42, so about nine fit. The bounds of 3 and 40 leave
  // room for rows built just outside the view.
  EXPECT_GT(built(), 3);
  EXPECT_LT(built(), 40) << "a screen of rows, not all 5,000";
  ASSERT_NE(win.ui().Find("row-t0000"), nullptr);
  EXPECT_NE(win.ui().Find("head-custom"), nullptr);
  EXPECT_EQ(win.ui().Find("row-t4000"), nullptr);

  // Clicks a row on its name. A failed ASSERT in here leaves the lambda but not the test, so the
  // checks after the call still run.
  auto click = [&](const std::string& key, uint32_t mods) {
    const ui::Element* e = win.ui().Find(key);
    ASSERT_NE(e, nullptr) << key;
    // The name column: away from the swatch and the switch.
    const ui::Element* name = nullptr;
    // Each row has an element with the key "name-col", so the right one is found by its top edge
    // lying within the row's height.
    for (const auto& el : win.ui().elements()) {
      if (el.key == "name-col" && el.rect.y >= e->rect.y && el.rect.y < e->rect.y + e->rect.h) name = &el;
    }
    ASSERT_NE(name, nullptr);
    win.ClickWith(name->rect.x + 4, name->rect.y + name->rect.h / 2, mods);
    frame();
  };
  click("row-t0001", 0);
  EXPECT_EQ(v.tagManager.selected, (std::vector<std::string>{"t0001"}));
  click("row-t0003", ui::kCtrl);
  EXPECT_EQ(v.tagManager.selected, (std::vector<std::string>{"t0001", "t0003"}));

  // A copy, because the frames drawn in the loop rebuild the elements.
  const ui::Rect list = win.ui().Find("tag-list")->rect;
  // Row 500 lies about 26 + 500 × 42 = 21,026 px down, which takes some 27 turns of 800 px. The
  // limit of 40 ends the loop if the list does not scroll.
  for (int i = 0; i < 40 && win.ui().Find("row-t0500") == nullptr; ++i) {
    win.Wheel(list.x + 50, list.y + 50, 800);
    frame();
    frame();
  }
  EXPECT_NE(win.ui().Find("row-t0500"), nullptr) << "scrolled down to later rows";
  EXPECT_EQ(win.ui().Find("row-t0000"), nullptr);
  EXPECT_LT(built(), 40);
  EXPECT_EQ(v.tagManager.selected, (std::vector<std::string>{"t0001", "t0003"})) << "scrolling keeps the selection";
}

// A row's inline "显示条目" shows under the pointer or on every selected
// row, and filters the history by that row's own tag.
TEST_F(Tags, RowsShowTheirInlineActionOnHoverOrSelectionAndItFiltersByTheirTag) {
  projectTags(v, {"alpha", "beta", "gamma"});
  v.tagsOpen = true;
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1100, 720);
  auto frame = [&] { win.Frame([&](ui::Ui& ui) { tagSheet(v, ui, false, nullptr); }); };
  // Moves the fake clock 900 ms in all, drawing as it goes, so that timed changes in the sheet can
  // end before positions are read.
  auto settle = [&] {
    for (int i = 0; i < 3; ++i) {
      clock.Advance(std::chrono::milliseconds(300));
      frame();
    }
  };
  // The button in the given row, matched by height because its key is the same in each row. For a
  // row from 100 to 140, a top edge at 108 belongs to it and one at 140 does not.
  auto actIn = [&](const std::string& rowKey) -> const ui::Element* {
    const ui::Element* row = win.ui().Find(rowKey);
    if (!row) return nullptr;
    for (const auto& e : win.ui().elements()) {
      if (e.key == "act-show" && e.rect.y >= row->rect.y && e.rect.y < row->rect.y + row->rect.h) return &e;
    }
    return nullptr;
  };
  auto allActs = [&] {
    int n = 0;
    for (const auto& e : win.ui().elements()) n += e.key == "act-show" ? 1 : 0;
    return n;
  };
  auto nameOf = [&](const std::string& rowKey) -> ui::Rect {
    const ui::Element* row = win.ui().Find(rowKey);
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
    // returns one. A missing row gives an empty rectangle.
    EXPECT_NE(row, nullptr) << rowKey;
    if (!row) return {};
    for (const auto& el : win.ui().elements()) {
      if (el.key == "name-col" && el.rect.y >= row->rect.y && el.rect.y < row->rect.y + row->rect.h) return el.rect;
    }
    return {};
  };
  win.Move(2, 2);
  settle();
  EXPECT_EQ(allActs(), 0) << "no row under the pointer, none selected";

  const ui::Rect beta = nameOf("row-beta");
  win.Move(beta.x + 4, beta.y + beta.h / 2);
  settle();
  EXPECT_EQ(allActs(), 1);
  EXPECT_NE(actIn("row-beta"), nullptr);

  // Set directly, with the pointer then moved away, so that selection alone accounts for the three
  // buttons.
  v.tagManager.selected = {"alpha", "beta", "gamma"};
  win.Move(2, 2);
  settle();
  EXPECT_EQ(allActs(), 3) << "every selected row";

  const ui::Element* act = actIn("row-gamma");
  ASSERT_NE(act, nullptr);
  // The numbers are taken before the next frame, which rebuilds the elements. The pointer is moved
  // there first, so the button is drawn hovered before it is clicked.
  const float ax = act->rect.x + act->rect.w / 2, ay = act->rect.y + act->rect.h / 2;
  win.Move(ax, ay);
  frame();
  win.Click(ax, ay);
  frame();
  EXPECT_EQ(v.tag, "gamma");
  EXPECT_EQ(v.nav, "all");
  EXPECT_FALSE(v.tagsOpen);
  // A plain row click would have left "gamma" alone selected. Read right after the click, since
  // the sheet's OnClosed clears the selection.
  EXPECT_EQ(v.tagManager.selected, (std::vector<std::string>{"alpha", "beta", "gamma"})) << "not a row click";
}

TEST(TagSettings, ARecolourStoresOnlyTheHashedKeyInTheFileAndTheModelFollows) {
  MutationWindow w;
  w.fake().SetTags({"project-x"});
  w.fake().Add(1, {"project-x"});
  w.win.Settle();
  viewState& v = w.view();
  ASSERT_TRUE(std::ranges::any_of(v.tags, [](const historyTag& t) { return t.id == "project-x"; }));
  setTagColor(historyViewOf(v), "project-x", "purple");
  ASSERT_TRUE(w.Done());
  const std::string file = fsutil::testing::ReadFile(w.path);
  EXPECT_NE(file.find(tagColorKey("project-x")), std::string::npos) << file;
  EXPECT_NE(file.find("purple"), std::string::npos);
  EXPECT_EQ(file.find("project-x"), std::string::npos) << file;
  // A comment line that was in the file is still there, so a save keeps what it does not change.
  EXPECT_NE(file.find("# My Kivo settings: keep this note."), std::string::npos);
  auto it = std::ranges::find(v.tags, std::string("project-x"), &historyTag::id);
  ASSERT_NE(it, v.tags.end());
  EXPECT_EQ(it->color, "purple");

  setTagSidebar(historyViewOf(v), "project-x", false);
  ASSERT_TRUE(w.Done());
  // Looked up again, since the save projects the tags anew and the old iterator may no longer be
  // valid.
  it = std::ranges::find(v.tags, std::string("project-x"), &historyTag::id);
  ASSERT_NE(it, v.tags.end());
  EXPECT_FALSE(it->sidebar);
  setTagColor(historyViewOf(v), "not-a-tag", "blue");  // unknown: nothing
  EXPECT_FALSE(w.live().busy);
}

// The row's context menu in the open sheet: a colour picked from it is
// saved through the mirror (under the hashed key) and the row follows;
// "显示条目" filters the history; a row among several selected ones gets a
// menu without entries, an unselected row the full one.
TEST(TagSettings, TheRowMenuRecoloursThroughTheMirrorAndShowsTheEntries) {
  MutationWindow w;
  w.fake().SetTags({"alpha", "beta"});
  w.fake().Add(1, {"alpha"});
  w.win.Settle();
  viewState& v = w.view();
  ASSERT_TRUE(std::ranges::any_of(v.tags, [](const historyTag& t) { return t.id == "alpha"; }));
  v.tagsOpen = true;
  // Shares the clock of the mutation window, so one Advance moves both the sheet and the window
  // behind it.
  ui::HeadlessWindow win(w.win.clock, 1100, 720);
  auto frame = [&] { win.Frame([&](ui::Ui& ui) { tagSheet(v, ui, false, nullptr); }); };
  auto settle = [&] {
    for (int i = 0; i < 3; ++i) {
      w.win.clock.Advance(std::chrono::milliseconds(300));
      frame();
    }
  };
  auto nameOf = [&](const std::string& rowKey) -> ui::Rect {
    const ui::Element* row = win.ui().Find(rowKey);
    EXPECT_NE(row, nullptr) << rowKey;
    if (!row) return {};
    for (const auto& el : win.ui().elements()) {
      if (el.key == "name-col" && el.rect.y >= row->rect.y && el.rect.y < row->rect.y + row->rect.h) return el.rect;
    }
    return {};
  };
  // A press of button 3 on the row's name, without modifiers. Two frames follow, so that the press
  // is handled and the menu it opens is among the elements.
  auto openMenu = [&](const std::string& rowKey) {
    const ui::Rect r = nameOf(rowKey);
    win.ClickWith(r.x + 4, r.y + r.h / 2, 0, 3);
    frame();
    frame();
  };
  auto pick = [&](const std::string& entry) {
    const ui::Element* e = win.ui().Find(entry);
    ASSERT_NE(e, nullptr) << entry;
    const float x = e->rect.x + 10, y = e->rect.y + e->rect.h / 2;
    win.Move(x, y);
    frame();
    win.Click(x, y);
    frame();
  };
  auto color = [&](const std::string& id) {
    auto it = std::ranges::find(v.tags, id, &historyTag::id);
    // "?" is no colour, so a missing tag fails the comparison instead of reading past the end.
    return it == v.tags.end() ? std::string("?") : it->color;
  };
  settle();

  openMenu("row-alpha");
  for (const char* key : {"show", "color:orange", "color:blue", "color:green", "color:purple", "color:gray"}) {
    EXPECT_NE(win.ui().Find(key), nullptr) << key;
  }
  const ui::Element* gray = win.ui().Find("color:gray");
  ASSERT_NE(gray, nullptr);
  EXPECT_TRUE(gray->checked) << "the tag's colour";
  pick("color:purple");
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(color("alpha"), "purple");
  EXPECT_EQ(color("beta"), "gray");
  const std::string file = fsutil::testing::ReadFile(w.path);
  EXPECT_NE(file.find(tagColorKey("alpha")), std::string::npos) << file;
  // The hashed key cannot match by chance: it holds hex digits alone, and "alpha" has letters
  // outside them.
  EXPECT_EQ(file.find("alpha"), std::string::npos) << file;
  EXPECT_TRUE(v.tagsOpen);
  settle();
  EXPECT_EQ(win.ui().Find("color:gray"), nullptr) << "the pick closed the menu";
  openMenu("row-alpha");
  const ui::Element* purple = win.ui().Find("color:purple");
  ASSERT_NE(purple, nullptr);
  EXPECT_TRUE(purple->checked);

  // Two selected rows: the menu of one of them has nothing to offer; an
  // unselected row's menu is its own.
  auto pressAside = [&] {
    const ui::Element* summary = win.ui().Find("summary");
    ASSERT_NE(summary, nullptr);
    win.Click(summary->rect.x + 2, summary->rect.y + summary->rect.h / 2);
    frame();
    frame();
  };
  pressAside();
  settle();
  EXPECT_EQ(win.ui().Find("color:purple"), nullptr);
  v.tagManager.selected = {"alpha", "beta"};
  settle();
  // "beta" is one of two selected rows, so its menu is asked for both tags, and tagMenu returns no
  // entries for more than one.
  openMenu("row-beta");
  EXPECT_EQ(win.ui().Find("show"), nullptr);
  EXPECT_EQ(win.ui().Find("color:purple"), nullptr);
  pressAside();
  // "alpha" and "beta" are still selected, but this row is not among them, so its menu stands for
  // itself and is complete.
  openMenu("row-builtin:text");
  EXPECT_NE(win.ui().Find("show"), nullptr);
  pick("show");
  EXPECT_EQ(v.tag, "builtin:text");
  EXPECT_EQ(v.nav, "all");
  EXPECT_FALSE(v.tagsOpen);
  EXPECT_EQ(w.fake().Count("PUT /v1/config"), 1u) << "one save: the recolour";
}

}  // namespace
}  // namespace kivo::desktopui
