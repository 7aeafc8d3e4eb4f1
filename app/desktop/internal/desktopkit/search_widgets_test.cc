// The smaller search pieces: the plain search field, the token chip, the
// suggestion list, the collapsed trigger, the disclosure look of the token
// search field and the combo field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/combo_field.h"
#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/search_trigger.h"
#include "app/desktop/internal/desktopkit/token_search.h"
#include "app/desktop/internal/desktopkit/tooltips.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

// Clicks the middle of a rect. The tests build another frame afterwards, and it is that frame's
// result which reports the click.
void ClickAt(Harness& h, const ui::Rect& r) { h.win().Click(r.x + r.w / 2, r.y + r.h / 2); }

// SearchField reports per frame, so each step builds a frame and then reads r. The hint is checked
// with "abc" and with no bound string, and Escape once with the focus in the input and once with
// it on another button.
TEST(SearchField, HintOnlyWithoutTextAndEscapeOnlyWhileFocused) {
  Harness h;
  std::string value = "abc";
  std::string* bound = &value;
  SearchFieldResult r;
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui.Key("sf");
      r = SearchField(kit, ui, "筛选", bound, "搜索", "Ctrl+K", false);
      ui.Key("other");
      ui::ButtonBase(ui, ui::Style{.width = 40, .height = 20}, "button", false);
      ui.Close();
    });
  };
  frame();
  EXPECT_EQ(h.ui().Find("hint"), nullptr);
  EXPECT_EQ(h.Get("sf").role, "search");
  EXPECT_EQ(h.Get("sf").style.min_width, 160);
  // A null pointer counts as empty: the hint appears although value itself still holds "abc".
  bound = nullptr;
  frame();
  EXPECT_NE(h.ui().Find("hint"), nullptr);
  bound = &value;
  frame();
  ClickAt(h, h.Get("input").rect);
  frame();
  // The frame before this has moved the focus into the input; without it the key would arrive
  // while nothing is focused.
  h.win().Key("Escape");
  frame();
  EXPECT_TRUE(r.Escaped);
  // No new key has arrived, so the report of the last frame must not linger.
  frame();
  EXPECT_FALSE(r.Escaped);
  ClickAt(h, h.Get("other").rect);
  frame();
  h.win().Key("Escape");
  frame();
  EXPECT_FALSE(r.Escaped);
}

// Compares a bare chip with one that has a field, a 60-character value and a remove button inside
// a box 120 wide. The narrow box forces the second chip to shrink, which shows which of its parts
// gives way.
TEST(SearchToken, FieldLabelRemoveButtonAndTruncation) {
  Harness h;
  SearchTokenResult plain, removable;
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui.Key("plain");
      plain = SearchToken(kit, ui, "", "工作", 1, "");
      ui.Key("box");
      ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .width = 120});
      ui.Key("long");
      removable = SearchToken(kit, ui, "设备", std::string(60, 'x'), 2, "移除");
      ui.Close();
    });
  };
  frame();
  frame();
  const ui::Element& p = h.Get("plain");
  EXPECT_EQ(h.Child(p, "field"), nullptr);
  EXPECT_EQ(h.Child(p, "remove"), nullptr);
  EXPECT_EQ(p.style.padding.right, 9);
  EXPECT_EQ(p.style.height, revorir::Typography("caption-1-medium").LineHeight + 8);
  auto [bg, ink] = fldKindColors(h.kit(), 1);
  EXPECT_EQ(p.style.background, bg);
  const ui::Element& l = h.Get("long");
  EXPECT_EQ(l.style.padding.right, 3);
  EXPECT_LE(l.rect.w, 120);
  const ui::Element* v = h.Child(l, "value");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->tooltip, std::string(60, 'x'));
  EXPECT_TRUE(v->text_style.single_line);
  // Padding takes 9 + 3, the button 18 and the two gaps 8, so a chip of 120 leaves at most 82 for
  // the field label and the value together. Anything under 100 therefore shows that the value
  // itself was cut.
  EXPECT_LT(v->rect.w, 100);
  const ui::Element* rm = h.Child(l, "remove");
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->rect.w, 18);
  ClickAt(h, rm->rect);
  frame();
  EXPECT_TRUE(removable.Removed);
  // The click may be reported by the chip it hit and not by the other one built in the same frame.
  EXPECT_FALSE(plain.Removed);
}

