#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/text_input_testutil_test.h"
#include "app/desktop/internal/ui/text_stops.h"

namespace kivo::ui {
namespace {

// "e" with a combining acute, a flag (two regional indicators) and Han.
const std::string kCombined = "e\u0301";
const std::string kFlag = "\U0001F1E9\U0001F1EA";

TEST(TextStops, CaretStopsAreWholeGraphemes) {
  struct Case {
    std::string text;
    std::vector<size_t> stops;  // every stop, in order, from 0 to the end
  };
  const Case cases[] = {
      {"", {0}},
      {"ab", {0, 1, 2}},
      {"a项b", {0, 1, 4, 5}},
      {"x" + kCombined + "y", {0, 1, 4, 5}},
      {kFlag + "!", {0, 8, 9}},
  };
  for (const Case& c : cases) {
    TextStops s(c.text);
    std::vector<size_t> forward{0}, backward{c.text.size()};
    for (size_t at = 0; at < c.text.size();) forward.push_back(at = s.Next(at));
    for (size_t at = c.text.size(); at > 0;) backward.insert(backward.begin(), at = s.Prev(at));
    EXPECT_EQ(forward, c.stops) << c.text;
    EXPECT_EQ(backward, c.stops) << c.text;
  }
  // From inside a grapheme, the stops on either side of it.
  TextStops s("x" + kCombined + "y");
  EXPECT_EQ(s.Next(2), 4u);
  EXPECT_EQ(s.Prev(2), 1u);
  // Not UTF-8: every byte is a stop.
  TextStops raw("a\xff" "b");
  EXPECT_EQ(raw.Next(1), 2u);
  EXPECT_EQ(raw.Prev(2), 1u);
}

TEST(TextStops, WordsForCtrlArrowsAndDoubleClicks) {
  struct Case {
    std::string text;
    size_t at;
    size_t prev_word, next_word;
    std::pair<size_t, size_t> around;
  };
  const Case cases[] = {
      // "hello world": inside the first word, at its end, in the space.
      {"hello world", 2, 0, 5, {0, 5}},
      {"hello world", 5, 0, 11, {5, 6}},
      {"hello world", 6, 0, 11, {6, 11}},
      {"hello world", 11, 6, 11, {6, 11}},
      // A code: digits are words, the dash is not.
      {"482-913", 3, 0, 7, {3, 4}},
      {"482-913", 1, 0, 3, {0, 3}},
      // Spaces and punctuation between words are selected as one run.
      {"a  , b", 2, 0, 6, {1, 5}},
      // Accented and multibyte letters belong to their word.
      {"caf" + kCombined + " ok", 1, 0, 6, {0, 6}},
      {"Grüße dir", 3, 0, 7, {0, 7}},
      {"", 0, 0, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    TextStops s(c.text);
    EXPECT_EQ(s.PrevWord(c.at), c.prev_word) << c.text << " @" << c.at;
    EXPECT_EQ(s.NextWord(c.at), c.next_word) << c.text << " @" << c.at;
    EXPECT_EQ(s.WordAround(c.at), c.around) << c.text << " @" << c.at;
  }
}

// A 200-wide focused input on the base alone, with hooks the cases set.
using Field = testutil::InputField;

// One step of a case: a key with its modifiers, or typed text.
struct Step {
  std::string key;
  uint32_t mods = 0;
  std::string text;
};
Step K(std::string key, uint32_t mods = 0) { return Step{std::move(key), mods, {}}; }
Step T(std::string text) { return Step{{}, 0, std::move(text)}; }

void Apply(Field& f, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (!s.key.empty()) {
      f.win.Key(s.key, s.mods);
    } else {
      f.win.Type(s.text);
    }
  }
  f.Frame();
}

TEST(TextInputSelection, KeysEditTheTextCaretAndSelection) {
  struct Case {
    const char* name;
    std::string value;  // the caret starts at its end
    std::vector<Step> steps;
    std::string want;
    size_t caret, anchor;
  };
  const Case cases[] = {
      // Select all, remove it, type the code again: only the new code.
      {"the code typed over", "",
       {T("482-913"), K("a", kCtrl), K("Backspace"), T("482 913")}, "482 913", 7, 7},
      {"select all then Delete", "482-913", {K("a", kCtrl), K("Delete")}, "", 0, 0},
      {"typing replaces the selection", "hello world", {K("a", kCtrl), T("x")}, "x", 1, 1},
      {"select all keeps the text", "abc", {K("a", kCtrl)}, "abc", 3, 0},
      // Shift+arrows by character, across multibyte characters.
      {"shift left twice", "a项b", {K("ArrowLeft", kShift), K("ArrowLeft", kShift)}, "a项b", 1, 5},
      {"shift left then type", "a项b", {K("ArrowLeft", kShift), K("ArrowLeft", kShift), T("中")},
       "a中", 4, 4},
      {"shift right after home", "a项b", {K("Home"), K("ArrowRight", kShift), K("ArrowRight", kShift)},
       "a项b", 4, 0},
      {"backspace removes only the selection", "a项b", {K("ArrowLeft", kShift), K("Backspace")}, "a项", 4, 4},
      // A grapheme is one step: "é" as e and a combining accent.
      {"shift left over a combined letter", "x" + kCombined, {K("ArrowLeft", kShift), K("Delete")}, "x", 1, 1},
      {"left over a flag", kFlag + kFlag, {K("ArrowLeft"), T("|")}, kFlag + "|" + kFlag, 9, 9},
      // Words: Ctrl+Shift selects by word, Ctrl moves by word.
      {"ctrl shift left", "hello big world", {K("ArrowLeft", kCtrl | kShift)}, "hello big world", 10, 15},
      {"ctrl shift left twice then cut over", "hello big world",
       {K("ArrowLeft", kCtrl | kShift), K("ArrowLeft", kCtrl | kShift), T("small")}, "hello small", 11, 11},
      {"ctrl shift right from home", "hello big world", {K("Home"), K("ArrowRight", kCtrl | kShift)},
       "hello big world", 5, 0},
      {"ctrl left moves a word", "hello big world", {K("ArrowLeft", kCtrl), T("X")}, "hello big Xworld", 11, 11},
      {"ctrl right moves a word", "hello big world", {K("Home"), K("ArrowRight", kCtrl), K("ArrowRight", kCtrl)},
       "hello big world", 9, 9},
      {"words in a code", "482-913", {K("ArrowLeft", kCtrl | kShift), K("Backspace")}, "482-", 4, 4},
      // Shift+Home and Shift+End.
      {"shift home", "abc", {K("ArrowLeft"), K("Home", kShift)}, "abc", 0, 2},
      {"shift end", "abc", {K("Home"), K("ArrowRight"), K("End", kShift), T("Z")}, "aZ", 2, 2},
      // A plain move drops the selection: Left and Right to its ends.
      {"left collapses to the start", "abcd", {K("ArrowLeft", kShift), K("ArrowLeft", kShift), K("ArrowLeft")},
       "abcd", 2, 2},
      {"right collapses to the end", "abcd", {K("Home"), K("End", kShift), K("ArrowRight")}, "abcd", 4, 4},
      {"home drops it", "abcd", {K("a", kCtrl), K("Home")}, "abcd", 0, 0},
      // Shift back over the anchor turns the selection round.
      {"back over the anchor", "abcd",
       {K("ArrowLeft"), K("ArrowLeft"), K("ArrowRight", kShift), K("ArrowLeft", kShift), K("ArrowLeft", kShift)},
       "abcd", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Field f;
    f.value = c.value;
    f.Focus();
    f.win.Key("End");
    f.Frame();
    Apply(f, c.steps);
    EXPECT_EQ(f.value, c.want);
    EXPECT_EQ(f.st.caret, c.caret);
    EXPECT_EQ(f.st.anchor, c.anchor);
    EXPECT_EQ(f.st.selection().empty(), c.caret == c.anchor);
  }
}

TEST(TextInputSelection, MaxLengthCountsTheRoomTheSelectionLeaves) {
  Field f;
  f.max_length = 4;
  f.value = "abcd";
  f.Focus();
  f.win.Key("End");
  f.win.Key("ArrowLeft", kShift);
  f.win.Key("ArrowLeft", kShift);
  f.win.Type("xyz");  // two characters of room once "cd" goes
  f.Frame();
  EXPECT_EQ(f.value, "abxy");
  EXPECT_EQ(f.st.caret, 4u);
}

TEST(TextInputSelection, CopyCutAndPasteUseTheSelection) {
  Field f;
  f.value = "hello big world";
  f.Focus();
  f.win.Key("End");
  f.win.Key("ArrowLeft", kCtrl | kShift);
  f.win.Key("c", kCtrl);
  f.Frame();
  EXPECT_EQ(f.win.clipboard(), "world");
  EXPECT_FALSE(f.win.clipboard_secret());
  EXPECT_EQ(f.value, "hello big world");
  EXPECT_FALSE(f.st.changed);

  // Cut: on the clipboard and out of the text.
  f.win.Key("ArrowLeft", kCtrl | kShift);
  f.win.Key("x", kCtrl);
  f.Frame();
  EXPECT_EQ(f.win.clipboard(), "big world");
  EXPECT_EQ(f.value, "hello ");
  EXPECT_TRUE(f.st.changed);

  // With nothing selected, copy and cut leave the clipboard alone.
  f.win.clipboard() = "kept";
  f.win.Key("c", kCtrl);
  f.win.Key("x", kCtrl);
  f.Frame();
  EXPECT_EQ(f.win.clipboard(), "kept");
  EXPECT_EQ(f.value, "hello ");

  // A paste goes over the selection as it stands when the text arrives.
  f.win.clipboard() = "there\nyou";
  f.win.Key("ArrowLeft", kCtrl | kShift);
  f.win.Key("v", kCtrl);
  f.Frame();
  f.Frame();  // the clipboard's answer
  EXPECT_EQ(f.value, "there you");
  EXPECT_EQ(f.st.caret, 9u);
  EXPECT_TRUE(f.st.selection().empty());

  // A read-only field copies but neither cuts nor pastes.
  f.read_only = true;
  f.win.Key("a", kCtrl);
  f.win.Key("x", kCtrl);
  f.win.Key("v", kCtrl);
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.win.clipboard(), "there\nyou");
  EXPECT_EQ(f.value, "there you");
  f.win.Key("c", kCtrl);
  f.Frame();
  EXPECT_EQ(f.win.clipboard(), "there you");
}

// Masked and secret fields may be selected, replaced and deleted, but
// their text never reaches the clipboard, shown or not.
TEST(TextInputSelection, SecretsAreSelectedButNeverCopiedOrCut) {
  struct Case {
    const char* name;
    bool masked, secret;
  };
  for (const Case& c : {Case{"masked secret", true, true}, Case{"shown secret", false, true},
                        Case{"masked", true, false}}) {
    SCOPED_TRACE(c.name);
    Field f;
    f.hooks.masked = c.masked;
    f.hooks.secret = c.secret;
    f.value.reserve(64);
    f.value = "hunter2 pw";
    f.Focus();
    f.win.clipboard() = "before";
    f.win.Key("a", kCtrl);
    f.win.Key("c", kCtrl);
    f.win.Key("x", kCtrl);
    f.Frame();
    EXPECT_EQ(f.win.clipboard(), "before");
    EXPECT_EQ(f.value, "hunter2 pw");
    EXPECT_EQ(f.st.anchor, 0u);
    EXPECT_EQ(f.st.caret, 10u);
    // A masked value has no words to show: Ctrl+Shift+Left selects to the
    // start; a shown one goes a word back.
    f.win.Key("End");
    f.win.Key("ArrowLeft", kCtrl | kShift);
    f.Frame();
    EXPECT_EQ(f.st.caret, c.masked ? 0u : 8u);
    // Typing over the selection replaces it; the bytes it moved out of the
    // value's length are zeroed in a secret's buffer.
    const char* buffer = f.value.data();
    f.win.Key("a", kCtrl);
    f.win.Type("x");
    f.Frame();
    EXPECT_EQ(f.value, "x");
    ASSERT_EQ(f.value.data(), buffer);  // reserved: never reallocated
    if (c.secret) {
      EXPECT_EQ(std::string_view(buffer + 1, 9), std::string_view("\0\0\0\0\0\0\0\0\0", 9));
    }
    EXPECT_TRUE(f.st.changed);
  }
}

TEST(TextInputSelection, HooksSeeTheSelectionAndASelectAllPlacedByTheField) {
  Field f;
  f.value = "old query";
  TextRange seen;
  std::vector<TextRange> at_keys;
  f.hooks.selection = &seen;
  f.hooks.key = [&](const InputEvent&) {
    at_keys.push_back(seen);
    return false;
  };
  f.Focus();
  f.win.Key("End");
  f.Frame();
  // A resumed query comes back selected: the first key typed replaces it.
  f.hooks.select_all = true;
  f.Frame();
  f.hooks.select_all = false;
  EXPECT_EQ(f.st.anchor, 0u);
  EXPECT_EQ(f.st.caret, 9u);
  EXPECT_EQ(seen.start, 0u);
  EXPECT_EQ(seen.end, 9u);
  at_keys.clear();
  f.win.Key("ArrowLeft", kShift);
  f.win.Key("Home");
  f.Frame();
  ASSERT_EQ(at_keys.size(), 2u);
  EXPECT_EQ(at_keys[0].start, 0u);
  EXPECT_EQ(at_keys[0].end, 9u);
  EXPECT_EQ(at_keys[1].end, 8u);
  EXPECT_TRUE(seen.empty());
  // Selected while unfocused too: focused later (by the keyboard, not a
  // click that places the caret), typing goes over it.
  Field g;
  g.value = "resumed";
  g.hooks.select_all = true;
  g.Frame();
  g.hooks.select_all = false;
  EXPECT_FALSE(g.st.focused);
  g.win.ui().Focus(g.st.id);
  g.win.Type("new");
  g.Frame();
  EXPECT_EQ(g.value, "new");
  // A placed caret drops the selection.
  g.win.Key("a", kCtrl);
  g.Frame();
  g.hooks.place_caret = 1;
  g.Frame();
  EXPECT_EQ(g.st.caret, 1u);
  EXPECT_EQ(g.st.anchor, 1u);
}

// The line of TextInputLine: the pointer places, drags and double-clicks a
// selection, and the selection is drawn behind the text.
const Color kSelection = Color::Rgba(0, 0, 255, 255);

struct LineField {
  runtime::FakeClock clock;
  HeadlessWindow win{clock, 400, 60};
  std::string value;
  bool masked = false;
  TextInputState st;
  TextStyle ts;
  LineField() {
    ts.single_line = true;
    ts.size = 16;
    Theme t = Theme::Light();
    t.selection = kSelection;
    win.ui().SetTheme(t);
  }
  void Frame() {
    win.Frame([&](Ui& ui) {
      ui.Open(Kind::Box, testutil::PaddedRow());
      ui.Key("field");
      st = TextInputBase(ui, &value, testutil::LineInputStyle(300), false, false, 0, TextInputHooks{.masked = masked});
      std::string shown = value;
      size_t caret_at = st.caret;
      if (masked) {
        shown.clear();
        caret_at = 0;
        for (size_t i = 0; i < value.size(); ++i) {
          if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
          shown += "\u2022";
          if (i < st.caret) caret_at += 3;
        }
      }
      TextInputLine(ui, st, shown, caret_at, ts, Color::Rgba(255, 0, 0));
      ui.Close();
      ui.Close();
    });
  }
  const Element& Text() { return *win.ui().Find("text"); }
  // A fresh press at `from` (a second after the last one, so never part of
  // a double-click), moved to `to` when that is elsewhere and let go there;
  // a frame after each step.
  void Drag(float from, float to) {
    clock.Advance(std::chrono::seconds(1));
    win.Down(from, Y());
    Frame();
    if (to != from) {
      win.Move(to, Y());
      Frame();
    }
    win.Up(to, Y());
    Frame();
  }
  // Where the character boundary at byte `at` of the line lies.
  float X(size_t at) {
    std::string shown = Text().text;
    return Text().rect.x + (at == 0 ? 0 : win.text().Layout(shown.substr(0, at), {}, ts, kNone)->width());
  }
  float Y() { return Text().rect.y + Text().rect.h / 2; }
  // Whether the selection colour shows at x along the line's top row,
  // above the glyphs.
  bool Selected(float x) {
    Color c = win.Pixel(x, Text().rect.y + 1);
    return c.b > 200 && c.r < 60 && c.g < 60;
  }
};

TEST(TextInputSelection, ThePointerPlacesDragsAndDoubleClicksASelection) {
  LineField f;
  f.value = "hello big world";
  f.Frame();
  f.win.Click(f.X(0) + 1, f.Y());
  f.Frame();
  ASSERT_TRUE(f.st.focused);

  // A press between "hello" and " big" puts the caret there.
  f.clock.Advance(std::chrono::seconds(1));  // not a double-click
  f.win.Click(f.X(5) + 0.5f, f.Y());
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.st.caret, 5u);
  EXPECT_TRUE(f.st.selection().empty());

