/*
 * Checks the token tables themselves and the lookups built on them. The first tests compare table
 * sizes, derived colours, the alpha rule and sample entries with known values; the later ones
 * cover name prefixes, theme overrides, copies, icons, fonts and the toolkit theme. The real
 * tables, built once per process, are used throughout, so a test must not depend on changing them.
 * Names that do not exist are expected to end the process with an exact message, which is checked
 * in death tests.
 */
#include "app/desktop/revorir/tokens.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <set>

#include "app/desktop/revorir/kit.h"

namespace kivo::revorir {
namespace {

// Looks a colour up without a theme override and gives its text form: six digits when opaque,
// eight when the alpha is below 255.
std::string Hex(bool dark, std::string_view name) { return ColorTheme::Color(nullptr, dark, name).Hex(); }

TEST(Tokens, FullTablesHoldTheBaseTokensAndFortyNineDerived) {
  const TokenTables& t = Tables();
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(t.base[s].size(), 111u);
    EXPECT_EQ(t.full[s].size(), 160u) << s;
    // With equal sizes on both sides, finding each name in the other scheme proves that light and
    // dark hold the same set of names. A token added to one scheme alone would make lookups fail
    // only after a switch.
    for (const auto& [name, c] : t.base[s]) EXPECT_TRUE(t.base[1 - s].contains(name)) << name;
  }
  // Four weights for each of 13 families make 52, so a new family raises this by four.
  EXPECT_EQ(t.type_styles.size(), 52u);
  EXPECT_EQ(t.numbers.size(), 36u);
  EXPECT_EQ(t.geometries.size(), 7u);
  EXPECT_EQ(t.close_metrics.size(), 4u);
  EXPECT_EQ(t.fixed.size(), 11u);
  EXPECT_EQ(t.kit_icons.size(), 6u);
  EXPECT_EQ(t.notification_icons.size(), 5u);
}

// Takes samples from the building steps, including names where the two schemes end differently:
// the light dock background is white scaled by 0.95, giving F2, while the dark one is a fixed
// colour that replaces the scaled value.
TEST(Tokens, DerivedColoursFollowTheBuildingSteps) {
  struct Case {
    const char* name;
    const char* light;
    const char* dark;
  };
  const Case cases[] = {
      {"dialog-backdrop", "#000000B3", "#000000B3"},
      {"dock-background", "#FFFFFFF2", "#222222F0"},
      {"dock-border", "#0A0A0A17", "#FFFFFF1A"},
      {"drawer-shadow-edge", "#0000001F", "#00000073"},
      {"native-inverse", "#00000000", "#00000000"},
      {"native-inverse-text", "#00000000", "#00000000"},
      {"native-inactive-accent", "#2B7FFF", "#2B7FFF"},
      {"native-selection", "#2B7FFF40", "#2B7FFF40"},
      {"native-scrollbar", "#73737359", "#73737359"},
      {"background-dialog", "#FFFFFF", "#121212"},
      {"background-popover", "#FFFFFF", "#262626"},
      {"text-on-accent", "#FFFFFF", "#FFFFFF"},
      {"checkbox-check", "#FFFFFF", "#FFFFFF"},
      {"gradient-button-primary-hover-from", "#3392FF", "#3392FF"},
      {"gradient-button-danger-disabled-to", "#FFC9C9", "#460809"},
      {"shadow-2xs-0", "#0000000D", "#00000029"},
      {"shadow-dropdown-1", "#00000005", "#0000001A"},
      {"shadow-checkbox-selected-1", "#2B7FFF", "#2B7FFF"},
      {"background-inner-default", "#FFFFFF", "#26262699"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(false, c.name), c.light) << c.name;
    EXPECT_EQ(Hex(true, c.name), c.dark) << c.name;
  }
  // "xs" has a single layer, so numbering stops at shadow-xs-0.
  EXPECT_FALSE(Tables().full[0].contains("shadow-xs-1"));
}

TEST(Tokens, AlphaRule) {
  // 255 x 0.7 + 0.5 is 179, and for 0.95 it is 242.75, which is cut to 242. The values outside 0
  // to 1 must clamp and not wrap around.
  EXPECT_EQ(AlphaOf(0.7f), 179);
  EXPECT_EQ(AlphaOf(0.95f), 242);
  EXPECT_EQ(AlphaOf(-1), 0);
  EXPECT_EQ(AlphaOf(0), 0);
  EXPECT_EQ(AlphaOf(1), 255);
  EXPECT_EQ(AlphaOf(7), 255);
  EXPECT_EQ(AlphaOf(0.25f), 64);
}

TEST(Tokens, TypeStylesNumbersAndGeometries) {
  // The regular weight is the exception set while the tables are built; the loop makes sure it did
  // not spread to the other weights.
  EXPECT_EQ(Typography("title-3-regular").LineHeight, 24);
  for (const char* s : {"title-3-medium", "title-3-semibold", "title-3-bold"}) {
    EXPECT_EQ(Typography(s).LineHeight, 26) << s;
  }
  const TypeStyle& cap = Typography("caption-1-semibold");
  EXPECT_EQ(cap.Size, 12);
  EXPECT_EQ(cap.Weight, 600);
  EXPECT_FLOAT_EQ(cap.LetterSpacing, 0.15f);
  EXPECT_EQ(cap.Name, "caption-1-semibold");
  EXPECT_EQ(Typography("large-title-bold").Weight, 700);
  EXPECT_FLOAT_EQ(Number("press-scale"), 0.98f);
  EXPECT_EQ(Number("select-popup-width"), 266);
  // Component and size are joined into one key, here "input/small".
  const Metrics& small = Geometry("input", "small");
  EXPECT_EQ(small.PaddingX, 6);
  EXPECT_EQ(small.PaddingY, 8);
  const Metrics& sel = Geometry("select", "md");
  EXPECT_EQ(sel.Height, 38);
  EXPECT_EQ(sel.BorderWidth, 1);
  EXPECT_FLOAT_EQ(CloseMetrics("2xs").inset, 0.57f);
  ui::CubicBezier pop = Easing("popover");
  // Compares the curves at their midpoint, with a tolerance because the value is computed in
  // floating point.
  EXPECT_NEAR(pop.At(0.5), ui::CubicBezier(0, 0, 0.2, 1).At(0.5), 1e-9);
}

// Colour names may carry "--color-" and type names "text-". The "text-" in the colour name
// text-primary is part of the name and has to stay.
TEST(Lookups, PrefixesAreDroppedOnlyWhenWhole) {
  EXPECT_EQ(Hex(false, "--color-text-primary"), Hex(false, "text-primary"));
  ui::TextStyle a, b;
  dressType(a, "text-body-medium");
  dressType(b, "body-medium");
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.weight, 500);
  EXPECT_EQ(a.family, "RevorIR Inter");
  EXPECT_EQ(a.line_height, 20);
}

