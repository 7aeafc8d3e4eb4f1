#include "app/desktop/internal/desktopui/plugins/plugin_images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::desktopui {
namespace {

using strings = std::vector<std::string>;

TEST(PluginIcons, OnlyTheSixteenNamesPassCaseSensitively) {
  for (const char* name : {"tag", "chat", "code", "edit", "file", "link", "lock", "send", "text", "globe", "image",
                           "filter", "folder", "shield", "devices", "package"}) {
    EXPECT_TRUE(isPluginGlyph(name)) << name;
  }
  // "download" and "retry" are icons the kit knows, but not a plug-in's to choose.
  for (const char* name : {"Tag", "TAG", "", "download", "retry", "tag ", "packages"}) {
    EXPECT_FALSE(isPluginGlyph(name)) << name;
  }
}

TEST(PluginIcons, CategoryAndCapabilitiesPickTheIcon) {
  struct Case {
    std::string category;
    strings capabilities;
    pluginIcon want;
  };
  const Case cases[] = {
      {"share", {"sync_backend"}, {"globe", "teal"}},  // a sync backend whatever its category
      {"sync", {}, {"globe", "teal"}},
      {"text", {"action"}, {"edit", "accent"}},  // the category wins over an action
      {"share", {}, {"send", "purple"}},
      {"organize", {}, {"tag", "accent"}},
      {"official", {"action"}, {"send", "purple"}},
      {"Sync", {}, {"package", "accent"}},  // categories match exactly
      {"", {"processor"}, {"package", "accent"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pluginIconForCategory(c.category, c.capabilities), c.want) << c.category;
  }
}

TEST(PluginIcons, PresentationTakesTheFirstAllowedCandidateWithTheCategoryTone) {
  struct Case {
    std::string category;
    strings candidates;
    pluginIcon want;
  };
  const Case cases[] = {
      {"share", {}, {"send", "purple"}},
      {"share", {"download", "link"}, {"link", "purple"}},
      {"sync", {"Tag", "", "folder", "chat"}, {"folder", "teal"}},
      {"text", {"download", "retry"}, {"edit", "accent"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pluginPresentationIcon(c.category, {}, c.candidates), c.want) << c.category;
  }
}

TEST(PluginIcons, ToneColoursFallBackToNeutral) {
  EXPECT_EQ(pluginToneColors("teal", false),
            (pluginToneTokens{"status-cyan-background", "status-cyan-background", "status-cyan-text"}));
  EXPECT_EQ(pluginToneColors("purple", true),
            (pluginToneTokens{"status-purple-background", "status-purple-background", "status-purple-text"}));
  EXPECT_EQ(pluginToneColors("accent", false).glyph, "accent-600");
  EXPECT_EQ(pluginToneColors("accent", true).glyph, "accent-400");
  EXPECT_TRUE(pluginToneColors("accent", true).accentSurface);
  for (const char* tone : {"green", "", "Teal"}) {
    pluginToneTokens t = pluginToneColors(tone, false);
    EXPECT_TRUE(t.neutralSurface) << tone;
    EXPECT_FALSE(t.accentSurface) << tone;
    EXPECT_EQ(t.glyph, "text-primary") << tone;
  }
}

TEST(PluginIcons, TileProportionsBySize) {
  struct Case {
    float size;
    pluginTileMetrics want;
  };
  const Case cases[] = {
      {30, {8, 15, 26}}, {32, {8, 15, 28}}, {33, {10, 18, 27}}, {40, {10, 18, 34}},
      {43, {10, 18, 37}}, {44, {12, 20, 38}}, {46, {12, 20, 40}},
  };
  for (const Case& c : cases) EXPECT_EQ(pluginTileMetricsFor(c.size), c.want) << c.size;
}

}  // namespace
}  // namespace kivo::desktopui
