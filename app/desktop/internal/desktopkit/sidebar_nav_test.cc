/*
 * Drives the sidebar through frames in a test window, then checks what the states report and what
 * the element tree holds. Most tests share a fixture that builds the sidebar once per frame from a
 * state and a props record: a test edits those, runs a frame to have laid-out elements to aim at,
 * sends a click or key, and runs the frame in which the widget handles it. Expectations on
 * Changed() and Command() must follow that frame directly, because the next call clears them. The
 * helpers for key targets, key lists, flyout entries and colours are also called on their own.
 */
#include "app/desktop/internal/desktopkit/sidebar_nav.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/shell_testutil_test.h"
#include "app/desktop/internal/desktopkit/highlight.h"

namespace kivo::desktopkit {
namespace {

// The ID is also the element key the tests look up, so Item("a") is found with Get("a") and
// labelled "Entry a". `id` is copied, not moved, because the label still reads it.
SidebarNavItem Item(std::string id, std::string icon = "copy") {
  SidebarNavItem it;
  it.ID = id;
  it.Label = "Entry " + id;
  it.Icon = std::move(icon);
  return it;
}

class SidebarTest : public ::testing::Test {
 protected:
  // TEST_F default-constructs the fixture, so its tests run in the light scheme; SidebarColours
  // builds its own harness for the dark one.
  explicit SidebarTest(bool dark = false) : h_(dark, 320, 600) {}
  // Reads props_ and state_ anew on each call, so a test changes them between frames and the next
  // frame shows it. The size is set through the returned index because the current element after
  // the call is not the sidebar.
  void Frame() {
    h_.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui.Key("nav");
      int idx = SidebarNav(kit, ui, &state_, props_);
      ui.ElementAt(idx).style.width = 260;
      ui.ElementAt(idx).style.height = 520;
    });
  }
  // Needs an earlier Frame() that built `key`: the click is aimed 5 units inside the top left
  // corner of the rectangle laid out there. The states change only in the Frame() that ends this
  // method.
  void ClickKey(std::string_view key) {
    const ui::Element& e = h_.Get(key);
    h_.win().Click(e.rect.x + 5, e.rect.y + 5);
    Frame();
  }
  // Carries no target of its own, so the tests click a row first to bring the focus into the
  // sidebar.
  void Press(std::string key) {
    h_.win().Key(std::move(key));
    Frame();
  }
  testutil::Harness h_;
  NavState state_;
  SidebarNavProps props_;
};