TEST(Lookups, ThemeOverrideReplacesAWholeScheme) {
  // Holds one token only, to show that an override map is not topped up from the built-in colours.
  auto dark = std::make_shared<NameMap<ui::Color>>();
  (*dark)["accent-500"] = ui::Color::Rgba(1, 2, 3);
  ColorTheme theme;
  theme.schemes[1] = dark;
  EXPECT_EQ(ColorTheme::Color(&theme, true, "accent-500"), ui::Color::Rgba(1, 2, 3));
  EXPECT_EQ(ColorTheme::Color(&theme, false, "accent-500").Hex(), "#2B7FFF");  // light map absent
  // The built-in dark table has this token, but the override stands in for the entire scheme, so
  // the lookup fails. An override therefore has to supply each token that will be asked for.
  EXPECT_DEATH(ColorTheme::Color(&theme, true, "text-primary"), "revorir: unknown color token text-primary");
}

TEST(Lookups, ShadowsAreCopies) {
  Kit kit{false, nullptr};
  auto s = kit.Shadows("checkbox-selected");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(s[0].Inset && s[1].Inset);
  EXPECT_EQ(s[1].Spread, 1);
  // Changes and empties the returned list, then asks again: the shared tables must not have been
  // touched, or one control could alter the shadows of the others.
  s[0].Blur = 99;
  s.clear();
  auto again = kit.Shadows("checkbox-selected");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].Blur, 0);
  EXPECT_EQ(again[0].Color.Hex(), "#FFFFFF40");
  auto g = kit.Gradient("button-primary-default");
  EXPECT_EQ(g.first.Hex(), "#2B7FFF");
  EXPECT_EQ(g.second.Hex(), "#155DFC");
}

TEST(Lookups, IconsParseOnceAndFontsRegisterOnce) {
  auto a = IconSVG("chevron-down");
  // The same pointer twice shows that the parsed icon is kept and shared.
  EXPECT_EQ(a.get(), IconSVG("chevron-down").get());
  EXPECT_EQ(a->width(), 16);
  for (const char* n : {"check", "close", "eye", "settings", "user"}) EXPECT_EQ(IconSVG(n)->width(), 24) << n;
  Status first = LoadFonts();
  // A second call must be harmless and report the same outcome as the first.
  Status second = LoadFonts();
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(first.has_value(), second.has_value());
  // The registered family shapes Latin with Inter, not a fallback face.
  ui::TextEngine text;
  ui::TextStyle ts;
  ts.family = "RevorIR Inter";
  auto block = text.Layout("Kivo", {}, ts, ui::kNone);
  EXPECT_EQ(block->unknown_glyphs(), 0);
}

