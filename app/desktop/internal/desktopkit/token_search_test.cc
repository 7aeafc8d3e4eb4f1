/*
 * Drives the search field through a simulated window and checks what the field reports, what it
 * writes through its pointers and which elements it builds. Screen plays the owner: before a frame
 * it hands its query to the field as fresh props, and after the frame it applies a clicked
 * suggestion. Two tests use bare props instead where they need to watch carets or keys, and
 * another does so to leave out the highlight. Input such as a click or key is queued on the window
 * first and checked after one or more later frames, so the order of input, frame and check matters
 * throughout.
 */
#include "app/desktop/internal/desktopkit/token_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/search_trigger.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

// The order matters: the fitting test indexes these and expects the "@" of the compact form on the
// second one alone.
const std::vector<SearchFieldToken> kTokens = {
    {"tag", "标签", "工作", 1, "移除"},
    {"dev", "设备", "MacBook Pro", 2, "移除"},
    {"time", "时间", "今天", 3, "移除"},
};

// IDs and positions differ in form on purpose of lookup: row 1 has the ID "s1", while the
// popover's element for it is found under the key "1".
std::vector<SearchSuggestion> Rows(int n) {
  std::vector<SearchSuggestion> rows;
  for (int i = 0; i < n; ++i) rows.push_back({.ID = fmt::format("s{}", i), .Label = fmt::format("row {}", i)});
  return rows;
}

// The element must have been built by an earlier frame, and the rectangle is a copy that later
// frames do not update.
ui::Rect Bounds(Harness& h, std::string_view key) { return h.Get(key).rect; }
// Aims at the centre of the rectangle. The outcome shows after the next frame, so callers run one
// before checking.
void ClickAt(Harness& h, const ui::Rect& r) { h.win().Click(r.x + r.w / 2, r.y + r.h / 2); }

// A caller that keeps the query as the screens do: the text, tokens, both
// open flags and the highlight are its own; Up and Down move the highlight
// and Enter commits it, in OnKey.
struct Screen {
  std::string text;
  std::vector<SearchFieldToken> tokens;
  // Not filtered by the text: whatever is typed, these same rows are offered.
  std::vector<SearchSuggestion> suggestions = Rows(3);
  bool open = false, filter_open = false;
  int highlighted = -1;
  // Counts OnExit calls, so a test can tell one Escape that was passed on from one the field used
  // up.
  int exits = 0;
  int filter_count = 0;
  bool with_panel = true;
  bool compact = false, disabled = false, external = false;
  float width = 600;  // the toolbar's room for the pill
  // Keeps what the panel callback last received. It also stays empty while the panel has not been
  // drawn, so tests open the panel before they read it.
  std::vector<SearchFieldToken> panel_got;
  TokenSearchFieldResult last;

  // Value, Open, Highlighted and FilterOpen point into this Screen and the callbacks capture it,
  // so the Screen has to stay in place while the props are in use. Tokens and suggestions are
  // copied, so a change made during the frame reaches the field in the next one.
  TokenSearchFieldProps Props() {
    TokenSearchFieldProps p;
    p.Toolbar = p.Unified = true;
    p.Compact = compact;
    p.Disabled = disabled;
    p.ExternalShortcut = external;
    p.Label = "搜索";
    p.Placeholder = "搜索剪贴板";
    p.ShortcutHint = "Ctrl+F";
    p.Value = &text;
    p.Tokens = tokens;
    p.Suggestions = suggestions;
    p.Open = &open;
    p.Highlighted = &highlighted;
    p.ClearLabel = "清除";
    p.FilterOpen = &filter_open;
    p.FilterCount = filter_count;
    p.OnExit = [this] { ++exits; };
    if (with_panel) p.FilterPanel = [this](const std::vector<SearchFieldToken>& t) { panel_got = t; };
    p.OnKey = [this](const SearchFieldKey& k) {
      int n = static_cast<int>(suggestions.size());
      // An empty list skips this branch, which also keeps the modulo below from dividing by zero.
      if (k.Key == "ArrowDown" && n > 0) {
        // Starting from no highlight, -1 becomes 0; from the last of three rows, (2 + 1) % 3 wraps
        // to 0.
        highlighted = (highlighted + 1) % n;
        return true;
      }
      if (k.Key == "ArrowUp" && n > 0) {
        // Adding n keeps the operand from going negative at the top row: with three rows, (0 + 3 -
        // 1) % 3 is 2, the last one.
        highlighted = (highlighted + n - 1) % n;
        return true;
      }
      // Enter without a highlight is not consumed and falls through to the field.
      if (k.Key == "Enter" && highlighted >= 0) {
        Pick(highlighted);
        return true;
      }
      return false;
    };
    return p;
  }
  // The index must lie within suggestions; it is not checked. The open flag and the list stay as
  // they are, so another row can be picked at once, and picking the same row twice adds two chips
  // with one ID.
  void Pick(int i) {
    tokens.push_back(
        {suggestions[static_cast<size_t>(i)].ID, "", suggestions[static_cast<size_t>(i)].Label, 1, "移除"});
    text.clear();
    highlighted = -1;
  }
  // Runs one whole frame. A row clicked in it is turned into a token after the field has returned,
  // so its chip appears one frame later.
  void Frame(Harness& h) {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .width = width});
      // The key ends up on the field's own outer element, not on this box: the colour test reads
      // the pill's fill, border and height through it.
      ui.Key("search-row");
      last = TokenSearchField(kit, ui, Props());
      ui.Close();
    });
    if (last.Picked >= 0) Pick(last.Picked);
  }
  // Tells whether the popover is really built, which can differ from the open flag: the flag is
  // the request, and tests allow it a frame or two to take effect.
  bool Shown(Harness& h) { return h.ui().Find("suggestion-scroll") != nullptr; }
};