TEST(NavTarget, NoWrapAround) {
  struct Case {
    const char* key;
    int current, n, want;
  };
  // With three entries, Down from 1 gives 2 and Down from 2 stays at 2. With no current position
  // (-1) Up goes to the first entry as Down does, not to the last. An empty list and an unknown
  // key both give -1.
  const Case cases[] = {
      {"ArrowDown", 1, 3, 2}, {"ArrowDown", 2, 3, 2}, {"ArrowUp", 0, 3, 0}, {"ArrowUp", 2, 3, 1},
      {"Home", 2, 3, 0},      {"End", 0, 3, 2},       {"ArrowDown", -1, 3, 0}, {"ArrowUp", -1, 3, 0},
      {"ArrowDown", 0, 0, -1}, {"Enter", 0, 3, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(navTarget(c.key, c.current, c.n), c.want) << c.key << " " << c.current;
}

TEST(NavState, PickReportsOnlyAChange) {
  NavState s;
  s.pick("a");
  EXPECT_TRUE(s.Changed());
  // reset() clears the outcome but keeps Value, which is why the second pick of "a" finds nothing
  // to change.
  s.reset();
  s.pick("a");
  EXPECT_FALSE(s.Changed());
  s.command(NavMore, "tags");
  EXPECT_EQ(s.Command(), std::make_pair(NavMore, std::string("tags")));
  EXPECT_EQ(s.Value, "a");
}

TEST(NavKeyList, SkipsCollapsedAndOwnStateSectionsFooterLast) {
  NavState own;
  // Sections hold plain pointers to their collapse, action and state records, so these locals must
  // outlive the calls that read the props.
  NavCollapse collapsed{true, "Collapse"};
  SidebarNavProps p;
  // Designated initialisers have to follow the member order of SidebarNavSection: Items before
  // State, and State before Collapse. This section leaves State null, which puts it on the
  // sidebar's own state.
  p.Sections.push_back({.ID = "lib", .Items = {Item("all"), Item("pinned")}});
  p.Sections.push_back({.ID = "tags", .Items = {Item("t1")}, .Collapse = &collapsed});
  p.Sections.push_back({.ID = "dev", .Items = {Item("d1")}, .State = &own});
  p.Footer = {Item("settings")};
  NavState s;
  EXPECT_EQ(navKeyList(&s, p), (std::vector<std::string>{"all", "pinned", "settings"}));
}

TEST_F(SidebarTest, KeysMoveTheSelectionWithoutWrapping) {
  props_.Label = "Library";
  props_.Sections.push_back({.ID = "lib", .Title = "Library", .Items = {Item("a"), Item("b"), Item("c")}});
  Frame();
  ClickKey("b");  // focus lands inside the navigation column
  EXPECT_EQ(state_.Value, "b");
  EXPECT_TRUE(state_.Changed());
  Press("ArrowDown");
  EXPECT_EQ(state_.Value, "c");
  EXPECT_TRUE(state_.Changed());
  // Already on the last entry: the target is "c" again, and pick() returns early for an equal ID,
  // so the key reports no change.
  Press("ArrowDown");
  EXPECT_EQ(state_.Value, "c");
  EXPECT_FALSE(state_.Changed());
  Press("Home");
  EXPECT_EQ(state_.Value, "a");
  Press("End");
  EXPECT_EQ(state_.Value, "c");
  Press("ArrowUp");
  EXPECT_EQ(state_.Value, "b");
  // Nothing delivered: the frame's outcome is cleared.
  Frame();
  EXPECT_FALSE(state_.Changed());
}

TEST_F(SidebarTest, KeysCountFromTheLaterOfTwoEqualIDs) {
  props_.Sections.push_back({.ID = "lib", .Items = {Item("a"), Item("b")}});
  props_.Sections.push_back({.ID = "more", .Items = {Item("c")}});
  // The key list is now a, b, c, a, with "a" at positions 0 and 3.
  props_.Footer = {Item("a", "settings")};  // the same ID again, last
  Frame();
  // Clicked only for the focus; its key occurs once, while "a" names two rows.
  ClickKey("b");
  // Set directly rather than by a pick. Counting from position 3, Down stays on "a" and Up reaches
  // "c" at 2; counting from position 0, Down would have given "b".
  state_.Value = "a";
  Press("ArrowDown");  // from the footer's "a", the last position
  EXPECT_EQ(state_.Value, "a");
  EXPECT_FALSE(state_.Changed());
  Press("ArrowUp");
  EXPECT_EQ(state_.Value, "c");
}

TEST_F(SidebarTest, ClickingTheSelectedRowReportsNoChange) {
  props_.Sections.push_back({.ID = "lib", .Items = {Item("a"), Item("b")}});
  // Selected before the first frame, so the click on "a" below is a pick of the current Value.
  state_.Value = "a";
  Frame();
  ClickKey("a");
  EXPECT_FALSE(state_.Changed());
  ClickKey("b");
  EXPECT_TRUE(state_.Changed());
  EXPECT_EQ(state_.Value, "b");
}

// As the workspaces place it: in a column of fixed height, sized by
// nothing but that column. Every row takes its click, the last one too.
TEST(SidebarInAColumn, EveryRowTakesItsClick) {
  testutil::Harness h(false, 320, 600);
  NavState state;
  SidebarNavProps props;
  props.Sections.push_back({.ID = "one", .Items = {Item("a"), Item("b"), Item("c")}});
  props.Sections.push_back({.ID = "two", .Items = {Item("d"), Item("e")}});
  props.Footer = {Item("f")};
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui::Style column;
      column.width = 260;
      column.height = 560;
      ui.Key("column");
      ui.Open(ui::Kind::Box, column);
      SidebarNav(kit, ui, &state, props);
      ui.Close();
    });
  };
  frame();
  // Each ID differs from the Value left by the step before, so a click that misses its row leaves
  // the old Value and fails the check. The order jumps between the sections and ends in the
  // footer.
  for (const char* id : {"b", "e", "a", "f"}) {
    const ui::Element& e = h.Get(id);
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
    frame();
    EXPECT_EQ(state.Value, id);
  }
}

