/*
 * Checks the shared field look as plain values, then the code, form, text and search fields
 * through a headless window. The look tests compare palette, ring and tag colours with the kit's
 * tokens. The field tests send clicks, keys and clipboard text, build a frame so the field can
 * react, and read the bound string, the FieldResult or the keyed elements. Elements are found by
 * key path, so renaming a part's key breaks the lookups here.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/field_look.h"
#include "app/desktop/internal/desktopkit/search_field.h"
#include "app/desktop/internal/desktopkit/text_fields.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

TEST(FieldLook, PaletteFromTheTokens) {
  // Colours are compared with each scheme's own tokens, while the sizes below must be equal in
  // both.
  for (bool dark : {false, true}) {
    Kit kit = For(dark);
    fldPal p = FieldPalette(kit);
    EXPECT_EQ(p.bg, kit.Color("background-tertiary-default"));
    EXPECT_EQ(p.focus, kit.Color("border-button-active"));
    EXPECT_EQ(p.danger, kit.Color("border-error-default"));
    EXPECT_EQ(p.edge, p.underline);
    EXPECT_EQ(p.popup, kit.Color("background-full"));
    EXPECT_EQ(p.h, 36);
    EXPECT_EQ(p.radius, 10);
    EXPECT_EQ(p.padX, 8);
    EXPECT_EQ(p.size, 14);
    EXPECT_EQ(p.popupRadius, 16);
  }
}

TEST(FieldLook, StyleStatesAndTheirRing) {
  Kit kit = For(false);
  fldPal p = FieldPalette(kit);
  // Each row shows one step of the precedence: focus beats hover, invalid beats focus, and
  // disabled beats everything, removing both the ring and the error background.
  struct Case {
    bool hovered, focused, invalid, disabled;
    const char* background;
    std::optional<ui::Color> ring;  // nullopt: no shadow at all
  } cases[] = {
      {false, false, false, false, "background-tertiary-default", std::nullopt},
      {true, false, false, false, "background-tertiary-default", kit.Color("border-button-hover")},
      {true, true, false, false, "background-tertiary-default", p.focus},
      {false, true, true, false, "background-tertiary-error", p.danger},
      {true, true, true, true, "input-disabled-background", std::nullopt},
      {false, false, true, true, "input-disabled-background", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hovered << c.focused << c.invalid << c.disabled);
    // A fresh element for each case, because fldStyle appends its ring and a reused one would
    // collect several.
    ui::Element e;
    fldStyle(kit, e, c.hovered, c.focused, c.invalid, c.disabled, p);
    EXPECT_EQ(e.style.background, kit.Color(c.background));
    EXPECT_EQ(e.style.radius.tl, p.radius);
    EXPECT_FALSE(e.focus_ring);
    if (c.ring) {
      ASSERT_EQ(e.style.shadows.size(), 1u);
      EXPECT_TRUE(e.style.shadows[0].inset);
      EXPECT_EQ(e.style.shadows[0].spread, 2);
      EXPECT_EQ(e.style.shadows[0].color, *c.ring);
    } else {
      EXPECT_TRUE(e.style.shadows.empty());
    }
    // The text colour depends on disabled alone; an invalid field keeps the primary ink and shows
    // its state by background and ring.
    EXPECT_EQ(e.text_style.color, kit.Color(c.disabled ? "input-disabled-text" : "text-primary"));
  }
}

TEST(FieldLook, TagInkSwatchesAndKindColours) {
  Kit light = For(false), dark = For(true);
  // What an unknown name, an empty one, an unparsable "#" colour or an unknown kind falls back to.
  auto neutral = std::pair{light.Color("background-secondary-default"), light.Color("text-primary")};
  // The background alpha is 18 % of 255, 45.9, rounded to 46; the ink stays opaque.
  EXPECT_EQ(fldTagInk(light, "#FF0000"), std::pair(ui::Color::Rgba(255, 0, 0, 46), ui::Color::Rgba(255, 0, 0)));
  EXPECT_EQ(fldTagInk(light, "#xyz"), neutral);
  EXPECT_EQ(fldTagInk(light, "gray"), neutral);
  EXPECT_EQ(fldTagInk(light, ""), neutral);
  EXPECT_EQ(fldTagInk(light, "green"),
            std::pair(light.Color("status-lime-background"), light.Color("status-lime-text")));
  EXPECT_EQ(fldSwatch(light, "#FF0000"), ui::Color::Rgba(255, 0, 0));
  EXPECT_EQ(fldSwatch(light, "orange"), light.Color("status-orange-text"));
  EXPECT_EQ(fldSwatch(light, "gray"), light.Color("text-primary"));
  EXPECT_EQ(fldKindColors(light, 1), fldTagInk(light, "purple"));
  EXPECT_EQ(fldKindColors(light, 4), fldTagInk(light, "blue"));
  // Hex leaves the alpha out for an opaque colour and appends it otherwise, hence six digits in
  // light and eight in dark.
  EXPECT_EQ(fldKindColors(light, 2).first.Hex(), "#CCFBF1");
  EXPECT_EQ(fldKindColors(dark, 2).first.Hex(), "#14B8A633");
  EXPECT_EQ(fldKindColors(dark, 3).second.Hex(), "#FCD34D");
  EXPECT_EQ(fldKindColors(light, 3).second.Hex(), "#B45309");
  EXPECT_EQ(fldKindColors(light, 9), neutral);
  // Fixed colours: a custom theme does not move them.
  revorir::ColorTheme theme;
  Kit themed{true, &theme};
  EXPECT_EQ(fldKindColors(themed, 2), fldKindColors(dark, 2));
}

TEST(FldDigits, KeepsDigitsFoldsFullWidthOnesAndStopsAtTheLimit) {
  // In the first row the full-width digits fold to 123, the hyphen is dropped and 456 reaches the
  // limit, so 789 is lost. Limits of 0 and below give an empty string. The last input is the first
  // two bytes of a three-byte UTF-8 character, as a full-width digit has, and must be dropped
  // without reading past the end.
  struct Case {
    const char* in;
    int max;
    const char* out;
  } cases[] = {
      {"１２３-456 789", 6, "123456"},
      {"12a3", 6, "123"},
      {"٣4", 6, "4"},  // other scripts' digits are dropped
      {"1234567", 6, "123456"},
      {"99", 0, ""},
      {"99", -3, ""},
      {"", 6, ""},
      {"\xEF\xBC", 6, ""},  // a cut-off character
  };
  for (const Case& c : cases) EXPECT_EQ(fldDigits(c.in, c.max), c.out) << c.in << " " << c.max;
}

// p.Value points at this object's own value, so a copied harness would still edit the original's
// string.
struct CodeHarness {
  Harness h{false, 600, 200};
  std::string value;
  CodeFieldProps p{.Label = "配对码", .Length = 6, .Value = &value};
  FieldResult r;
  void Frame() {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui.Key("code");
      r = CodeField(kit, ui, p);
    });
  }
  // The first frame lays the input out so that there is a place to click; the second lets the
  // field see the click.
  void Focus() {
    Frame();
    const ui::Element& in = h.At({"code", "input"});
    h.win().Click(in.rect.x + 5, in.rect.y + 5);
    Frame();
  }
  const ui::Element& Box(int i) { return h.At({"code", "boxes", std::to_string(i)}); }
  // Demands exactly one shadow, so a box with a second ring stacked on it fails as well.
  bool Ring(int i, ui::Color c) {
    const auto& sh = Box(i).style.shadows;
    return sh.size() == 1 && sh[0].color == c;
  }
};

TEST(CodeField, PasteKeepsTheDigitsAndTypingPastTheLengthIsRemoved) {
  CodeHarness c;
  c.Focus();
  // Full-width digits, a hyphen and a space: the field must fold, filter and cut this to the six
  // digits 123456.
  c.h.win().clipboard() = "１２３-456 789";
  c.h.win().Key("v", ui::kCtrl);
  c.Frame();
  c.Frame();
  EXPECT_EQ(c.value, "123456");
  // Moves the caret behind the sixth digit, so the 7 is typed past the length and not between kept
  // digits.
  c.h.win().Key("End");
  c.h.win().Type("7");
  c.Frame();
  EXPECT_EQ(c.value, "123456");
  // Backspace removes the 6, which makes room, yet the letter is still filtered out: 12345
  // remains.
  c.h.win().Key("Backspace");
  c.h.win().Type("x");
  c.Frame();
  EXPECT_EQ(c.value, "12345");
  // The separator sits between boxes 2 and 3, 10 x 2.
  const ui::Element& sep = c.h.At({"code", "boxes", "sep"});
  EXPECT_EQ(sep.rect.w, 10);
  EXPECT_EQ(sep.rect.h, 2);
  EXPECT_GT(sep.rect.x, c.Box(2).rect.right());
  EXPECT_LT(sep.rect.right(), c.Box(3).rect.x);
  EXPECT_EQ(c.Box(0).rect.w, 40);
  EXPECT_EQ(c.Box(0).rect.h, 48);
}

TEST(CodeField, LengthsAndTheSeparator) {
  // Lengths of 0 and -3 count as one box. Six boxes get the separator, five do not.
  for (auto [len, boxes, sep] : {std::tuple{5, 5, false}, {6, 6, true}, {0, 1, false}, {-3, 1, false}}) {
    CodeHarness c;
    c.p.Length = len;
    // Nine digits are bound without any typing, so building the field is enough to cut the bound
    // string to its length.
    c.value = "987654321";
    c.Frame();
    SCOPED_TRACE(len);
    // The separator is a child of the same row as the boxes, so it adds one to the count.
    EXPECT_EQ(c.h.At({"code", "boxes"}).children.size(), static_cast<size_t>(boxes + (sep ? 1 : 0)));
    EXPECT_EQ(c.value.size(), static_cast<size_t>(boxes));
  }
}

TEST(CodeField, CaretRingsInvalidAndDisabledLooks) {
  CodeHarness c;
  c.Focus();
  fldPal pal = FieldPalette(c.h.kit());
  // Empty and focused: the caret in box 0 with the focus ring.
  EXPECT_NE(c.h.Child(c.Box(0), "caret"), nullptr);
  EXPECT_TRUE(c.Ring(0, pal.focus));
  EXPECT_TRUE(c.Box(1).style.shadows.empty());
  // Full: the ring on the last box, no caret anywhere.
  c.value = "123456";
  c.Frame();
  // Six digits leave no next box to mark, so the ring stays on the last one.
  EXPECT_TRUE(c.Ring(5, pal.focus));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.h.Child(c.Box(i), "caret"), nullptr);
  // Invalid: every box in the error background with the danger ring and
  // danger digits.
  c.p.Invalid = true;
  c.Frame();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(c.Box(i).style.background, c.h.kit().Color("background-tertiary-error")) << i;
    // The field was focused earlier, so this also shows the danger ring replacing the focus ring.
    EXPECT_TRUE(c.Ring(i, pal.danger)) << i;
    // Child returns null for a missing element; the six digits set above give every box its digit.
    EXPECT_EQ(c.h.Child(c.Box(i), "digit")->text_style.color, pal.danger);
  }
  // Disabled: no caret, no rings.
  c.p.Invalid = false;
  c.p.Disabled = true;
  c.value = "12";
  c.Frame();
  // The value has two digits, so an enabled, focused field would mark the third box; disabled must
  // suppress that.
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(c.Box(i).style.shadows.empty()) << i;
    EXPECT_EQ(c.h.Child(c.Box(i), "caret"), nullptr);
  }
}

struct SecretHarness {
  Harness h{false, 600, 300};
  std::string value = "s3cr3t密";
  FormFieldProps p{.Label = "口令",
                   .Value = &value,
                   .Secret = true,
                   .RevealLabel = "显示口令",
                   .HideLabel = "隐藏口令",
                   .Hint = "至少 8 个字符"};
  FieldResult r;
  void Frame() {
    h.FrameIn(300, [&](const Kit& kit, ui::Ui& ui) {
      ui.Key("secret");
      r = FormField(kit, ui, p);
    });
  }
};

TEST(FormField, ASecretStaysInItsFieldUntilRevealed) {
  SecretHarness s;
  s.Frame();
  const ui::Element& input = s.h.At({"secret", "control", "input"});
  EXPECT_EQ(s.h.At({"secret", "control", "input", "text"}).text, "•••••••");
  // The input element's own value must be masked too, not just the drawn line, since the element
  // tree exposes it.
  EXPECT_EQ(input.value, "•••••••");
  // Searches the dump of the elements for the plain ASCII part, which catches a leak through an
  // attribute not checked by name.
  EXPECT_EQ(s.h.ui().Dump().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(s.h.At({"secret", "control", "reveal"}).tooltip, "显示口令");
  EXPECT_EQ(s.h.At({"secret", "control", "reveal", "icon"}).icon, Kit::glyphSVG("lock"));
  // Focused, select-all, copy and cut: nothing reaches the clipboard and
  // the value stays.
  s.h.win().Click(input.rect.x + 5, input.rect.y + 5);
  s.Frame();
  // Copy and cut need a selection to act on; without select-all they would have nothing to take
  // and the empty clipboard would prove little.
  s.h.win().Key("a", ui::kCtrl);
  s.h.win().Key("c", ui::kCtrl);
  s.h.win().Key("x", ui::kCtrl);
  s.Frame();
  s.Frame();
  EXPECT_TRUE(s.h.win().clipboard().empty());
  EXPECT_EQ(s.value, "s3cr3t密");
  // The focused control shows the focus ring.
  fldPal pal = FieldPalette(s.h.kit());
  ASSERT_EQ(s.h.At({"secret", "control"}).style.shadows.size(), 1u);
  EXPECT_EQ(s.h.At({"secret", "control"}).style.shadows[0].color, pal.focus);
  // Revealed: plain text, the unlock icon and the hide label.
  ui::Rect rv = s.h.At({"secret", "control", "reveal"}).rect;
  // The same button toggles both ways, so its tooltip names the action the next press performs.
  s.h.win().Click(rv.x + 5, rv.y + 5);
  s.Frame();
  s.Frame();
  EXPECT_EQ(s.h.At({"secret", "control", "input", "text"}).text, "s3cr3t密");
  EXPECT_EQ(s.h.At({"secret", "control", "reveal"}).tooltip, "隐藏口令");
  EXPECT_EQ(s.h.At({"secret", "control", "reveal", "icon"}).icon, Kit::glyphSVG("lockOpen"));
}

TEST(FormField, HintOrErrorBelowAndTheInputDescribedByIt) {
  SecretHarness s;
  s.Frame();
  EXPECT_EQ(s.h.At({"secret", "hint"}).text, "至少 8 个字符");
  EXPECT_EQ(s.h.At({"secret", "control", "input"}).description, "至少 8 个字符");
  s.p.Error = "口令不正确";
  s.Frame();
  // The error takes the hint's place, so the two are not shown together.
  EXPECT_EQ(s.h.Child(s.h.Get("secret"), "hint"), nullptr);
  EXPECT_EQ(s.h.At({"secret", "error"}).role, "alert");
  EXPECT_EQ(s.h.At({"secret", "error"}).text_style.color, s.h.kit().Color("text-error-primary"));
  EXPECT_TRUE(s.h.At({"secret", "control", "input"}).invalid);
  EXPECT_EQ(s.h.At({"secret", "control"}).style.background, s.h.kit().Color("background-tertiary-error"));
}

TEST(TextField, EscapeCancelsOnlyWhileFocusedAndForOneFrame) {
  Harness h;
  FieldResult r;
  // No Value is bound here, so the typed text has to live in the element's own state.
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui::Style w;
    w.width = 240;
    ui.Open(ui::Kind::Box, w);
    ui.Key("port");
    r = TextField(kit, ui, {.Label = "端口", .Placeholder = "8080"});
    ui.Close();
  };
  h.Frame(view);
  // Sent before anything is focused, so this Escape must not count as a cancel.
  h.win().Key("Escape");
  h.Frame(view);
  EXPECT_FALSE(r.Cancelled);
  const ui::Element& ed = h.At({"port", "editor"});
  h.win().Click(ed.rect.x + 5, ed.rect.y + 5);
  h.Frame(view);
  h.win().Type("9090");
  h.Frame(view);
  EXPECT_TRUE(r.Changed);
  h.win().Key("Escape");
  h.Frame(view);
  EXPECT_TRUE(r.Cancelled);
  // A frame without new input: Cancelled reports a press and does not stay set.
  h.Frame(view);
  EXPECT_FALSE(r.Cancelled);
  // Kept in the element without a binding.
  EXPECT_EQ(h.At({"port", "editor"}).value, "9090");
}

TEST(TextField, AutoFocusTakesTheFocusOnce) {
  Harness h;
  FieldResult r;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui.Key("name");
    r = TextField(kit, ui, {.Label = "名称", .AutoFocus = true});
  };
  h.Frame(view);
  h.Frame(view);
  // No click or key was sent, so the focus can have come from AutoFocus alone. Input is the
  // focusable element inside the field, not its outer box.
  EXPECT_EQ(h.ui().focused(), r.Input.id);
}

// Every single-line field of the kit selects: the pairing code typed, then
// selected whole and typed again, is the new code alone; a word selected
// with the keyboard is copied (never out of a secret) and drawn selected.
TEST(Fields, EveryFieldSelectsReplacesAndCopiesItsText) {
  enum Which { kForm, kText, kSearch, kSecretShown };
  struct Case {
    const char* name;
    Which which;
    std::vector<std::string_view> input;  // the focusable input
    std::vector<std::string_view> text;   // its line
  };
  // The key paths differ by field: plain form and text fields have an "editor", the search field
  // an "input", and a secret nests its input in a "control" beside the reveal button.
  const Case cases[] = {
      {"form field (the pairing code)", kForm, {"f", "editor"}, {"f", "editor", "text"}},
      {"text field", kText, {"f", "editor"}, {"f", "editor", "text"}},
      {"search field", kSearch, {"f", "input"}, {"f", "input", "text"}},
      {"revealed secret", kSecretShown, {"f", "control", "input"}, {"f", "control", "input", "text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(false, 600, 300);
    std::string value;
    value.reserve(64);
    bool reveal = c.which == kSecretShown;
    auto view = [&](const Kit& kit, ui::Ui& ui) {
      ui::Style w;
      w.width = 300;
      ui.Open(ui::Kind::Box, w);
      // All four fields get the same key, so the paths in the table start alike.
      ui.Key("f");
      switch (c.which) {
        case kForm:
          FormField(kit, ui, {.Label = "配对码", .Value = &value});
          break;
        case kText:
          TextField(kit, ui, {.Label = "名称", .Value = &value});
          break;
        case kSearch:
          SearchField(kit, ui, "搜索", &value, "搜索", "", false);
          break;
        case kSecretShown:
          FormField(kit, ui, {.Label = "口令", .Value = &value, .Secret = true, .RevealLabel = "显示口令",
                              .HideLabel = "隐藏口令"});
          break;
      }
      ui.Close();
    };
    // At takes an initializer list, which cannot be made from a vector of varying length, so each
    // length is written out. The table's paths have two to four keys; a longer one would be cut to
    // four here.
    auto at = [&](const std::vector<std::string_view>& path) -> const ui::Element& {
      switch (path.size()) {
        case 2: return h.At({path[0], path[1]});
        case 3: return h.At({path[0], path[1], path[2]});
        default: return h.At({path[0], path[1], path[2], path[3]});
      }
    };
    h.Frame(view);
    // Reveals the secret first, so that its line shows the real text. Copying must be refused even
    // then.
    if (reveal) {
      ui::Rect rv = h.At({"f", "control", "reveal"}).rect;
      h.win().Click(rv.x + 5, rv.y + 5);
      h.Frame(view);
    }
    const ui::Rect in = at(c.input).rect;
    h.win().Click(in.x + in.w / 2, in.y + in.h / 2);
    h.Frame(view);
    // The first code is typed, selected whole and deleted, and the second typed, all before one
    // frame. Any leftover of the first would show in the value, so the keys must be applied in
    // order and select-all must cover the whole text.
    h.win().Type("482-913");
    h.win().Key("a", ui::kCtrl);
    h.win().Key("Backspace");
    h.win().Type("482 913");
    h.Frame(view);
    EXPECT_EQ(value, "482 913");

    // A known text, so that a refused copy, which leaves it in place, can be told from one that
    // wrote something.
    h.win().clipboard() = "before";
    // Extends the selection one word back from the caret at the end: of "482 913" it covers "913".
    h.win().Key("ArrowLeft", ui::kCtrl | ui::kShift);
    h.win().Key("c", ui::kCtrl);
    h.Frame(view);
    h.Frame(view);
    EXPECT_EQ(h.win().clipboard(), reveal ? "before" : "913");
    // The selection shows behind "913": a column of the line there
    // differs from the same column once the selection is gone.
    const ui::Rect line = at(c.text).rect;
    // Four pixels left of the end of the text, which lies inside the selected "913".
    const float x = line.x + at(c.text).text_block->width() - 4;
    // Samples one pixel per row at half-pixel offsets, over the full height of the line, so a
    // background behind the glyphs shows wherever they leave it visible.
    auto column = [&] {
      std::vector<ui::Color> px;
      for (float y = line.y + 0.5f; y < line.bottom(); y += 1) px.push_back(h.win().Pixel(x, y));
      return px;
    };
    const std::vector<ui::Color> selected = column();
    // Drops the selection without changing the text, so the two columns compare the same glyphs
    // with and without the highlight.
    h.win().Key("End");
    h.Frame(view);
    EXPECT_NE(column(), selected);
    EXPECT_EQ(value, "482 913");
  }
}

}  // namespace
}  // namespace kivo::desktopkit