// The highlight is an int held by the test: the list writes it when the pointer enters a row, and
// the test sets it directly where an owner would move it by key. Twenty rows do not fit into a box
// 150 high, so scrolling can be observed.
TEST(Suggestions, HighlightFollowsTheKeysWhileThePointerRestsAndScrollsIntoViewOnce) {
  Harness h(false, 480, 400);
  std::vector<SearchSuggestion> rows;
  for (int i = 0; i < 20; ++i) rows.push_back({.Label = "row " + std::to_string(i)});
  rows[0].Group = "最近";
  rows[1].Group = "最近";
  int hl = -1, clicked = -1;
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui.Key("sc");
      Scroll(kit, ui, ui::Style{.width = 300, .height = 150});
      fldSuggestionsOpts o;
      o.Label = "建议";
      o.Highlighted = &hl;
      clicked = fldSuggestions(kit, ui, rows, o);
      ui.Close();
    });
  };
  frame();
  frame();
  // Two rows with a Group: two headings.
  EXPECT_NE(h.ui().Find("group:0"), nullptr);
  EXPECT_NE(h.ui().Find("group:1"), nullptr);
  EXPECT_EQ(h.Get("list").role, "listbox");
  // The pointer enters row 1: it is highlighted.
  ui::Rect r1 = h.Get("1").rect;
  h.win().Move(r1.x + 10, r1.y + r1.h / 2);
  frame();
  EXPECT_EQ(hl, 1);
  // The keys move it to 2 while the pointer stays on 1.
  hl = 2;
  // The pointer rests inside row 1 during both frames. A list that highlighted whatever lies under
  // the pointer would set hl back to 1.
  frame();
  frame();
  EXPECT_EQ(hl, 2);
  EXPECT_TRUE(h.Get("2").selected);
  EXPECT_FALSE(h.Get("1").selected);
  // A row below the view comes into view in the frame the highlight moves.
  hl = 15;
  frame();
  const ui::Element& sc = h.Get("sc");
  EXPECT_GT(sc.scroll_y, 0);
  // The offset the list was pulled to; after the wheel step it has to be smaller.
  float offset = sc.scroll_y;
  frame();
  ui::Rect r15 = h.Get("15").rect;
  EXPECT_LE(r15.bottom(), h.Get("sc").rect.bottom() + 0.5f);
  // Scrolled back by the user: the unchanged highlight does not pull it.
  h.win().Wheel(100, 100, -1000);
  // With the pointer outside the window, no row sliding beneath it can take the highlight, so hl
  // stays 15 while the list scrolls back.
  h.win().Leave();
  frame();
  frame();
  EXPECT_LT(h.Get("sc").scroll_y, offset) << offset;
  EXPECT_EQ(h.Get("sc").scroll_y, 0) << offset << " content " << h.Get("sc").content_height;
  // A click reports the row.
  ClickAt(h, h.Get("2").rect);
  frame();
  EXPECT_EQ(clicked, 2);
}

// Covers three kinds of row: an existing tag with its dot, a create row whose label ends in "#"
// and the query, and a create row whose label does not. The chosen colour lives outside the frame,
// because a click on a swatch writes it through the pointer in colors.
TEST(Suggestions, SwatchModeCreateRowSplitsTheNameAndOffersColours) {
  Harness h(false, 480, 400);
  TagColor chosen = "blue";
  ComboFieldCreateColor colors{"颜色", {"blue", "purple", "#FF0000"}, &chosen};
  std::vector<SearchSuggestion> rows = {{.Swatch = "purple", .Label = "工作"},
                                        {.Label = "创建 #旅行", .Create = true},
                                        {.Label = "创建标签", .Create = true}};
  auto frame = [&](ComboFieldCreateColor* cc) {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      int hl = -1;
      fldSuggestionsOpts o;
      o.Swatches = true;
      o.Query = "旅行";
      o.Highlighted = &hl;
      o.CreateColor = cc;
      o.EnterHint = true;
      ui.Open(ui::Kind::Box, ui::Style{.width = 300});
      fldSuggestions(kit, ui, rows, o);
      ui.Close();
    });
  };
  frame(&colors);
  frame(&colors);
  EXPECT_EQ(h.Child(h.Get("0"), "dot")->style.background, fldSwatch(h.kit(), "purple"));
  const ui::Element& create = h.Get("1");
  ASSERT_NE(h.Child(create, "verb"), nullptr);
  // The verb keeps its trailing space, so verb and name together still read as the full label.
  EXPECT_EQ(h.Child(create, "verb")->text, "创建 ");
  EXPECT_EQ(h.Child(create, "name")->text, "#旅行");
  EXPECT_EQ(h.Child(create, "name")->text_style.weight, 600);
  EXPECT_NE(h.Child(create, "ret"), nullptr);
  EXPECT_EQ(h.Child(h.Get("2"), "verb"), nullptr);  // not ending in "#" + query: shown whole
  // A swatch is found by its colour string, which serves as its key.
  const ui::Element& red = h.Get("#FF0000");
  EXPECT_EQ(red.style.background.Hex(), "#FF0000");
  ClickAt(h, red.rect);
  frame(&colors);
  EXPECT_EQ(chosen, "#FF0000");
  // The choice is written during the frame of the click. The border of 2 is looked for in the next
  // frame, which is built with the new choice from its start.
  frame(&colors);
  EXPECT_EQ(h.Get("#FF0000").style.border_width, 2);
  // A create colour without a value: no swatch row.
  ComboFieldCreateColor none{"颜色", {"blue"}, nullptr};
  frame(&none);
  EXPECT_EQ(h.ui().Find("colors"), nullptr);
}