TEST(TokenSearchField, CtrlFFocusesTypingShowsSuggestionsAndKeysOrAClickAddAChip) {
  Harness h(false, 800, 500);
  Screen s;
  s.Frame(h);
  h.win().Key("f", ui::kCtrl);
  s.Frame(h);
  s.Frame(h);
  EXPECT_TRUE(s.last.Input.focused);
  EXPECT_TRUE(s.last.Active);
  // The unified look opens nothing by itself: the screens open their
  // suggestions when the text changes.
  h.win().Type("ro");
  s.Frame(h);
  EXPECT_TRUE(s.last.Changed);
  EXPECT_EQ(s.text, "ro");
  EXPECT_FALSE(s.Shown(h));
  s.open = true;
  s.Frame(h);
  s.Frame(h);
  ASSERT_TRUE(s.Shown(h));
  // Keys through OnKey: down twice, up once, Enter picks row 0... then 1.
  h.win().Key("ArrowDown");
  // Both presses are handled in one frame and move the highlight from -1 to 0 to 1.
  h.win().Key("ArrowDown");
  s.Frame(h);
  EXPECT_EQ(s.highlighted, 1);
  s.Frame(h);
  EXPECT_EQ(h.Get("1").style.background, FieldPalette(h.kit()).hover);
  EXPECT_TRUE(h.Get("1").selected);
  EXPECT_TRUE(h.Get("0").style.background.Transparent());
  h.win().Key("Enter");
  // OnKey commits row 1 inside this frame: Pick adds "s1" and clears the typed "ro".
  s.Frame(h);
  ASSERT_EQ(s.tokens.size(), 1u);
  EXPECT_EQ(s.tokens[0].ID, "s1");
  EXPECT_EQ(s.text, "");
  // The props had copied the tokens before Enter was handled, so the new chip needs this further
  // frame.
  s.Frame(h);
  EXPECT_NE(h.ui().Find("token:s1"), nullptr);
  // A click on a row: Picked in that frame; the input keeps the focus.
  ClickAt(h, Bounds(h, "2"));
  s.Frame(h);
  ASSERT_EQ(s.tokens.size(), 2u);
  EXPECT_EQ(s.tokens[1].ID, "s2");
  s.Frame(h);
  EXPECT_TRUE(s.last.Input.focused);
  // A pick must last a single frame, since Screen would otherwise add the same token again in
  // every following one.
  EXPECT_EQ(s.last.Picked, -1);
}