// What Pango asks fontconfig when it measures an Inter font's metrics
// for a language: the bare family with that language. The first face that
// has a kana must be the SC face every text draws CJK with, so measuring
// for Japanese (or Korean, or traditional Chinese) opens no second face.
TEST(Lookups, InterFallsBackToTheCjkFaceTheTextsUse) {
  // The fonts have to be registered before the current configuration is queried, or the result
  // would describe the system's fonts alone.
  ASSERT_TRUE(LoadFonts().has_value());
  FcConfig* config = FcConfigGetCurrent();
  FcPattern* noto = FcNameParse(reinterpret_cast<const FcChar8*>("Noto Sans CJK SC"));
  // Both substitutions have to run before matching; they apply the configured rules and fill in
  // the properties the pattern leaves open.
  FcConfigSubstitute(config, noto, FcMatchPattern);
  FcDefaultSubstitute(noto);
  FcResult res;
  FcPattern* found = FcFontMatch(config, noto, &res);
  FcChar8* family = nullptr;
  // FcFontMatch returns the closest font even when the requested one is absent, so a result proves
  // nothing until its family name is compared. The name points into the found pattern and is read
  // before that is destroyed.
  bool installed = found && FcPatternGetString(found, FC_FAMILY, 0, &family) == FcResultMatch &&
                   std::string(reinterpret_cast<char*>(family)) == "Noto Sans CJK SC";
  if (found) FcPatternDestroy(found);
  FcPatternDestroy(noto);
  // The skip leaves the test at once, which is why both patterns are released before it.
  if (!installed) GTEST_SKIP() << "Noto Sans CJK is not installed";
  for (const char* lang : {"ja", "ko", "zh-tw", "zh-cn", "en"}) {
    SCOPED_TRACE(lang);
    // A new pattern for each language, since substitution modifies the one it is given.
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>("Inter"));
    FcPatternAddString(p, FC_LANG, reinterpret_cast<const FcChar8*>(lang));
    FcConfigSubstitute(config, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    // FcFalse turns trimming off, so the list keeps faces that add no new characters, and the
    // order of all candidates can be examined.
    FcFontSet* set = FcFontSort(config, p, FcFalse, nullptr, &res);
    ASSERT_NE(set, nullptr);
    std::string first;
    // Stops at the first face that covers U+3042, a hiragana letter. If none does, the name stays
    // empty and the comparison below fails.
    for (int i = 0; i < set->nfont && first.empty(); ++i) {
      FcCharSet* cs = nullptr;
      FcChar8* name = nullptr;
      if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &cs) == FcResultMatch && FcCharSetHasChar(cs, 0x3042) &&
          FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &name) == FcResultMatch) {
        // Copied into a string because the name belongs to the font set, which is destroyed before
        // the comparison.
        first = reinterpret_cast<char*>(name);
      }
    }
    FcFontSetDestroy(set);
    FcPatternDestroy(p);
    EXPECT_EQ(first, "Noto Sans CJK SC");
  }
}

// Checks that token colours reach the toolkit's theme fields in both schemes; the selection, for
// example, has the 40 alpha that comes from scaling the accent by 0.25.
TEST(Lookups, ThemeMapsTokensOntoTheToolkitRoles) {
  ui::Theme light = Kit{false, nullptr}.Theme();
  ui::Theme dark = Kit{true, nullptr}.Theme();
  EXPECT_EQ(light.window_background.Hex(), "#FFFFFF");
  EXPECT_EQ(dark.window_background.Hex(), "#121212");
  EXPECT_EQ(dark.text.Hex(), "#FAFAFA");
  EXPECT_EQ(light.selection.Hex(), "#2B7FFF40");
  EXPECT_EQ(light.accent_pressed.Hex(), "#193CB8");
  EXPECT_EQ(light.font_family, "RevorIR Inter");
  EXPECT_EQ(light.font_size, 14);
  EXPECT_EQ(light.radius, 10);
  EXPECT_EQ(light.focus_ring_offset, 2);
  EXPECT_EQ(light.scrollbar_width, 4);
  EXPECT_TRUE(dark.dark);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so that the child
// processes start from a process that has done little yet.
TEST(LookupsDeathTest, UnknownNamesStopWithTheirMessage) {
  EXPECT_DEATH(ColorTheme::Color(nullptr, false, "text-primry"), "revorir: unknown color token text-primry");
  // The prefix alone leaves the empty name.
  EXPECT_DEATH(ColorTheme::Color(nullptr, false, "--color-"), "revorir: unknown color token \n");
  // Seven bytes or fewer are looked up unchanged.
  EXPECT_DEATH(ColorTheme::Color(nullptr, false, "--color"), "revorir: unknown color token --color\n");
  // A default-made Kit is enough here, as the name is unknown whatever the scheme.
  EXPECT_DEATH(Kit{}.Shadows("huge"), "revorir: unknown shadow huge");
  ui::TextStyle ts;
  EXPECT_DEATH(dressType(ts, "text-nope"), "revorir: unknown typography nope");
  // Without the hyphen the prefix is not complete, so the name is looked up as it is. The newline
  // in the pattern pins the end of the message, so extra text after the name would fail.
  EXPECT_DEATH(dressType(ts, "text"), "revorir: unknown typography text\n");
  // A family name alone is not a style; the weight suffix is needed, as in body-medium.
  EXPECT_DEATH(Typography("body"), "revorir: unknown typography body");
  EXPECT_DEATH(Number("nope-ms"), "revorir: unknown number nope-ms");
  EXPECT_DEATH(Geometry("button", "large"), "revorir: unknown geometry button/large");
  EXPECT_DEATH(IconSVG("star"), "revorir: unknown icon star");
}

}  // namespace
}  // namespace kivo::revorir