// Goes through TokenSearchField in its collapsed form, so the trigger's active look and count are
// derived from text, tokens and filters as they are in use, not handed in by the test.
TEST(CollapsedTrigger, CountsActiveLookAndDisabled) {
  struct Case {
    const char* name;
    std::string text;
    int filters;
    bool token, disabled;
    const char* badge;  // nullptr: none
    bool active;
  } cases[] = {
      {"idle", "", 0, false, false, nullptr, false},
      {"a token alone: active, no badge", "", 0, true, false, nullptr, true},
      {"text and two filters", "abc", 2, false, false, "3", true},
      {"twelve filters", "", 12, false, false, "12", true},
      {"disabled idle", "", 0, false, true, nullptr, false},
  };
  // The text counts as one condition beside the filters: "abc" with 2 filters gives 3, while 12
  // filters without text give 12. A token makes the trigger active but adds nothing to the number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case, so hover, press and animation state do not carry over to the
    // next.
    Harness h;
    std::string text = c.text;
    int expands = 0;
    TokenSearchFieldProps p;
    p.Unified = p.Collapsed = true;
    p.Label = "搜索";
    p.ShortcutHint = "Ctrl+F";
    p.Value = &text;
    p.FilterCount = c.filters;
    p.Disabled = c.disabled;
    if (c.token) p.Tokens = {{"t", "", "工作", 1, ""}};
    p.OnExpand = [&] { ++expands; };
    TokenSearchFieldResult r;
    auto frame = [&] { h.Frame([&](const Kit& kit, ui::Ui& ui) { r = TokenSearchField(kit, ui, p); }); };
    frame();
    const ui::Element& b = h.Get("search-trigger");
    EXPECT_EQ(b.tooltip, "搜索 (Ctrl+F)");
    // While collapsed there is no list to pick from and no input, so the result keeps its neutral
    // values, -1 and id 0.
    EXPECT_EQ(r.Picked, -1);
    EXPECT_EQ(r.Input.id, 0u);
    const ui::Element* badge = h.ui().Find("acnt");
    ASSERT_EQ(badge != nullptr, c.badge != nullptr);
    if (badge) {
      EXPECT_EQ(h.Child(*badge, "n")->text, c.badge);
      EXPECT_GE(badge->rect.w, 15);
    }
    ui::Color accent = h.kit().Color("accent-500");
    if (c.active) {
      EXPECT_EQ(b.style.background, accent.AtPercent(12));
      EXPECT_EQ(b.style.border_color, accent.AtPercent(32));
    } else {
      // An idle trigger has the fixed width of 28; an active one is as wide as its content, so its
      // colours are checked instead.
      EXPECT_EQ(b.rect.w, 28);
    }
    EXPECT_EQ(b.style.opacity, c.disabled ? 0.35f : 1.f);
    // Held down: the pressed look and the press scale (never when disabled).
    h.win().Move(b.rect.x + 10, b.rect.y + 10);
    h.win().Down(b.rect.x + 10, b.rect.y + 10);
    frame();
    // The animation needs one frame to start in, time to pass, and another frame to be sampled in.
    // Without the step the scale could still be 1.
    h.Step(200);
    frame();
    const ui::Element& held = h.Get("search-trigger");
    EXPECT_EQ(held.style.transform.scale != 1, !c.disabled);
    if (!c.active && !c.disabled) {
      // This is the pressed grey of the light look, so the check relies on the harness starting
      // with kit.Dark false.
      EXPECT_EQ(held.style.background, ui::Color::Rgba(0xEC, 0xEC, 0xF0));
    }
    if (c.disabled) {
      EXPECT_TRUE(held.style.background.Transparent());
    }
    h.win().Up(b.rect.x + 10, b.rect.y + 10);
    frame();
    // Counted after the release that completes the click: the held frames and the release together
    // must give exactly one call, or none when disabled.
    EXPECT_EQ(expands, c.disabled ? 0 : 1);
  }
}

