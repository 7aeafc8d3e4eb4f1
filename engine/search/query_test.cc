#include "engine/search/query.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::engine::search {
namespace {

HistorySearchQuery Terms(std::vector<std::string> t) {
  HistorySearchQuery q;
  q.TextTerms = std::move(t);
  return q;
}

TEST(NormalizeSearch, FoldsSortsAndDropsRepeats) {
  HistorySearchQuery q;
  q.TextTerms = {"Foo", "", "foo", "ÄBC", "İx"};
  q.Types = {"text", "image", "text"};
  q.Tags = {"b", "a", "b"};
  q.Extensions = {".PNG", "png", "Jpg"};
  q.Sources = {{"device", "d2"}, {"local", ""}, {"device", "d1"}, {"local", ""}};
  auto n = NormalizeSearch(q);
  ASSERT_TRUE(n) << n.error().Text();
  // Simple case mapping: İ (U+0130) becomes one code point, i.
  EXPECT_EQ(n->TextTerms, (std::vector<std::string>{"foo", "ix", "äbc"}));
  EXPECT_EQ(n->Types, (std::vector<std::string>{"image", "text"}));
  EXPECT_EQ(n->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n->TagMatch, "all");
  EXPECT_EQ(n->Extensions, (std::vector<std::string>{"jpg", "png"}));
  ASSERT_EQ(n->Sources.size(), 3u);
  EXPECT_EQ(n->Sources[0], (HistorySearchSource{"device", "d1"}));
  EXPECT_EQ(n->Sources[2], (HistorySearchSource{"local", ""}));
}

TEST(NormalizeSearch, EqualQueriesShareAKey) {
  auto a = NormalizeSearch(Terms({"Foo"}));
  auto b = NormalizeSearch(Terms({"foo", "FOO"}));
  auto c = NormalizeSearch(Terms({"bar"}));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(QueryKey(*a), QueryKey(*b));
  EXPECT_NE(QueryKey(*a), QueryKey(*c));
  EXPECT_EQ(QueryKey(*a).rfind("search:", 0), 0u);
  EXPECT_EQ(QueryKey(*a).size(), 7u + 64u);
  // Only empty terms is no term at all.
  auto empty = NormalizeSearch(Terms({"", ""}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(QueryKey(*empty), QueryKey(*NormalizeSearch({})));
  EXPECT_NE(CatalogueKey("tag", "a"), CatalogueKey("source", "a"));
}

TEST(NormalizeSearch, TagMatch) {
  HistorySearchQuery q;
  q.TagMatch = "any";
  EXPECT_EQ(NormalizeSearch(q)->TagMatch, "all");  // no tags
  q.Tags = {"x"};
  EXPECT_EQ(NormalizeSearch(q)->TagMatch, "any");
  q.TagMatch = "some";
  EXPECT_FALSE(NormalizeSearch(q));
}

TEST(NormalizeSearch, RefusesBrokenRules) {
  struct Case {
    const char* name;
    HistorySearchQuery q;
  };
  auto with = [](auto f) {
    HistorySearchQuery q;
    f(q);
    return q;
  };
  const std::vector<Case> cases = {
      {"17 terms", with([](auto& q) { q.TextTerms.assign(17, "a"); })},
      {"65 types", with([](auto& q) { q.Types.assign(65, "text"); })},
      {"65 extensions", with([](auto& q) { q.Extensions.assign(65, "png"); })},
      {"term of 4097 bytes", with([](auto& q) { q.TextTerms = {std::string(4097, 'a')}; })},
      {"terms of 8193 bytes", with([](auto& q) { q.TextTerms = {std::string(4096, 'a'), std::string(4096, 'b'), "c"}; })},
      {"term with NUL", with([](auto& q) { q.TextTerms = {std::string("a\0b", 3)}; })},
      {"term not UTF-8", with([](auto& q) { q.TextTerms = {"\xff"}; })},
      {"unknown type", with([](auto& q) { q.Types = {"video"}; })},
      {"empty tag", with([](auto& q) { q.Tags = {""}; })},
      {"tag of 65 code points", with([](auto& q) { q.Tags = {std::string(65, 't')}; })},
      {"lone dot extension", with([](auto& q) { q.Extensions = {"."}; })},
      {"extension with slash", with([](auto& q) { q.Extensions = {"a/b"}; })},
      {"extension with backslash", with([](auto& q) { q.Extensions = {"a\\b"}; })},
      {"extension of 65 bytes", with([](auto& q) { q.Extensions = {std::string(65, 'e')}; })},
      {"device without id", with([](auto& q) { q.Sources = {{"device", ""}}; })},
      {"local with id", with([](auto& q) { q.Sources = {{"local", "d"}}; })},
      {"unknown source", with([](auto& q) { q.Sources = {{"cloud", ""}}; })},
      {"device id of 257 bytes", with([](auto& q) { q.Sources = {{"device", std::string(257, 'd')}}; })},
      {"negative from", with([](auto& q) { q.CreatedFromMs = -1; })},
      {"empty range", with([](auto& q) {
         q.CreatedFromMs = 5;
         q.CreatedBeforeMs = 5;
       })},
  };
  for (const auto& c : cases) {
    auto r = NormalizeSearch(c.q);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "invalid_argument: invalid history search query") << c.name;
  }
  HistorySearchQuery open_range;
  open_range.CreatedFromMs = 5;
  EXPECT_TRUE(NormalizeSearch(open_range));
  HistorySearchQuery bounds;
  bounds.Extensions = {std::string(64, 'e')};
  bounds.Tags = {std::string(64, 't')};
  bounds.TextTerms = {std::string(4096, 'a'), std::string(4096, 'b')};
  EXPECT_TRUE(NormalizeSearch(bounds));
}

TEST(SearchRecords, QueryJsonRoundTrip) {
  HistorySearchQuery q;
  q.TextTerms = {"a"};
  q.Sources = {{"device", "d1"}, {"local", ""}};
  q.CreatedBeforeMs = 9;
  auto j = QueryToJson(q);
  EXPECT_EQ(j.dump(), R"({"text_terms":["a"],"sources":[{"kind":"device","device_id":"d1"},{"kind":"local"}],)"
                      R"("created_before_ms":9})");
  auto back = QueryFromJson(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, q);
  EXPECT_FALSE(QueryFromJson(nlohmann::json::parse(R"({"text_terms":"a"})")));
  EXPECT_FALSE(QueryFromJson(nlohmann::json::parse(R"({"created_from_ms":"1"})")));
}

}  // namespace
}  // namespace kivo::engine::search