TEST(TokenSearchField, EscapeClosesThePanelThenDismissesSuggestionsThenExits) {
  Harness h(false, 800, 500);
  Screen s;
  s.Frame(h);
  h.win().Key("f", ui::kCtrl);
  s.Frame(h);
  s.Frame(h);
  // The filter button opens the panel (and closes the suggestions).
  s.open = true;
  ClickAt(h, Bounds(h, "filter-btn"));
  s.Frame(h);
  EXPECT_TRUE(s.filter_open);
  EXPECT_FALSE(s.open);
  s.Frame(h);
  s.Frame(h);
  // There are no chips in this query, so none are handed to the panel.
  EXPECT_EQ(s.panel_got.size(), 0u);
  h.win().Key("Escape");
  s.Frame(h);
  EXPECT_FALSE(s.filter_open);
  // One Escape takes one step: closing the panel must neither report a clear nor leave the search.
  EXPECT_EQ(s.exits, 0);
  EXPECT_FALSE(s.last.Cleared);
  // Suggestions showing: Escape dismisses them and asks for a clear.
  s.open = true;
  s.Frame(h);
  s.Frame(h);
  ASSERT_TRUE(s.Shown(h));
  h.win().Key("Escape");
  s.Frame(h);
  EXPECT_TRUE(s.last.Cleared);
  EXPECT_FALSE(s.open);
  EXPECT_EQ(s.exits, 0);
  // The flag dropped during the previous frame; the popover's absence is checked after one more.
  s.Frame(h);
  EXPECT_FALSE(s.Shown(h));
  // Nothing left to close: OnExit.
  h.win().Key("Escape");
  s.Frame(h);
  EXPECT_EQ(s.exits, 1);
  EXPECT_FALSE(s.last.Cleared);
}

TEST(TokenSearchField, APressOutsideOnlyClosesThePopover) {
  Harness h(false, 800, 500);
  Screen s;
  s.Frame(h);
  h.win().Key("f", ui::kCtrl);
  s.Frame(h);
  s.open = true;
  s.Frame(h);
  s.Frame(h);
  ASSERT_TRUE(s.Shown(h));
  h.win().Click(700, 450);
  s.Frame(h);
  EXPECT_FALSE(s.open);
  EXPECT_FALSE(s.filter_open);
  // Unlike Escape, a press elsewhere must not ask the owner to clear the query.
  EXPECT_FALSE(s.last.Cleared);
}