// The button is held just as in the test above, but the target stays 1, so the scale has to be
// exactly 1 even after 100 ms.
TEST(CollapsedTrigger, ReducedMotionDoesNotScale) {
  Harness h;
  // Set before the first frame, so that no animation can begin under the other setting.
  h.win().SetReducedMotion(true);
  TokenSearchFieldProps p;
  p.Unified = p.Collapsed = true;
  p.Label = "搜索";
  auto frame = [&] { h.Frame([&](const Kit& kit, ui::Ui& ui) { TokenSearchField(kit, ui, p); }); };
  frame();
  ui::Rect r = h.Get("search-trigger").rect;
  h.win().Down(r.x + 5, r.y + 5);
  frame();
  h.Step(100);
  frame();
  EXPECT_EQ(h.Get("search-trigger").style.transform.scale, 1);
}

// With Toolbar set, the field folds to a width of 32 and opens to 460. The focus is followed along
// with the width: Ctrl+F puts it into the input, Escape hands it to the search icon, and a click
// elsewhere takes it away.
TEST(DisclosureSearch, CtrlFOpensEscapeCollapsesAndABlurCollapsesOnlyWithoutAQuery) {
  Harness h(false, 700, 300);
  std::string text;
  TokenSearchFieldResult r;
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      TokenSearchFieldProps p;
      p.Toolbar = true;
      p.Label = "搜索";
      p.Value = &text;
      ui.Key("disc");
      r = TokenSearchField(kit, ui, p);
      ui.Key("other");
      ui::ButtonBase(ui, ui::Style{.width = 40, .height = 20}, "button", false);
      ui.Close();
    });
  };
  // 30 steps of 16 ms move the clock by 480 ms, so the width animation is over before a width is
  // compared.
  auto settle = [&] {
    for (int i = 0; i < 30; ++i) {
      h.Step(16);
      frame();
    }
  };
  frame();
  EXPECT_EQ(h.Get("disc").rect.w, 32);
  // The folded field keeps its input in the tree, but disabled.
  EXPECT_TRUE(h.Get("input").disabled);
  h.win().Key("f", ui::kCtrl);
  frame();
  settle();
  EXPECT_EQ(h.Get("disc").rect.w, 460);
  EXPECT_TRUE(r.Input.focused);
  h.win().Key("Escape");
  frame();
  settle();
  EXPECT_EQ(h.Get("disc").rect.w, 32);
  EXPECT_EQ(h.ui().focused(), h.Get("search-icon").id);
  // A blur with a query keeps it open; without one it collapses.
  for (bool query : {true, false}) {
    SCOPED_TRACE(query);
    ClickAt(h, h.Get("search-icon").rect);
    frame();
    settle();
    ASSERT_TRUE(r.Input.focused);
    // Assigned once the input is known to have the focus, so the query is the one thing that
    // differs between the two rounds when the blur comes.
    text = query ? "abc" : "";
    ClickAt(h, h.Get("other").rect);
    frame();
    settle();
    EXPECT_EQ(h.Get("disc").rect.w, query ? 460 : 32);
    // Clears the query, so the next round does not begin with leftover text.
    text.clear();
    frame();
    settle();
  }
}

// The flag open belongs to the test and is bound through p.Open; the field itself sets it to true.
// Both ways of raising it are tried in turn, first by focus and then by typing.
TEST(DisclosureSearch, OpensItsPopoverOnFocusAndOnTyping) {
  Harness h(false, 700, 400);
  std::string text;
  bool open = false;
  std::vector<SearchSuggestion> rows = {{.Label = "工作"}};
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      TokenSearchFieldProps p;
      p.Label = "搜索";
      p.Value = &text;
      p.Open = &open;
      p.Suggestions = rows;
      TokenSearchField(kit, ui, p);
    });
  };
  frame();
  ClickAt(h, h.Get("input").rect);
  frame();
  EXPECT_TRUE(open);
  // The flag goes up in the frame of the click; the popover is looked for one frame later.
  frame();
  EXPECT_NE(h.ui().Find("suggestion-scroll"), nullptr);
  // Closed by the owner while the input keeps the focus, so the next opening must come from the
  // typing and not from a focus change.
  open = false;
  h.win().Type("a");
  frame();
  EXPECT_TRUE(open);
}