  // A drag from inside "big" to inside "world" selects between them.
  f.Drag((f.X(7) + f.X(8)) / 2 - 1, f.X(13) + 0.5f);
  f.Frame();
  EXPECT_EQ(f.st.anchor, 7u);
  EXPECT_EQ(f.st.caret, 13u);
  EXPECT_TRUE(f.Selected((f.X(9) + f.X(10)) / 2));
  EXPECT_FALSE(f.Selected(f.X(3)));
  EXPECT_FALSE(f.Selected(f.X(14) + 1));

  // A host may hand the last move and the release over in one frame: the
  // drag ends where the pointer was let go.
  f.clock.Advance(std::chrono::seconds(1));
  f.win.Down(f.X(0) + 0.5f, f.Y());
  f.Frame();
  f.win.Move(f.X(5) + 0.5f, f.Y());
  f.win.Up(f.X(5) + 0.5f, f.Y());
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.st.anchor, 0u);
  EXPECT_EQ(f.st.caret, 5u);
  // Pressed again in the middle of it, the caret goes there and nothing
  // is selected.
  f.Drag(f.X(7) + 0.5f, f.X(7) + 0.5f);
  f.Frame();
  EXPECT_EQ(f.st.anchor, 7u);
  EXPECT_EQ(f.st.caret, 7u);
  // Drag back over it to reselect 7..13 for the steps below.
  f.Drag(f.X(7) + 0.5f, f.X(13) + 0.5f);