TEST(TokenSearchField, HintPlaceholderAndClearFollowTheQuery) {
  struct Case {
    const char* name;
    // The first three flags set up the query and the look; the three after them are what should be
    // visible.
    bool token, text, compact;
    bool hint, placeholder, clear;
  } cases[] = {
      {"empty", false, false, false, true, true, false},
      {"empty compact", false, false, true, false, true, false},
      {"one token", true, false, false, false, false, true},
      {"text only", false, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(false, 800, 500);
    Screen s;
    s.compact = c.compact;
    if (c.token) s.tokens = {kTokens[0]};
    if (c.text) s.text = "abc";
    s.Frame(h);
    s.Frame(h);
    EXPECT_EQ(h.ui().Find("hint") != nullptr, c.hint);
    EXPECT_EQ(h.ui().Find("clear") != nullptr, c.clear);
    // The input's "text" child exists in every case and holds either the placeholder or the query,
    // so its content is compared rather than its presence.
    const ui::Element* text = h.Child(h.Get("input"), "text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text == "搜索剪贴板", c.placeholder);
  }
}

TEST(TokenSearchField, ChipsFitWholeCompactOrNotAtAll) {
  Harness h(false, 1000, 400);
  // Width of a token set as the field fits it: the text widths plus the
  // chip's paddings, gap and button.
  auto width = [&](const std::vector<SearchFieldToken>& ts) {
    float size = revorir::Typography("caption-1-medium").Size;
    float w = 0;
    for (const auto& t : ts) {
      ui::TextStyle st;
      st.family = "RevorIR Inter";
      st.size = size;
      st.single_line = true;
      st.weight = 600;
      // Besides its text a chip takes 6 + 2 + 34 = 42 units, 126 for three chips; a field label
      // adds its own width and 4 more. The sum must match the field's closely, because the cases
      // probe one unit below each limit.
      w += h.win().text().Layout(t.Value, {}, st, ui::kNone)->width() + 6 + 2 + 34;
      st.weight = 400;
      if (!t.Field.empty()) w += h.win().text().Layout(t.Field, {}, st, ui::kNone)->width() + 4;
    }
    return w;
  };
  // Builds the expected compact form by hand: no labels, and "@" before the device's value.
  std::vector<SearchFieldToken> compact = kTokens;
  for (auto& t : compact) t.Field.clear();
  compact[1].Value = "@" + compact[1].Value;
  float full = width(kTokens), small = width(compact);
  // The cases need two distinct limits; with equal widths there would be no room in which the
  // compact form is the right answer.
  ASSERT_LT(small, full);
  h.Frame([](const Kit&, ui::Ui&) {});
  struct Case {
    float available;
    size_t n;
    bool compact;
  } cases[] = {{full, 3, false}, {full - 1, 3, true}, {small, 3, true}, {small - 1, 0, false}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    auto got = fitSearchTokens(h.kit(), h.ui(), kTokens, c.available, 6);
    ASSERT_EQ(got.size(), c.n);
    if (c.n == 0) continue;
    EXPECT_EQ(got[0].Field.empty(), c.compact);
    EXPECT_EQ(got[1].Value, c.compact ? "@MacBook Pro" : "MacBook Pro");
    EXPECT_EQ(got[2].Value, "今天");
  }

  // In the field (the pill is at most 456 wide): one chip fits a wide
  // pill; a narrow one shows none and hands it to the filter panel.
  for (float room : {600.f, 250.f}) {
    SCOPED_TRACE(room);
    Harness f(false, 800, 400);
    Screen s;
    s.width = room;
    s.tokens = {kTokens[0]};
    // The panel must be open for its callback to run and record the chips handed to it.
    s.filter_open = true;
    for (int i = 0; i < 3; ++i) s.Frame(f);
    // Merely separates the two widths of this loop; 500 is not a limit of the field.
    bool wide = room > 500;
    EXPECT_EQ(f.ui().Find("token:tag") != nullptr, wide);
    EXPECT_EQ(s.panel_got.size(), wide ? 0u : 1u);
  }
}

TEST(TokenSearchField, ColoursOfTheUnifiedPillInBothSchemes) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    Harness h(dark, 800, 400);
    const Kit& kit = h.kit();
    Screen s;
    s.Frame(h);
    s.Frame(h);
    const ui::Element& idle = h.Get("search-row");
    EXPECT_EQ(idle.style.background, kit.Color(dark ? "background-primary-default" : "background-secondary-default"));
    EXPECT_EQ(idle.style.border_color, kit.Color("separator-border"));
    EXPECT_EQ(idle.style.border_width, 1);
    EXPECT_EQ(idle.style.height, 32);
    EXPECT_EQ(idle.style.max_width, 456);
    // Copied because the pill's place is still needed for the pointer and the pixel check after
    // more frames.
    ui::Rect r = idle.rect;
    h.win().Move(r.x + 4, r.y + r.h / 2);
    s.Frame(h);
    const ui::Element& hover = h.Get("search-row");
    // The dark scheme has no single colour for hover: it expects a quarter of the quaternary
    // background mixed into the primary one in Oklab. The light scheme uses a plain palette
    // colour.
    ui::Color want = dark ? ui::MixOklab(kit.Color("background-primary-default"),
                                         kit.Color("background-quaternary-default"), 0.25)
                          : kit.Color("background-tertiary-default");
    EXPECT_EQ(hover.style.background, want);
    EXPECT_EQ(hover.style.border_color, kit.Color("border-button-hover"));
    // The pointer still rests on the pill, so the checks below also show that the focused look
    // wins over the hovered one.
    h.win().Key("f", ui::kCtrl);
    s.Frame(h);
    s.Frame(h);
    const ui::Element& lit = h.Get("search-row");
    EXPECT_EQ(lit.style.background, kit.Color(dark ? "background-secondary-default" : "background-primary-default"));
    EXPECT_EQ(lit.style.border_color, kit.Color("accent-500"));
    EXPECT_EQ(lit.style.border_width, 1.25f);
    // The same pixels on screen: the pill's fill inside its border.
    EXPECT_EQ(h.win().Pixel(r.x + r.w - 30, r.y + 4).Hex(), lit.style.background.Hex());
  }
}

