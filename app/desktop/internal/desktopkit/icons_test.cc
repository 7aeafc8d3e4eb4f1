/*
 * Checks the icon tables as data and then the drawing built on them. The tables are compared as
 * sets, the glyph texts are checked for their fixed form and parsed, and icons are drawn in a
 * harness frame and read back as elements and pixels. Lookups that must stop the program run as
 * death tests, in a child process, so the test itself goes on.
 */
#include "app/desktop/internal/desktopkit/icons.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/glyphs_data.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

TEST(Icons, FiftySixNamesOntoSixtyGlyphsWithFourUnreferenced) {
  std::set<std::string_view> glyphs, icons, referenced;
  for (const auto& [name, svg] : GlyphTexts()) glyphs.insert(name);
  EXPECT_EQ(GlyphTexts().size(), 60u);
  EXPECT_EQ(glyphs.size(), 60u);
  for (const auto& [icon, glyph] : IconGlyphs()) {
    icons.insert(icon);
    referenced.insert(glyph);
    EXPECT_TRUE(glyphs.count(glyph)) << icon << " -> " << glyph;
  }
  EXPECT_EQ(IconGlyphs().size(), 56u);
  EXPECT_EQ(icons.size(), 56u);
  std::set<std::string_view> unreferenced;
  for (auto g : glyphs) {
    if (!referenced.count(g)) unreferenced.insert(g);
  }
  // Of 60 glyphs four are unused, so the 56 icons reach 56 different glyphs: no two icons share
  // one.
  EXPECT_EQ(unreferenced, (std::set<std::string_view>{"checkCircle", "chevronUp", "spinner", "xCircle"}));
}

TEST(Icons, MappingsOfTheTableIncludingTheCrossingPair) {
  // The last pair has a glyph name where an icon name belongs, so "trash" gives the empty view.
  const std::pair<const char*, const char*> cases[] = {
      {"gear", "cog"},         {"settings", "gear"}, {"delete", "trash"},    {"plugins", "puzzle"},
      {"quickPanel", "flash"}, {"dismiss", "close"}, {"unlock", "lockOpen"}, {"update", "arrowUpCircle"},
      {"send", "arrowRight"},  {"package", "box"},   {"text", "textLines"},  {"trash", ""},
  };
  for (auto [icon, glyph] : cases) EXPECT_EQ(GlyphOf(icon), glyph) << icon;
  // This compares pointers: the two glyphs of the crossing pair must be separate parsed objects.
  EXPECT_NE(Kit::glyphSVG("cog"), Kit::glyphSVG("gear"));
}

// Every glyph text has the one form the painter tints: a 24 x 24 svg in
// currentColor holding exactly one path.
TEST(Icons, EveryGlyphIsOneFilledPathInATwentyFourSquareThatParses) {
  constexpr std::string_view kHead =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24" fill="currentColor" class="remixicon ">)";
  for (const auto& [name, svg] : GlyphTexts()) {
    SCOPED_TRACE(std::string(name));
    std::string s(svg);
    EXPECT_TRUE(s.starts_with(kHead));
    size_t paths = 0;
    // The search resumes one character past the last hit; from the hit itself it would find the
    // same path for ever.
    for (size_t at = s.find("<path"); at != std::string::npos; at = s.find("<path", at + 1)) ++paths;
    EXPECT_EQ(paths, 1u);
    EXPECT_EQ(s.find("<circle"), std::string::npos);
    EXPECT_EQ(s.find("stroke"), std::string::npos);
    auto icon = Kit::glyphSVG(name);
    // ASSERT leaves the test on a null icon, which the next lines would otherwise dereference.
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->width(), 24);
    EXPECT_EQ(icon->height(), 24);
  }
  // Parsed once: the same object each time.
  EXPECT_EQ(Kit::glyphSVG("plus"), Kit::glyphSVG("plus"));
}

TEST(Icons, IconTakesItsTintAndSizeAndAnEmptyNameIsABlankSquare) {
  Harness h;
  h.Frame([](const Kit& kit, ui::Ui& ui) {
    ui.Key("red");
    kit.Icon(ui, "add", 24, ui::Color::Rgba(255, 0, 0));
    ui.Key("plain");
    kit.Icon(ui, "search", 16);
    ui.Key("blank");
    kit.Icon(ui, "", 20);
    ui.Key("glyph");
    kit.glyph(ui, "close", 10);
  });
  const ui::Element& red = h.Get("red");
  EXPECT_EQ(red.kind, ui::Kind::Icon);
  EXPECT_EQ(red.rect.w, 24);
  EXPECT_EQ(red.rect.h, 24);
  EXPECT_EQ(red.icon, Kit::glyphSVG("plus"));
  EXPECT_EQ(red.role, "presentation");
  // The plus is drawn red through its centre.
  ui::Color c = h.win().Pixel(red.rect.x + 12, red.rect.y + 12);
  EXPECT_GT(c.r, 200);
  EXPECT_LT(c.g, 60);
  EXPECT_LT(c.b, 60);
  EXPECT_EQ(h.Get("plain").icon_color, h.kit().Color("text-primary"));
  EXPECT_EQ(h.Get("plain").rect.w, 16);
  const ui::Element& blank = h.Get("blank");
  // The empty name gives a box and not an icon, yet it still takes up its 20 pixels.
  EXPECT_EQ(blank.kind, ui::Kind::Box);
  EXPECT_EQ(blank.rect.w, 20);
  EXPECT_EQ(blank.rect.h, 20);
  EXPECT_EQ(blank.role, "presentation");
  EXPECT_TRUE(blank.children.empty());
  EXPECT_EQ(h.Get("glyph").icon, Kit::glyphSVG("close"));
  EXPECT_EQ(h.Get("glyph").rect.w, 10);
}

TEST(Icons, UnknownNamesStopWithTheirMessages) {
  Harness h;
  // Both names here are valid for the other lookup, "trash" as a glyph and "settings" as an icon,
  // so the two kinds of name are shown not to be interchangeable.
  EXPECT_DEATH(h.Frame([](const Kit& kit, ui::Ui& ui) { kit.Icon(ui, "trash", 16); }),
               "desktopkit: unknown icon trash");
  EXPECT_DEATH(h.Frame([](const Kit& kit, ui::Ui& ui) { kit.glyph(ui, "settings", 16); }),
               "desktopkit: unknown glyph settings");
  EXPECT_DEATH(Kit::glyphSVG("nope"), "desktopkit: unknown glyph nope");
}

TEST(Icons, AGlyphTheParserRejectsStopsWithItsNameAndTheParsersWords) {
  std::string why;
  // The program's own glyph texts have to parse, so the failure is tested in two halves: here the
  // parser returns null and fills `why` for a text cut off inside a tag, and below RejectGlyph
  // puts a given name and reason into its message.
  EXPECT_EQ(ui::Icon::Parse("<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M0 0\"", &why), nullptr);
  EXPECT_FALSE(why.empty());
  EXPECT_DEATH(RejectGlyph("plus", "unexpected end of document"),
               "desktopkit: invalid generated Remix glyph plus: unexpected end of document");
}

}  // namespace
}  // namespace kivo::desktopkit