// The rows before the clicked one were built with the old selection: the
// frame of the pick asks for one more, and an idle one asks for none.
TEST_F(SidebarTest, APickAsksForTheFrameThatShowsIt) {
  props_.Sections.push_back({.ID = "lib", .Items = {Item("a"), Item("b")}});
  state_.Value = "b";
  // The idle check is made after a second frame, since the first has no earlier layout to work
  // from.
  Frame();
  Frame();
  EXPECT_FALSE(h_.ui().NextFrameAt());
  ClickKey("a");
  EXPECT_TRUE(state_.Changed());
  EXPECT_TRUE(h_.ui().NextFrameAt());
  Frame();
  EXPECT_TRUE(h_.Get("a").selected);
  EXPECT_FALSE(h_.Get("b").selected);
  // The request must not repeat once the selection shows, or an idle sidebar would keep asking for
  // frames.
  EXPECT_FALSE(h_.ui().NextFrameAt());
}

TEST_F(SidebarTest, SectionCommandsLeaveTheSelection) {
  NavAction add{"Add tag", "add"};
  NavAction more{"All tags", ""};
  NavCollapse coll{false, "Collapse"};
  props_.Sections.push_back({.ID = "tags", .Title = "Tags", .Items = {Item("t1")}, .Action = &add, .More = &more,
                             .Collapse = &coll});
  state_.Value = "t1";
  Frame();
  const ui::Element& head = h_.Get("head");
  // The right padding is 4 with the action and collapse toggle in this section, against 8 for the
  // plain heading in PlaceholderAndHeadingPadding.
  EXPECT_EQ(head.style.padding.right, 4);
  struct Case {
    const char* key;
    NavCommandKind kind;
  };
  // Each click runs one frame, and that frame clears the previous command first, so the command
  // read here belongs to this click. The collapse click leaves coll.Collapsed as it is, because
  // the widget only reports it.
  for (Case c : {Case{"action", NavSectionAction}, Case{"more", NavMore}, Case{"collapse", NavCollapseToggle}}) {
    ClickKey(c.key);
    EXPECT_EQ(state_.Command(), std::make_pair(c.kind, std::string("tags"))) << c.key;
    EXPECT_EQ(state_.Value, "t1");
    EXPECT_FALSE(state_.Changed());
  }
  Frame();
  EXPECT_EQ(state_.Command().first, NavNone);
}

TEST_F(SidebarTest, ACollapsedSectionShowsOnlyItsHeading) {
  NavCollapse coll{true, "Expand"};
  NavAction more{"More", ""};
  props_.Sections.push_back({.ID = "tags", .Title = "Tags", .Count = "3", .Items = {Item("t1")}, .More = &more,
                             .Collapse = &coll});
  Frame();
  // The heading and its count stay in the tree; the entries and the more link are not built at
  // all, rather than built and hidden.
  EXPECT_NE(h_.ui().Find("head"), nullptr);
  EXPECT_NE(h_.ui().Find("count"), nullptr);
  EXPECT_EQ(h_.ui().Find("t1"), nullptr);
  EXPECT_EQ(h_.ui().Find("more"), nullptr);
}

TEST_F(SidebarTest, PlaceholderAndHeadingPadding) {
  NavAction act{"Pair a device", "add"};
  // The section has no entries, so its placeholder shows; with an empty text that leaves only the
  // action, under the key "ph".
  NavPlaceholder ph{"", &act};
  props_.Sections.push_back({.ID = "dev", .Title = "Devices", .Placeholder = &ph});
  Frame();
  EXPECT_EQ(h_.Get("head").style.padding.right, 8);
  ClickKey("ph");
  EXPECT_EQ(state_.Command(), std::make_pair(NavPlaceholderAction, std::string("dev")));
}

TEST_F(SidebarTest, RowsAnnounceTheirCountAndSizes) {
  SidebarNavItem accent = Item("acc");
  accent.Accent = true;
  SidebarNavItem counted = Item("cnt");
  counted.Count = "12";
  props_.Sections.push_back({.ID = "lib", .Items = {accent, counted}});
  Frame();
  // The count joins the accessible name after a comma: "Entry cnt" and "12" give "Entry cnt, 12".
  // An accent row is 4 taller than the normal 30.
  EXPECT_EQ(h_.Get("cnt").label, "Entry cnt, 12");
  EXPECT_EQ(h_.Get("cnt").rect.h, 30);
  EXPECT_EQ(h_.Get("acc").rect.h, 34);
}