TEST(TokenSearchField, BadgesCountTheFilters) {
  Harness h(false, 800, 400);
  Screen s;
  s.filter_count = 12;
  s.Frame(h);
  const ui::Element* n = h.Child(h.Get("fcnt"), "n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->text, "12");
  // The panel stays closed in this test, so the button's tint comes from the count alone.
  EXPECT_EQ(h.Get("filter-btn").style.background, h.kit().Color("accent-500").AtPercent(12));
  s.filter_count = 0;
  s.Frame(h);
  EXPECT_EQ(h.ui().Find("fcnt"), nullptr);
}

TEST(TokenSearchField, DisabledRegistersNoShortcutAndExternalShortcutLeavesCtrlFToTheCaller) {
  // Each mode sets one of the two flags, so either must be enough by itself to keep Ctrl+F from
  // focusing the input.
  for (int mode : {0, 1}) {
    Harness h(false, 800, 400);
    Screen s;
    s.disabled = mode == 0;
    s.external = mode == 1;
    s.Frame(h);
    h.win().Key("f", ui::kCtrl);
    s.Frame(h);
    s.Frame(h);
    EXPECT_FALSE(s.last.Input.focused) << mode;
  }
}

// The owner counts characters: a caret it places and the selections it is
// told about are code points, whatever the bytes of the text.
TEST(TokenSearchField, CaretsPlacedAndReportedCountCharacters) {
  Harness h(false, 800, 400);
  std::string text = "项目ab";
  int caret = -1;
  std::vector<int> starts;
  int reported = -1;
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      TokenSearchFieldProps p;
      p.Unified = true;
      p.Label = "搜索";
      p.Value = &text;
      // Hands the caret over for one frame and resets it to -1. Left in place, it would put the
      // caret back in every frame and undo typing and arrow keys.
      p.Caret = std::exchange(caret, -1);
      p.OnSelectionChange = [&](int s, int) { reported = s; };
      p.OnKey = [&](const SearchFieldKey& k) {
        starts.push_back(k.Start);
        return false;
      };
      TokenSearchField(kit, ui, p);
    });
  };
  frame();
  h.win().Key("f", ui::kCtrl);
  frame();
  frame();
  EXPECT_EQ(reported, 4) << "at the end: four characters, eight bytes";
  caret = 1;
  frame();
  EXPECT_EQ(reported, 1);
  h.win().Type("x");
  frame();
  EXPECT_EQ(text, "项x目ab");
  // The "x" went in after the first character, moving the caret from 1 to 2.
  EXPECT_EQ(reported, 2);
  h.win().Key("ArrowRight");
  frame();
  // Typed text does not pass through OnKey; the arrow is the first key recorded.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], 2) << "the key arrives before the caret moves";
  EXPECT_EQ(reported, 3);
  caret = 99;  // beyond the text: its end
  frame();
  EXPECT_EQ(reported, 5);
}

TEST(TokenSearchField, OnKeySeesTheTextCaretAndModifiersAndMayRewriteTheText) {
  Harness h(false, 800, 400);
  std::string text;
  std::vector<SearchFieldKey> seen;
  int selections = 0;
  std::pair<int, int> reported{-1, -1};
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      TokenSearchFieldProps p;
      p.Unified = true;
      p.Label = "搜索";
      p.Value = &text;
      p.OnSelectionChange = [&](int s, int e) {
        // Holds even when Shift+Left extends the selection backwards: the start is the smaller
        // end, not the place where selecting began.
        EXPECT_LE(s, e);
        reported = {s, e};
        ++selections;
      };
      p.OnKey = [&](const SearchFieldKey& k) {
        seen.push_back(k);
        // Tests the Ctrl bit rather than the whole mask, so Ctrl+Alt+U, sent below, matches as
        // well.
        if (k.Key == "u" && (k.Mods & SearchModCtrl)) {
          text = "rewritten";  // the screen replaces the query
          return true;
        }
        return false;
      };
      TokenSearchField(kit, ui, p);
    });
  };
  frame();
  h.win().Key("f", ui::kCtrl);
  frame();
  frame();
  h.win().Type("ab");
  frame();
  h.win().Key("ArrowLeft", ui::kShift);
  frame();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Key, "ArrowLeft");
  EXPECT_EQ(seen[0].Mods, SearchModShift);
  EXPECT_EQ(seen[0].Text, "ab");
  // The key carries the selection from before it applies: still an empty one after "ab", although
  // Shift+Left is about to select the "b".
  EXPECT_EQ(seen[0].Start, 2);
  EXPECT_EQ(seen[0].End, 2);
  // Shift+Left selected the "b": reported, and seen by the next key.
  EXPECT_EQ(reported, std::make_pair(1, 2));
  h.win().Key("u", ui::kCtrl | ui::kAlt);
  frame();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Mods, SearchModCtrl | SearchModAlt);
  EXPECT_EQ(seen[1].Start, 1);
  EXPECT_EQ(seen[1].End, 2);
  EXPECT_EQ(text, "rewritten");
  // The owner replaced the string during the last frame; the input element is checked for the new
  // value after another.
  frame();
  EXPECT_EQ(h.Get("input").value, "rewritten");
  EXPECT_GT(selections, 0);
}

