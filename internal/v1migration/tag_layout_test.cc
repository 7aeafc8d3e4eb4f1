/*
 * Checks how the earlier version's layout file becomes a TagLayout, mostly through Parse, which
 * runs ParseTagLayout over literal JSON with one shared tag map. The first test goes through
 * ReadTagLayout on a real directory, because only that path can tell a missing file from a damaged
 * one. The rest cover translation, refusal and the preference key.
 */
#include "internal/v1migration/tag_layout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/test_dir.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/primitives.h"

namespace kivo::v1migration {
namespace {

// Two old ids share the name "work", so their colours and pins must merge into one new tag; the
// tests below depend on that.
const std::map<std::string, std::string> kTags = {{"t1", "work"}, {"t2", "home"}, {"t3", "work"}};

Result<TagLayout> Parse(std::string_view text) { return ParseTagLayout(Bytes(text), kTags); }

TEST(TagLayout, NoFileGivesTheDefaultColoursAndNoPins) {
  fsutil::testing::TestDir dir;
  auto l = ReadTagLayout(dir.path(), kTags);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->colors, (std::map<std::string, std::string>{{"builtin:code", "purple"}, {"builtin:folder", "gray"},
                                                            {"builtin:image", "green"}, {"builtin:link", "blue"}}));
  // An empty optional means there was no file; a file with an empty sidebar list would still give
  // a map.
  EXPECT_FALSE(l->sidebar.has_value());
  std::filesystem::create_directories(dir / "history-tags");
  fsutil::testing::WriteFile(dir / "history-tags/layout.v1.json", std::string(kMaxTagLayoutBytes + 1, ' '));
  EXPECT_TRUE(ReadTagLayout(dir.path(), kTags).error().Is(kErrDamagedTags));
}

TEST(TagLayout, TranslatesColoursAndPinsToNewTagNames) {
  auto l = Parse(R"({"version":1,"sidebar":["t3","code","nobody"],
                     "colors":{"directory":"orange","t1":"#A1B2C3","t3":"#a1b2c3","t2":"green","zz":"blue"}})");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ(l->colors.at("builtin:folder"), "orange");
  // t1 and t3 both colour "work"; they agree once the hex digits are lower-cased, so this is no
  // conflict.
  EXPECT_EQ(l->colors.at("work"), "#a1b2c3");
  EXPECT_EQ(l->colors.at("home"), "green");
  // Four built-in tags plus "work" and "home" make six.
  EXPECT_EQ(l->colors.size(), 6u) << "an unknown key is ignored";
  ASSERT_TRUE(l->sidebar.has_value());
  EXPECT_TRUE(l->sidebar->at("work")) << "pinned through either of its ids";
  EXPECT_FALSE(l->sidebar->at("home"));
  EXPECT_TRUE(l->sidebar->at("builtin:code"));
  EXPECT_FALSE(l->sidebar->at("builtin:link"));
  // Empty lists are valid, which makes this text the sound base that most refused cases below
  // alter in one place.
  EXPECT_TRUE(Parse(R"({"version":1,"sidebar":[],"colors":{}})").has_value());
}

// Colour names are case-sensitive, a hex colour needs exactly six digits, and t1 and t3 may not
// give "work" two different colours.
TEST(TagLayout, RefusesTheWholeLayoutOnAnyFault) {
  for (const char* text : {
           R"({"version":1,"sidebar":[],"colors":{"t2":"Blue"}})",
           R"({"version":1,"sidebar":[],"colors":{"t2":"red"}})",
           R"({"version":1,"sidebar":[],"colors":{"t2":"#abcde"}})",
           R"({"version":1,"sidebar":[],"colors":{"t2":"#abcdef0"}})",
           R"({"version":1,"sidebar":[],"colors":{"t1":"blue","t3":"green"}})",
           R"({"version":1,"sidebar":[],"colors":{},"extra":1})",
           R"({"version":2,"sidebar":[],"colors":{}})",
           R"({"version":1,"colors":{}})",
           R"({"version":1,"sidebar":[],"colors":null})",
           R"({"version":1,"sidebar":[],"colors":{}} {})",
           R"([1])",
       }) {
    auto l = Parse(text);
    ASSERT_FALSE(l.has_value()) << text;
    EXPECT_TRUE(l.error().Is(kErrDamagedTags)) << text;
  }
}

TEST(TagLayout, ColourKeysAreTheNamesDigests) {
  EXPECT_EQ(MigrationColorKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The name is hashed without case folding, so names differing only in case keep separate
  // preferences.
  EXPECT_NE(MigrationColorKey("work"), MigrationColorKey("Work"));
}

}  // namespace
}  // namespace kivo::v1migration