// A label asked to wrap takes a further line and its row grows, where one
// that was not asked is cut at the row's fixed height; a long section is
// thinned to the rows in view unless one of its rows wraps (a wrapping
// row's height is known only after layout).
TEST_F(SidebarTest, AWrappingLabelGrowsItsRowAndKeepsItsSectionWhole) {
  const std::string long_label = "Richtlinien- oder Sicherheitssperren und noch mehr";
  for (const bool wrap : {false, true}) {
    SCOPED_TRACE(wrap);
    // Both passes share one harness, so the props and the state start empty again; otherwise the
    // second pass would add a second "lib" section.
    props_ = {};
    state_ = {};
    SidebarNavSection sec{.ID = "lib", .Title = "Zwischenablageverlauf und Sicherheitsprotokolle"};
    sec.WrapTitle = wrap;
    // Sixty rows of 30 need at least 1800 units in a sidebar 520 high, enough for the section to
    // be thinned when no row wraps.
    for (int i = 0; i < 60; ++i) sec.Items.push_back(Item(std::to_string(i)));
    sec.Items[0].Label = long_label;
    sec.Items[0].Wrap = wrap;
    // The control row: same text, Wrap left false, so it must be cut and stay 30 high in both
    // passes, even beside a wrapping neighbour.
    sec.Items[1].Label = long_label;  // never asked to wrap
    props_.Sections.push_back(std::move(sec));
    for (int i = 0; i < 3; ++i) Frame();  // the first frame measures the list
    const ui::Element& wrapped = h_.At({"0", "label"});
    const ui::Element& cut = h_.At({"1", "label"});
    ASSERT_TRUE(wrapped.text_block && cut.text_block);
    EXPECT_EQ(wrapped.text_block->ellipsized(), !wrap);
    EXPECT_TRUE(cut.text_block->ellipsized());
    EXPECT_EQ(h_.Get("1").rect.h, 30);
    if (wrap) {
      EXPECT_GT(h_.Get("0").rect.h, 30);
    } else {
      EXPECT_EQ(h_.Get("0").rect.h, 30);
    }
    const ui::Element& title = h_.At({"head", "title"});
    ASSERT_TRUE(title.text_block);
    EXPECT_EQ(title.text_block->ellipsized(), !wrap);
    // A heading of one line is at most 24 high, so a greater height means that the title took a
    // further line.
    EXPECT_EQ(h_.Get("head").rect.h > 24, wrap);
    EXPECT_EQ(h_.ui().Find("59") != nullptr, wrap) << "the last row, far below the view";
  }
}

TEST_F(SidebarTest, BadgeToneZeroIsTheErrorTone) {
  SidebarNavItem b = Item("b");
  b.Badge = std::string("3");
  StatusTone ok = StatusSuccess;
  // An entry with both a badge and an indicator shows the badge alone, so "ind" must be missing
  // from the tree. The pointer refers to a local that has to live through Frame().
  b.Indicator = &ok;
  props_.Sections.push_back({.ID = "lib", .Items = {b}});
  Frame();
  EXPECT_EQ(h_.Get("badge").style.background, h_.kit().Color("text-error-primary"));
  EXPECT_EQ(h_.ui().Find("ind"), nullptr);
}

TEST_F(SidebarTest, AnAnnouncementGetsMarginsOnlyWhenShown) {
  props_.Sections.push_back({.ID = "lib", .Items = {Item("a")}});
  for (bool shown : {true, false}) {
    // `shown` is captured by value because the function is stored in props_ beyond this statement.
    // It returns the card's index so that the sidebar can set the margins on a card it did not
    // build.
    props_.Announcement = [&, shown] {
      ui::Ui& ui = h_.ui();
      ui.Key("card");
      ui.Open(ui::Kind::Box, {});
      int idx = ui.CurrentIndex();
      ui.Close();
      return NavAnnouncement{idx, shown};
    };
    Frame();
    // The slot exists whenever an announcement function is set, even if it reports no card;
    // NoFooterBuildsNoFooter covers the case without one.
    ASSERT_NE(h_.ui().Find("announcement-slot"), nullptr);
    EXPECT_EQ(h_.Get("card").style.margin.top, shown ? 8 : 0);
    EXPECT_EQ(h_.Get("card").style.margin.bottom, shown ? 4 : 0);
  }
}

