/*
 * Compares the ranges found by SearchPreview with expected ones and checks the JSON form of a
 * preview without matches. Ranges are half-open and counted in code points.
 */
#include "engine/search/preview.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::engine::search {
namespace {

using R = HistorySearchRange;

TEST(SearchPreview, Highlights) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
    std::vector<R> want;
  };
  // In the second case "lo" gives 3-5 and the "o" at 4 falls inside it, so only the "o" at 7 adds
  // a range.
  const std::vector<Case> cases = {
      {"Hello World", {"o w"}, {{4, 7}}},
      {"Hello World", {"lo", "o"}, {{3, 5}, {7, 8}}},
      {"Hello World", {}, {}},
      {"Hello World", {"xyz"}, {}},
      // Overlapping and touching matches merge.
      {"aaaa", {"aa"}, {{0, 4}}},
      {"abcd", {"ab", "cd"}, {{0, 4}}},
      // Positions count code points, and the excerpt is compared folded.
      {"Größe ÄPFEL", {"äpfel"}, {{6, 11}}},
      {"中文中文", {"文"}, {{1, 2}, {3, 4}}},
  };
  for (const auto& c : cases) {
    auto p = SearchPreview(c.text, c.terms);
    EXPECT_EQ(p.Text, c.text);
    EXPECT_EQ(p.Highlights, c.want) << c.text;
    EXPECT_TRUE(p.MatchKind.empty());
  }
}

TEST(SearchPreview, JsonAlwaysHasHighlights) {
  // With no terms the highlights are still written, as an empty array, while the empty match kind
  // is left out.
  EXPECT_EQ(PreviewToJson(SearchPreview("x", {})).dump(), R"({"text":"x","highlights":[]})");
}

}  // namespace
}  // namespace kivo::engine::search