// One continuous run over a single field: later steps build on the focus and text left by earlier
// ones. rows, max_length and value are captured by reference, so a change to them takes effect in
// the next frame.
TEST(ComboField, PopoverFollowsFocusBlurredOnceAndTheLengthLimit) {
  Harness h(false, 480, 400);
  std::string value;
  std::vector<SearchSuggestion> rows;
  int keys = 0;
  ComboFieldResult r;
  int max_length = 4;
  bool above = false;
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ComboFieldProps p;
      p.Label = "标签";
      p.Prefix = "#";
      p.Value = &value;
      p.Suggestions = rows;
      p.MaxLength = max_length;
      p.AutoFocus = true;
      p.Above = above;
      p.OnKey = [&](const SearchFieldKey& k) {
        ++keys;
        // ComboField leaves Text empty for its hook: when Tab arrives here, the field already
        // holds "abcd".
        EXPECT_TRUE(k.Text.empty());
        // Returning true consumes the key. For Tab this keeps the focus from moving on to the next
        // control.
        return k.Key == "Tab";
      };
      // Above the field, where its popover does not reach.
      ui.Key("other");
      ui::ButtonBase(ui, ui::Style{.width = 40, .height = 20}, "button", false);
      ui.Close();
      ui.Key("combo");
      r = ComboField(kit, ui, p);
    });
  };
  frame();
  frame();
  ASSERT_TRUE(r.Input.focused);
  EXPECT_EQ(h.Get("input").style.height, 30);
  // The focus-coloured ring shows whether or not the input has focus.
  ASSERT_FALSE(h.Get("combo").style.shadows.empty());
  EXPECT_EQ(h.Get("combo").style.shadows.back().color, FieldPalette(h.kit()).focus);
  // No suggestions: no popover while focused.
  EXPECT_EQ(h.ui().Find("list"), nullptr);
  h.win().Type("abcdef");
  frame();
  // Six characters meet a limit of 4: the first four are kept, and the cut input still reports a
  // change.
  EXPECT_EQ(value, "abcd");
  EXPECT_TRUE(r.Changed);
  h.win().Key("Tab");
  frame();
  // The typed characters did not go through OnKey; the one call is for Tab.
  EXPECT_EQ(keys, 1);
  EXPECT_TRUE(r.Input.focused);  // Tab was consumed
  rows = {{.Label = "abcd"}};
  frame();
  frame();
  ASSERT_NE(h.ui().Find("list"), nullptr);
  ClickAt(h, h.Get("0").rect);
  frame();
  EXPECT_EQ(r.Picked, 0);
  // Blurred in exactly the frame the focus leaves.
  ClickAt(h, h.Get("other").rect);
  frame();
  EXPECT_TRUE(r.Blurred);
  EXPECT_EQ(h.Get("combo").style.shadows.back().color, FieldPalette(h.kit()).focus);
  frame();
  EXPECT_FALSE(r.Blurred);
  // Unlimited with MaxLength 0.
  max_length = 0;
  // The step before took the focus away, so a click brings it back before typing; the new text
  // joins the old, "abcd" + "efgh".
  ClickAt(h, h.Get("input").rect);
  frame();
  h.win().Type("efgh");
  frame();
  EXPECT_EQ(value, "abcdefgh");
}

// top is the padding over the field and so the room for a list above it. With 300 the two rows fit
// there; with 10 they do not, and the list has to open below although Above is set.
TEST(ComboField, AboveFlipsBelowWithoutRoom) {
  for (float top : {300.f, 10.f}) {
    Harness h(false, 480, 400);
    std::string value = "a";
    auto frame = [&] {
      h.Frame([&](const Kit& kit, ui::Ui& ui) {
        ui.Open(ui::Kind::Box, ui::Style{.padding = ui::Edges{top, 0, 0, 0}});
        ComboFieldProps p;
        p.Label = "标签";
        p.Value = &value;
        p.Suggestions = {{.Label = "one"}, {.Label = "two"}};
        p.AutoFocus = true;
        p.Above = true;
        ui.Key("combo");
        ComboField(kit, ui, p);
        ui.Close();
      });
    };
    // Four frames leave time for the focus, the popover and its placement before the rects are
    // compared.
    for (int i = 0; i < 4; ++i) frame();
    const ui::Element& list = h.Get("list");
    const ui::Element& combo = h.Get("combo");
    if (top > 100) {
      EXPECT_LT(list.rect.bottom(), combo.rect.y) << "room above";
    } else {
      EXPECT_GT(list.rect.y, combo.rect.bottom()) << "flipped below";
    }
  }
}

}  // namespace
}  // namespace kivo::desktopkit