TEST_F(SidebarTest, FlyoutMenuPicksAnEntry) {
  props_.Compact = true;
  props_.Sections.push_back({.ID = "dev", .Title = "Devices", .Items = {Item("d1"), Item("d2")}, .Icon = "devices"});
  Frame();
  // The section's key is on a holder element; the button to click is its first child, and children
  // are indices into elements().
  const ui::Element* holder = h_.ui().Find("dev");
  ASSERT_NE(holder, nullptr);
  ASSERT_FALSE(holder->children.empty());
  const ui::Element& trigger = h_.ui().elements()[holder->children[0]];
  EXPECT_EQ(trigger.label, "Devices");
  h_.win().Click(trigger.rect.x + 10, trigger.rect.y + 10);
  Frame();
  Frame();  // the popup measures itself unseen first
  // Menu rows are keyed by their flyout entry ID, "i:" plus the item's ID; picking the row puts
  // the bare "d2" into Value.
  const ui::Element* row = h_.ui().Find("i:d2");
  ASSERT_NE(row, nullptr);
  h_.win().Click(row->rect.x + 10, row->rect.y + row->rect.h / 2);
  Frame();
  EXPECT_EQ(state_.Value, "d2");
  EXPECT_TRUE(state_.Changed());
}

TEST_F(SidebarTest, NoFooterBuildsNoFooter) {
  props_.Sections.push_back({.ID = "lib", .Items = {Item("a")}});
  Frame();
  EXPECT_EQ(h_.ui().Find("footer"), nullptr);
  EXPECT_EQ(h_.ui().Find("footer-line"), nullptr);
  EXPECT_EQ(h_.ui().Find("announcement-slot"), nullptr);
}

TEST_F(SidebarTest, FooterFormsAndPicks) {
  SidebarNavItem s = Item("settings", "settings");
  s.Badge = "1";
  s.ShortcutHint = "Ctrl+,";
  props_.Footer = {s};
  props_.FooterRow = true;
  Frame();
  const ui::Element& b = h_.Get("settings");
  // A badge joins the name as a count does. The tooltip repeats that name and adds the shortcut in
  // brackets, since a button in the footer row is shown as an icon.
  EXPECT_EQ(b.label, "Entry settings, 1");
  EXPECT_EQ(b.tooltip, "Entry settings, 1 (Ctrl+,)");
  EXPECT_EQ(b.rect.h, 36);
  EXPECT_EQ(h_.Get("icon").rect.w, 20);
  ClickKey("settings");
  EXPECT_EQ(state_.Value, "settings");
  // The same entry as a full row: it drops the tooltip and returns to the normal row height.
  props_.FooterRow = false;
  Frame();
  EXPECT_EQ(h_.Get("settings").tooltip, "");
  EXPECT_EQ(h_.Get("settings").rect.h, 30);
}

TEST_F(SidebarTest, OwnStateSectionsPickIntoTheirOwnState) {
  NavState own;
  own.changed = true;  // left over: reset by the call
  props_.Sections.push_back({.ID = "lib", .Items = {Item("a")}});
  props_.Sections.push_back({.ID = "dev", .Items = {Item("d")}, .State = &own});
  Frame();
  EXPECT_FALSE(own.Changed());
  ClickKey("d");
  EXPECT_EQ(own.Value, "d");
  EXPECT_TRUE(own.Changed());
  EXPECT_EQ(state_.Value, "");
  EXPECT_FALSE(state_.Changed());
}

// `icon` names the colour token expected on the selected row's icon, not an icon.
struct SchemeCase {
  bool dark;
  const char* icon;
};

