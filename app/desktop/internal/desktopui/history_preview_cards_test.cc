/*
 * Draws the colour, verification code and QR cards in a headless window and checks the resulting
 * elements, along with the choice the detail pane makes between a card and the plain preview. Each
 * case builds its own window, draws one frame through `Draw`, then looks elements up by key and
 * reads their text. Expected labels go through the view's `tr`, so the checks do not depend on the
 * language.
 */
#include "app/desktop/internal/desktopui/history_preview_cards.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/history_detail.h"
#include "app/desktop/internal/desktopui/live_testutil_test.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

// Searches depth first below `from`, which is itself not compared, and returns the first match. It
// is for keys that may occur under several parents. A null `from` gives null, so a parent that was
// not found can be passed straight in.
const ui::Element* findUnder(const ui::Ui& ui, const ui::Element* from, std::string_view key) {
  if (!from) return nullptr;
  for (int c : from->children) {
    const ui::Element& e = ui.elements()[static_cast<size_t>(c)];
    if (e.key == key) return &e;
    if (const ui::Element* deeper = findUnder(ui, &e, key)) return deeper;
  }
  return nullptr;
}

std::string textOf(const ui::Ui& ui, const ui::Element* e) {
  if (!e) return "<none>";
  if (e->kind == ui::Kind::Text) return e->text;
  for (int c : e->children) {
    std::string t = textOf(ui, &ui.elements()[static_cast<size_t>(c)]);
    if (t != "<none>") return t;
  }
  return "<none>";
}

struct Cards : testing::Window {
  Cards() : testing::Window(false) {}
  void Draw(const std::function<void(ui::Ui&, const desktopkit::Kit&)>& f) {
    win.Frame([&](ui::Ui& ui) {
      const desktopkit::Kit kit{false, nullptr};
      kit.ScaledUiRoot(ui, [&] { f(ui, kit); }, 1);
    });
  }
  const ui::Element* Find(std::string_view key) { return win.ui().Find(key); }
  std::string Text(std::string_view parent, std::string_view key) {
    return textOf(win.ui(), findUnder(win.ui(), Find(parent), key));
  }
  previewPalette Palette(bool interactive = true) {
    return detailPreviewPalette(desktopkit::Kit{false, nullptr}, false, interactive);
  }
  // Takes `clock` from the base class, which is constructed before this member.
  ui::HeadlessWindow win{clock, 600, 700};
};

TEST(HistoryPreviewCards, ColourToneAndFormats) {
  // Pins the border between dark and light to two neighbouring greys: by the usual sRGB luminance
  // 173 gives about 0.418 and 174 about 0.423. The first two rows below, 0xad = 173 and 0xae =
  // 174, check that the tone label changes at the same point.
  EXPECT_LT(colorLuminance(173, 173, 173), 0.42);
  EXPECT_GT(colorLuminance(174, 174, 174), 0.42);
  EXPECT_NEAR(colorLuminance(255, 255, 255), 1.0, 1e-9);
  // 128 / 255 is 50.2%, which has to be rounded to 50%. The flag decides only whether the hue
  // carries a degree sign.
  EXPECT_EQ(colorHSLText({128, 128, 128}, true), "hsl(0°, 0%, 50%)");
  EXPECT_EQ(colorHSLText({128, 128, 128}, false), "hsl(0, 0%, 50%)");
  EXPECT_EQ(colorHSLText({255, 0, 0}, false), "hsl(0, 100%, 50%)");
  EXPECT_EQ(colorHSLText({0, 0, 255}, false), "hsl(240, 100%, 50%)");

  // A six-digit hex text gets the general badge, while other spellings are shown as written.
  // "#abc" keeps its short form in the badge although its colour is the expanded aa, bb, cc.
  struct row {
    std::string text;
    builtinpreview::RGBColor c;
    std::string badge, tone;
  } rows[] = {
      {"#adadad", {173, 173, 173}, "颜色", "深色"},
      {"#aeaeae", {174, 174, 174}, "颜色", "浅色"},
      {"rgb(10, 20, 30)", {10, 20, 30}, "rgb(10, 20, 30)", "深色"},
      {"#abc", {0xaa, 0xbb, 0xcc}, "#abc", "浅色"},
  };
  for (const row& r : rows) {
    Cards w;
    entry e;
    e.id = "c";
    e.text = r.text;
    w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) { renderColorPreview(ui, kit, w.view, e, r.c, w.Palette()); });
    EXPECT_EQ(w.Text("swatch", "badge-text"), w.view.tr(r.badge)) << r.text;
    EXPECT_EQ(w.Text("swatch", "tone"), w.view.tr(r.tone)) << r.text;
    EXPECT_EQ(w.Text("HSL", "val"), colorHSLText(r.c, true));
    const ui::Element* sw = w.Find("swatch");
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->label, builtinpreview::Hex(r.c));
    // The swatch is painted in the colour itself (a point clear of its texts).
    EXPECT_EQ(w.win.Pixel(sw->rect.x + sw->rect.w - 6, sw->rect.y + sw->rect.h / 2).Hex(),
              ui::Color::Rgba(r.c[0], r.c[1], r.c[2]).Hex())
        << r.text;
  }
}