  // Shift+click extends it from the same anchor.
  f.clock.Advance(std::chrono::seconds(1));
  f.win.ClickWith(f.X(2) + 0.5f, f.Y(), kShift);
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.st.anchor, 7u);
  EXPECT_EQ(f.st.caret, 2u);

  // A double-click on "world" selects the word, and typing replaces it.
  f.clock.Advance(std::chrono::seconds(1));
  float in_world = (f.X(11) + f.X(12)) / 2;
  f.win.Click(in_world, f.Y());
  f.Frame();
  f.win.Click(in_world, f.Y());
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.st.anchor, 10u);
  EXPECT_EQ(f.st.caret, 15u);
  f.win.Type("there");
  f.Frame();
  EXPECT_EQ(f.value, "hello big there");
  EXPECT_FALSE(f.Selected((f.X(11) + f.X(12)) / 2));
}

TEST(TextInputSelection, AMaskedLineSelectsByBulletsAndWhollyOnADoubleClick) {
  LineField f;
  f.masked = true;
  f.value = "密码 pass";
  f.Frame();
  f.win.Click(f.X(0) + 1, f.Y());
  f.Frame();
  // The third bullet's boundary is after "密码" (six bytes of the value).
  f.clock.Advance(std::chrono::seconds(1));
  f.win.Click(f.X(6) + 0.5f, f.Y());
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.st.caret, 6u);
  f.clock.Advance(std::chrono::seconds(1));
  f.win.Click(f.X(3), f.Y());
  f.Frame();
  f.win.Click(f.X(3), f.Y());
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.st.anchor, 0u);
  EXPECT_EQ(f.st.caret, f.value.size());
  EXPECT_TRUE(f.Selected(f.X(3 * 6)));
}

TEST(TextInputSelection, TheSelectionIsDrawnOnlyWhileFocused) {
  LineField f;
  f.value = "abcdef";
  f.Frame();
  f.win.Click(f.X(0) + 1, f.Y());
  f.Frame();
  f.win.Key("a", kCtrl);
  f.Frame();
  EXPECT_TRUE(f.Selected((f.X(0) + f.X(1)) / 2));
  EXPECT_TRUE(f.Selected((f.X(5) + f.X(6)) / 2));
  f.win.ui().Focus(0);
  f.Frame();
  ASSERT_FALSE(f.st.focused);
  EXPECT_FALSE(f.Selected((f.X(2) + f.X(3)) / 2));
  // Back in focus, the selection it kept shows again.
  f.win.ui().Focus(f.st.id);
  f.Frame();
  f.Frame();
  EXPECT_TRUE(f.Selected((f.X(2) + f.X(3)) / 2));
}

}  // namespace
}  // namespace kivo::ui