TEST(SidebarColours, SelectedRowInBothSchemes) {
  for (SchemeCase c : {SchemeCase{false, "accent-600"}, SchemeCase{true, "accent-400"}}) {
    testutil::Harness h(c.dark, 320, 300);
    NavState st;
    st.Value = "a";
    SidebarNavProps p;
    p.Sections.push_back({.ID = "lib", .Items = {Item("a"), Item("b")}});
    h.Frame([&](const Kit& kit, ui::Ui& ui) { SidebarNav(kit, ui, &st, p); });
    const ui::Element* a = h.ui().Find("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->style.background, navSelectedFill(h.kit()));
    // In the light scheme the selected row has a border of 1 around its fill; in the dark scheme
    // the translucent fill stands without one.
    EXPECT_EQ(a->style.border_width, c.dark ? 0 : 1);
    EXPECT_EQ(a->selected, true);
    const ui::Element* icon = testutil::Child(h.ui(), *a, "icon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->icon_color, h.kit().Color(c.icon)) << c.dark;
    EXPECT_TRUE(h.ui().Find("b")->style.background.Transparent());
  }
  Kit light = For(false), dark = For(true);
  EXPECT_EQ(navSelectedFill(light), light.Color("background-primary-default"));
  EXPECT_EQ(navHoverFill(light), light.Color("background-secondary-hover"));
  // In the dark scheme both fills are the primary text colour at reduced alpha, with selection
  // (0.095) about twice as strong as hover (0.045).
  EXPECT_EQ(navSelectedFill(dark), scaleAlpha(dark.Color("text-primary"), 0.095));
  EXPECT_EQ(navHoverFill(dark), scaleAlpha(dark.Color("text-primary"), 0.045));
  // 9 lies outside the tones 0 to 4 and falls back to the tertiary text colour.
  EXPECT_EQ(navStatusColor(light, 9), light.Color("text-tertiary"));
  EXPECT_EQ(navStatusColor(light, 1), light.Color("notification-success-foreground"));
}

TEST(NavFlyout, EntriesAndPicks) {
  NavAction act{"Pair", "add"};
  NavPlaceholder ph{"None yet", &act};
  NavAction more{"All devices", ""};
  SidebarNavSection empty{.ID = "dev", .Title = "Devices", .More = &more, .Placeholder = &ph, .Icon = "devices"};
  NavState st;
  std::vector<NavFlyoutEntry> e = navFlyoutEntries(st, empty);
  // The three entries are the placeholder's action, a separator and the more link. The text "None
  // yet" gets no entry of its own.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].ID, "ph");
  EXPECT_EQ(e[0].Label, "Pair");
  EXPECT_TRUE(e[1].Separator);
  EXPECT_EQ(e[2].ID, "more");
  navApplyFlyoutPick(&st, empty, "ph");
  EXPECT_EQ(st.Command(), std::make_pair(NavPlaceholderAction, std::string("dev")));
  navApplyFlyoutPick(&st, empty, "more");
  EXPECT_EQ(st.Command(), std::make_pair(NavMore, std::string("dev")));

  SidebarNavSection full{.ID = "dev", .Items = {Item("x"), Item("")}, .Icon = "devices"};
  st.Value = "x";
  e = navFlyoutEntries(st, full);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].ID, "i:x");
  EXPECT_TRUE(e[0].Checked);
  // Drops the NavMore command left from above; Value stays "x".
  st.reset();
  navApplyFlyoutPick(&st, full, "i:");  // an empty entry ID picks nothing
  EXPECT_FALSE(st.Changed());
  // "y" is not an entry of this section: the ID after "i:" is taken as given, without a lookup in
  // Items.
  navApplyFlyoutPick(&st, full, "i:y");
  EXPECT_EQ(st.Value, "y");
  EXPECT_TRUE(st.Changed());
}

TEST_F(SidebarTest, CompactRailShowsIconEntriesFlyoutsAndFooter) {
  // With no icon the entry has nothing to show in the rail and is left out.
  SidebarNavItem plain = Item("noicon", "");
  SidebarNavItem badged = Item("settings", "settings");
  badged.Badge = "2";
  props_.Compact = true;
  props_.Sections.push_back({.ID = "lib", .Items = {Item("a"), plain}});
  props_.Sections.push_back({.ID = "dev", .Title = "Devices", .Items = {Item("d1")}, .Icon = "devices"});
  props_.Footer = {badged};
  state_.changed = true;
  Frame();
  EXPECT_FALSE(state_.Changed());  // the reset holds for the compact form
  EXPECT_NE(h_.ui().Find("a"), nullptr);
  EXPECT_EQ(h_.ui().Find("noicon"), nullptr);
  // The entries of a section with an icon live in its flyout, which is closed here.
  EXPECT_EQ(h_.ui().Find("d1"), nullptr);
  EXPECT_NE(h_.ui().Find("flyout-sep"), nullptr);
  EXPECT_EQ(h_.Get("a").rect.w, 40);
  EXPECT_EQ(h_.Get("a").rect.h, 36);
  EXPECT_EQ(h_.ui().Find("badge"), nullptr);  // a dot instead of the text
  ClickKey("a");
  EXPECT_EQ(state_.Value, "a");
  Frame();  // the pick shows from the next frame
  EXPECT_EQ(h_.Get("a").style.background, navSelectedFill(h_.kit()));
  EXPECT_TRUE(h_.Get("a").draw_over);  // the selection bar
}

}  // namespace
}  // namespace kivo::desktopkit

