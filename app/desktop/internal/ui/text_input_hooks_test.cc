#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/text_input_testutil_test.h"

namespace kivo::ui {
namespace {

using Field = testutil::InputField;

TEST(TextInputHooks, AConsumedKeyNeverReachesTheBase) {
  Field f;
  f.value = "ab";
  int seen = 0;
  f.hooks.key = [&](const InputEvent& e) {
    ++seen;
    return e.key == "Backspace";  // taken; others go on
  };
  f.Focus();
  f.win.Key("Backspace");
  f.Frame();
  EXPECT_EQ(f.value, "ab");
  EXPECT_FALSE(f.st.changed);
  f.win.Key("Home");
  f.win.Type("x");
  f.Frame();
  EXPECT_EQ(f.value, "xab");
  EXPECT_EQ(seen, 2);
}

TEST(TextInputHooks, ConsumedTextIsNotInsertedAndTheRestIs) {
  Field f;
  f.value = "ab";
  std::vector<std::string> seen;
  f.hooks.text = [&](const InputEvent& e) {
    seen.push_back(e.text);
    return e.text == " ";
  };
  f.Focus();
  f.win.Type(" ");
  f.win.Type("x");
  f.win.Key("Backspace");  // keys never reach the text hook
  f.win.Type(" ");
  f.Frame();
  EXPECT_EQ(f.value, "ab");
  EXPECT_EQ(seen, (std::vector<std::string>{" ", "x", " "}));
}

TEST(TextInputHooks, AHandledPasteInsertsNothingAndMayReplaceTheValue) {
  Field f;
  f.value = "12";
  f.hooks.paste = [&](const std::string& text) {
    f.value = "[" + text + "]";
    return true;
  };
  f.Focus();
  f.win.clipboard() = "pasted";
  f.win.Key("v", kCtrl);
  f.Frame();
  f.Frame();  // the clipboard's answer arrives
  EXPECT_EQ(f.value, "[pasted]");
  EXPECT_TRUE(f.st.changed || f.value == "[pasted]");
  EXPECT_LE(f.st.caret, f.value.size());
  // Unhandled: the base inserts the text as before.
  f.hooks.paste = [](const std::string&) { return false; };
  f.win.Key("End");
  f.win.Key("v", kCtrl);
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.value, "[pasted]pasted");
}

// A value selected whole (a search brought back) is replaced by what is
// typed or pasted and cleared by Backspace or Delete; a caret move lets
// the selection go, to the start or the end, and the keys after it edit
// as usual. One frame's selection lasts until then.
TEST(TextInputHooks, AWholeSelectedValueIsReplacedByTheNextEdit) {
  struct Case {
    std::vector<std::string> keys;  // a key, or "+text" typed, or "paste"
    std::string want;
    bool selected_after;
  } cases[] = {
      {{"+x"}, "x", false},
      {{"+新的"}, "新的", false},
      {{"Backspace"}, "", false},
      {{"Delete"}, "", false},
      {{"paste"}, "clip", false},
      {{"ArrowLeft", "+x"}, "xreport", false},
      {{"Home", "+x"}, "xreport", false},
      {{"ArrowRight", "+x"}, "reportx", false},
      {{"End", "Backspace"}, "repor", false},
      {{"Enter"}, "report", true},
      {{}, "report", true},
  };
  // The whole value selected, as the base reports it.
  auto whole = [](const Field& f) {
    const TextRange r = f.st.selection();
    return !f.value.empty() && r.start == 0 && r.end == f.value.size();
  };
  for (const Case& c : cases) {
    Field f;
    f.value = "report";
    f.Focus();
    f.win.Key("Home");
    f.Frame();
    f.hooks.select_all = true;
    f.Frame();
    f.hooks.select_all = false;
    f.Frame();
    std::string label;
    ASSERT_TRUE(whole(f));
    EXPECT_EQ(f.st.caret, f.value.size()) << "the caret at the end";
    for (const std::string& k : c.keys) {
      label += k + " ";
      if (k == "paste") {
        f.win.clipboard() = "clip";
        f.win.Key("v", kCtrl);
        f.Frame();
      } else if (k.starts_with("+")) {
        f.win.Type(k.substr(1));
      } else {
        f.win.Key(k);
      }
      f.Frame();
    }
    f.Frame();
    EXPECT_EQ(f.value, c.want) << label;
    EXPECT_EQ(whole(f), c.selected_after) << label;
  }
  // An empty value has nothing to select.
  Field f;
  f.Focus();
  f.hooks.select_all = true;
  f.Frame();
  EXPECT_FALSE(whole(f));
  f.hooks.select_all = false;
  f.win.Type("ab");
  f.Frame();
  EXPECT_EQ(f.value, "ab");
  EXPECT_FALSE(whole(f));
}

// A placed caret holds for the frame's keys and after them; one that
// falls inside a character or beyond the text lands on a boundary.
TEST(TextInputHooks, APlacedCaretIsWhereTheFramesTextGoes) {
  struct Case {
    std::string value;
    size_t place;
    std::string typed, want;
    size_t caret;
  };
  const Case cases[] = {
      {"abcd", 2, "x", "abxcd", 3},
      {"abcd", 0, "x", "xabcd", 1},
      {"abcd", 99, "x", "abcdx", 5},
      // "项" is three bytes: 2 lies inside it, so the caret goes before it.
      {"a项b", 2, "x", "ax项b", 2},
      {"a项b", 4, "x", "a项xb", 5},
      {"", 3, "x", "x", 1},
  };
  for (const Case& c : cases) {
    Field f;
    f.value = c.value;
    f.Focus();
    f.hooks.place_caret = c.place;
    f.win.Type(c.typed);
    f.Frame();
    EXPECT_EQ(f.value, c.want) << c.value << " @" << c.place;
    EXPECT_EQ(f.st.caret, c.caret) << c.value << " @" << c.place;
    // Placed once: the next frame's keys start from where the text went.
    f.hooks.place_caret.reset();
    f.win.Key("Backspace");
    f.Frame();
    EXPECT_EQ(f.value, c.value) << c.value << " @" << c.place;
  }
  // Unfocused, the caret is placed all the same (the focus may come later).
  Field f;
  f.value = "a项b";
  f.hooks.place_caret = 4;
  f.Frame();
  EXPECT_EQ(f.st.caret, 4u);
}

TEST(TextInputHooks, AMaskedValueIsBulletsInTheAccessibleValueAndTheDump) {
  Field f;
  f.hooks.masked = true;
  f.value = "密码123";
  f.Focus();
  const Element* e = f.win.ui().Find("field");
  EXPECT_EQ(e->value, "\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(f.win.ui().Dump().find("123"), std::string::npos);
  // No copy or cut takes it out either.
  f.win.Key("a", kCtrl);
  f.win.Key("c", kCtrl);
  f.win.Key("x", kCtrl);
  f.Frame();
  f.Frame();
  EXPECT_TRUE(f.win.clipboard().empty());
  EXPECT_EQ(f.value, "密码123");
}

// A secret's field takes what is typed and pasted into its value, tells
// each change without a copy of the value, and leaves none of the text in
// the frame's buffers once inserted; a plain field's frame keeps it.
TEST(TextInputHooks, ASecretFieldLeavesNoEnteredTextInTheFramesBuffers) {
  for (const bool secret : {true, false}) {
    SCOPED_TRACE(secret ? "secret" : "plain");
    Field f;
    f.hooks.secret = secret;
    f.value.reserve(64);
    std::vector<std::string> left;
    std::string typed_left, pasted_left;
    f.after = [&](Ui& ui) {
      left.clear();
      for (const InputEvent& e : ui.EditEvents(f.st)) {
        if (e.type == InputEvent::Type::Text) left.push_back(e.text);
      }
      typed_left = ui.TypedText(f.st);
      pasted_left = ui.Pasted(f.st).value_or("");
    };
    f.Focus();
    f.win.Type("hun");
    f.win.Type("ter2");
    f.Frame();
    EXPECT_EQ(f.value, "hunter2");
    EXPECT_TRUE(f.st.changed);
    if (secret) {
      EXPECT_EQ(left, (std::vector<std::string>{"", ""}));
      EXPECT_EQ(typed_left, "");
    } else {
      EXPECT_EQ(left, (std::vector<std::string>{"hun", "ter2"}));
      EXPECT_EQ(typed_left, "hunter2");
    }
    struct Step {
      const char* key;
      std::string want;
      bool changed;
    };
    for (const Step& s : {Step{nullptr, "hunter2", false}, Step{"Backspace", "hunter", true},
                          Step{"ArrowLeft", "hunter", false}, Step{"Delete", "hunte", true},
                          Step{"Delete", "hunte", false}}) {
      if (s.key) f.win.Key(s.key);
      f.Frame();
      EXPECT_EQ(f.value, s.want) << (s.key ? s.key : "no key");
      EXPECT_EQ(f.st.changed, s.changed) << (s.key ? s.key : "no key");
    }
    f.win.clipboard() = "pw\n9";
    f.win.Key("End");
    f.win.Key("v", kCtrl);
    f.Frame();
    f.Frame();  // the clipboard's answer arrives
    EXPECT_EQ(f.value, "huntepw 9");
    EXPECT_TRUE(f.st.changed);
    EXPECT_EQ(pasted_left, secret ? "" : "pw\n9");
  }
}

}  // namespace
}  // namespace kivo::ui