TEST(HistoryPreviewCards, TheCodeCardShowsTheTextOnlyWhenItHoldsMore) {
  // The first text is the code plus white space, so repeating it would add nothing; the second has
  // words around the code and must be shown.
  for (const auto& [text, original] : {std::pair{"  483920 \n", false}, std::pair{"Your code is 483920.", true}}) {
    Cards w;
    entry e;
    e.id = "v";
    e.text = text;
    e.verificationCode = "483920";
    w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) { renderVerificationCode(ui, kit, w.view, {}, e, w.Palette()); });
    EXPECT_EQ(w.Find("original") != nullptr, original) << text;
    // 483920 contains no 6, so a 6 in this label can only come from the number of digits.
    EXPECT_EQ(w.Text("verification-code", "digits").find("6") != std::string::npos, true);
    EXPECT_FALSE(w.Find("copy-code")->disabled);
  }
  Cards w;
  entry e;
  e.verificationCode = "1234";
  w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) {
    renderVerificationCode(ui, kit, w.view, {}, e, w.Palette(false));
  });
  EXPECT_TRUE(w.Find("copy-code")->disabled) << "a card that is not interactive takes no input";
}

TEST(HistoryPreviewCards, AQRLinkOpensAndPlainQRTextDoesNot) {
  // Only the first payload counts as a link, and its host is shown without the port. User
  // information before the host, a scheme such as ftp and a space in the host each turn the
  // payload into plain text, which is still shown in full and can be copied.
  struct row {
    std::string qr;
    bool link;
    std::string host;
  } rows[] = {
      {"https://example.com:8443/pay?x=1", true, "· example.com"},
      {"http://user@example.com/", false, ""},
      {"ftp://example.com/file", false, ""},
      {"https://exa mple.com/", false, ""},
      {"WIFI:S:home;T:WPA;P:secret;;", false, ""},
  };
  for (const row& r : rows) {
    Cards w;
    w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) { renderQRPreview(ui, kit, w.view, r.qr, w.Palette()); });
    EXPECT_EQ(w.Find("open") != nullptr, r.link) << r.qr;
    EXPECT_NE(w.Find("copy-qr"), nullptr);
    EXPECT_EQ(w.Text("header", "title"), w.view.tr(r.link ? "二维码链接" : "二维码文本")) << r.qr;
    if (r.link) {
      EXPECT_EQ(w.Text("header", "host"), r.host);
    }
    EXPECT_EQ(w.Text("payload-box", "text"), r.qr);
  }
}

TEST(HistoryPreviewCards, TheDetailShowsOnlyACardThatAgreesWithTheText) {
  struct row {
    std::string text;
    std::optional<builtinpreview::RGBColor> colour;
    std::string code;
    std::string want;  // the element shown in the content's place
  } rows[] = {
      {"#ff0000", builtinpreview::RGBColor{255, 0, 0}, "", "color-preview"},
      {"hello", builtinpreview::RGBColor{255, 0, 0}, "", "preview"},     // an annotation the text does not spell
      {"#00ff00", builtinpreview::RGBColor{255, 0, 0}, "", "preview"},   // another colour
      {"code 1234 here", std::nullopt, "1234", "verification-code"},
      {"plain", std::nullopt, "", "preview"},
  };
  for (const row& r : rows) {
    Cards w;
    entry e;
    e.id = "d";
    e.kind = "text";
    e.text = r.text;
    e.colorPreview = r.colour;
    e.verificationCode = r.code;
    w.Draw([&](ui::Ui& ui, const desktopkit::Kit& kit) {
      renderDetailContent(ui, kit, w.view, e, {}, "This device", detailBodyVariant{});
    });
    // Checks all three keys for each row, so a card drawn in addition to the wanted element fails
    // as well.
    for (std::string_view k : {"color-preview", "verification-code", "preview"})
      EXPECT_EQ(w.Find(k) != nullptr, k == r.want) << r.text << " " << k;
  }
}

}  // namespace
}  // namespace kivo::desktopui