TEST(TokenSearchField, WithoutAHighlightCellHoverLastsOneFrame) {
  Harness h(false, 800, 500);
  std::string text = "r";
  bool open = true;
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      TokenSearchFieldProps p;
      p.Unified = true;
      p.Label = "搜索";
      p.Value = &text;
      p.Open = &open;
      p.Suggestions = Rows(2);
      TokenSearchField(kit, ui, p);
    });
  };
  frame();
  h.win().Key("f", ui::kCtrl);
  frame();
  frame();
  open = true;
  frame();
  frame();
  ui::Rect r = h.Get("1").rect;
  // The pointer moves once and then rests, so the second frame below has no new movement to renew
  // the highlight.
  h.win().Move(r.x + 10, r.y + r.h / 2);
  frame();
  EXPECT_TRUE(h.Get("1").selected);
  frame();
  EXPECT_FALSE(h.Get("1").selected);
}

// Hundreds of suggestions (a thousand tags match a typed letter): the
// popover builds the rows that meet its viewport and keeps the others'
// room, so the scroll's extent, the wheel, the keys and a click on a row
// far down behave as with every row built.
TEST(TokenSearchField, ALongListBuildsTheRowsInViewAndKeepsTheRoomOfTheOthers) {
  constexpr int kRows = 300;
  Harness h(false, 800, 500);
  Screen s;
  s.suggestions = Rows(kRows);
  // A group on the first row puts one heading, "group:0", above the list, which the extent below
  // has to include.
  s.suggestions[0].Group = "标签";
  s.Frame(h);
  h.win().Key("f", ui::kCtrl);
  s.Frame(h);
  h.win().Type("ro");
  s.open = true;
  for (int i = 0; i < 4; ++i) s.Frame(h);
  ASSERT_TRUE(s.Shown(h));
  // Probes the row keys in ascending order, so the first entry is the topmost row built and the
  // last entry the lowest.
  auto built = [&] {
    std::vector<int> out;
    for (int i = 0; i < kRows; ++i) {
      if (h.ui().Find(std::to_string(i)) != nullptr) out.push_back(i);
    }
    return out;
  };
  std::vector<int> rows = built();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), 0);
  EXPECT_LT(rows.size(), 40u) << "a screenful and its margins, not all " << kRows;
  const float rowH = Bounds(h, "1").h;
  const float headH = Bounds(h, "group:0").h;
  // One heading plus 300 rows of equal height, with a unit of slack for rounding. A shorter extent
  // would mean the unbuilt rows had lost their space.
  EXPECT_NEAR(h.Get("suggestion-scroll").content_height, headH + kRows * rowH, 1.0f)
      << "the rows left out keep their room";

  // The wheel to the end: the last row is built, in view, and takes a click.
  const ui::Rect view = Bounds(h, "suggestion-scroll");
  // Thirty turns of 400 add up to 12000 units, which has to cover the whole scroll range; taller
  // rows or a longer list would need more.
  for (int i = 0; i < 30; ++i) {
    h.win().Wheel(view.x + 20, view.y + 20, 400);
    s.Frame(h);
  }
  s.Frame(h);
  rows = built();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), kRows - 1);
  // The first row is gone, so the built range moves with the scroll instead of growing.
  EXPECT_EQ(h.ui().Find("0"), nullptr);
  const ui::Rect last = Bounds(h, std::to_string(kRows - 1));
  EXPECT_GE(last.y, view.y - 0.5f);
  EXPECT_LE(last.y + last.h, view.y + view.h + 0.5f);
  ClickAt(h, last);
  s.Frame(h);
  ASSERT_EQ(s.tokens.size(), 1u);
  EXPECT_EQ(s.tokens[0].ID, fmt::format("s{}", kRows - 1));

  // Back at the top, a key that moves the highlight to a row far down
  // builds that row and brings it into view.
  s.open = true;
  s.text = "ro";
  for (int i = 0; i < 30; ++i) {
    h.win().Wheel(view.x + 20, view.y + 20, -400);
    s.Frame(h);
  }
  // Pick left the highlight at -1. From 0, ArrowUp gives (0 + 300 - 1) % 300 = 299, a row that is
  // not built at this scroll position.
  s.highlighted = 0;
  s.Frame(h);
  ASSERT_NE(h.ui().Find("0"), nullptr);
  h.win().Key("ArrowUp");  // wraps to the last row
  // The first frame handles the key; the others leave time for the row to be built and scrolled
  // into view.
  for (int i = 0; i < 3; ++i) s.Frame(h);
  EXPECT_EQ(s.highlighted, kRows - 1);
  const ui::Element* shown = h.ui().Find(std::to_string(kRows - 1));
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->selected);
  EXPECT_LE(shown->rect.y + shown->rect.h, view.y + view.h + 0.5f);
  EXPECT_GE(shown->rect.y, view.y - 0.5f);
}

}  // namespace
}  // namespace kivo::desktopkit