namespace kivo::desktopkit {
namespace {

// A section of a thousand rows (tags a user keeps in the sidebar) builds
// the rows that meet the scroll's viewport and keeps the others' room: the
// scroll's extent, the rows' places, the wheel and a click far down are
// as with every row built; with the focus in the list every row is built.
TEST_F(SidebarTest, ALongSectionBuildsTheRowsInViewAndKeepsTheRoomOfTheOthers) {
  constexpr int kRows = 1000;
  SidebarNavSection tags{.ID = "tags", .Title = "Tags"};
  for (int i = 0; i < kRows; ++i) tags.Items.push_back(Item("t" + std::to_string(i)));
  props_.Sections = {tags};
  for (int i = 0; i < 3; ++i) Frame();
  // Lists the indices of the rows present in the current tree, by looking up each possible key.
  auto built = [&] {
    std::vector<int> out;
    for (int i = 0; i < kRows; ++i) {
      if (h_.ui().Find("t" + std::to_string(i)) != nullptr) out.push_back(i);
    }
    return out;
  };
  std::vector<int> rows = built();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), 0);
  // At 30 or more per row, a sidebar 520 high shows at most 18 rows or so, which leaves the limit
  // of 40 room for margins.
  EXPECT_LT(rows.size(), 40u) << "a screenful and its margins, not all " << kRows;
  // Copied while the list is at the top, because the later checks measure from first.y when t0 is
  // no longer built.
  const ui::Rect first = h_.Get("t0").rect, second = h_.Get("t1").rect;
  const float pitch = second.y - first.y;
  ASSERT_GT(pitch, first.h);
  const ui::Element& scroll = h_.Get("sections");
  const float extent = scroll.content_height;
  // A list of n rows spans n pitches less the one gap after the last row. With rows of 30 and a
  // gap of 2, say, 1000 rows take 1000 * 32 - 2 = 31998. The left side removes what lies above the
  // first row from the extent.
  EXPECT_NEAR(extent - (first.y - scroll.rect.y), kRows * pitch - (pitch - first.h), 1.0f)
      << "the rows left out keep their room";

  // The wheel halfway and to the end: the rows in view are built, in the
  // frame the wheel moved, each where the whole list would put it.
  const ui::Rect view = scroll.rect;
  for (int turn = 0; turn < 2; ++turn) {
    // The second turn asks for more than is left, so the scroll stops at its end.
    const float by = turn == 0 ? extent / 2 : extent;
    h_.win().Wheel(view.x + 20, view.y + 20, by);
    Frame();
    const float offset = h_.Get("sections").scroll_y;
    ASSERT_GT(offset, 0) << turn;
    for (float y = view.y + 4; y < view.y + view.h - pitch; y += pitch) {
      // Turns a screen position into the row that belongs there. For example, with first.y 60,
      // offset 3200 and pitch 32, y = 104 gives 3244 / 32 = 101.4, so row 101, whose top is
      // expected at 60 - 3200 + 3232 = 92.
      const int k = static_cast<int>((y - (first.y - offset)) / pitch);
      const ui::Element* row = h_.ui().Find("t" + std::to_string(k));
      ASSERT_NE(row, nullptr) << "row " << k << " in view is not built, turn " << turn;
      EXPECT_NEAR(row->rect.y, first.y - offset + k * pitch, 0.5f) << k;
    }
  }
  EXPECT_EQ(h_.ui().Find("t0"), nullptr);
  const std::string last = "t" + std::to_string(kRows - 1);
  ASSERT_NE(h_.ui().Find(last), nullptr);
  const ui::Rect r = h_.Get(last).rect;
  // The last row must end inside the viewport, which also means that the click below can reach it.
  EXPECT_LE(r.y + r.h, view.y + view.h + 0.5f);
  h_.win().Click(r.x + 5, r.y + r.h / 2);
  Frame();
  EXPECT_EQ(state_.Value, last);
  // The click gave the row the focus: every row is built while it stays.
  Frame();
  EXPECT_EQ(built().size(), static_cast<size_t>(kRows));
}

}  // namespace
}  // namespace kivo::desktopkit
