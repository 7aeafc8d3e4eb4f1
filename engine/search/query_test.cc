/*
 * Pins the normal form of a search query, the keys derived from it and the single error that
 * stands for every refusal. The first tests normalise small queries and compare the lists or the
 * resulting keys, so a change to folding, sorting or defaults shows up as a changed key. The table
 * test then breaks one rule per case and expects the same text each time, followed by values lying
 * exactly on the limits, which must pass. The last test sends a query through its JSON text and
 * back. Nothing here needs a database.
 */
#include "engine/search/query.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::engine::search {
namespace {

HistorySearchQuery Terms(std::vector<std::string> t) {
  HistorySearchQuery q;
  q.text_terms = std::move(t);
  return q;
}

TEST(NormalizeSearch, FoldsSortsAndDropsRepeats) {
  HistorySearchQuery q;
  // Five terms become three: the empty one is dropped and "Foo" joins "foo". The order is by
  // bytes, so "äbc", whose first byte is 0xC3, sorts after the ASCII terms.
  q.text_terms = {"Foo", "", "foo", "ÄBC", "İx"};
  q.types = {"text", "image", "text"};
  q.tags = {"b", "a", "b"};
  q.extensions = {".PNG", "png", "Jpg"};
  // The repeated "local" collapses, leaving three sources ordered by kind and then by id: device
  // d1, device d2, local.
  q.sources = {{"device", "d2"}, {"local", ""}, {"device", "d1"}, {"local", ""}};
  auto n = NormalizeSearch(q);
  // ASSERT leaves the test on failure, so the dereferences below never touch a result that holds
  // an error.
  ASSERT_TRUE(n) << n.error().Text();
  // Simple case mapping: İ (U+0130) becomes one code point, i.
  EXPECT_EQ(n->text_terms, (std::vector<std::string>{"foo", "ix", "äbc"}));
  EXPECT_EQ(n->types, (std::vector<std::string>{"image", "text"}));
  EXPECT_EQ(n->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n->tag_match, "all");
  EXPECT_EQ(n->extensions, (std::vector<std::string>{"jpg", "png"}));
  ASSERT_EQ(n->sources.size(), 3u);
  EXPECT_EQ(n->sources[0], (HistorySearchSource{"device", "d1"}));
  EXPECT_EQ(n->sources[2], (HistorySearchSource{"local", ""}));
}

TEST(NormalizeSearch, EqualQueriesShareAKey) {
  auto a = NormalizeSearch(Terms({"Foo"}));
  auto b = NormalizeSearch(Terms({"foo", "FOO"}));
  auto c = NormalizeSearch(Terms({"bar"}));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(QueryKey(*a), QueryKey(*b));
  EXPECT_NE(QueryKey(*a), QueryKey(*c));
  EXPECT_EQ(QueryKey(*a).rfind("search:", 0), 0u);
  // Seven characters of "search:" and 64 hex digits for the 32 bytes of a SHA-256.
  EXPECT_EQ(QueryKey(*a).size(), 7u + 64u);
  // Only empty terms is no term at all.
  auto empty = NormalizeSearch(Terms({"", ""}));
  ASSERT_TRUE(empty);
  // Dropping the empty terms leaves the same normal form as a default query, hence the same key.
  EXPECT_EQ(QueryKey(*empty), QueryKey(*NormalizeSearch({})));
  // The prefix is the same on both sides, so the difference can only come from the field.
  EXPECT_NE(CatalogueKey("tag", "a"), CatalogueKey("source", "a"));
}

TEST(NormalizeSearch, TagMatch) {
  HistorySearchQuery q;
  q.tag_match = "any";
  EXPECT_EQ(NormalizeSearch(q)->tag_match, "all");  // no tags
  q.tags = {"x"};
  EXPECT_EQ(NormalizeSearch(q)->tag_match, "any");
  // The tag set above is still present, but the mode is refused on its own value, with or without
  // tags.
  q.tag_match = "some";
  EXPECT_FALSE(NormalizeSearch(q));
}

TEST(NormalizeSearch, RefusesBrokenRules) {
  struct Case {
    const char* name;
    HistorySearchQuery q;
  };
  // Starts from a default query, which is valid, and changes just what the case is about, so a
  // refusal can be put down to that change.
  auto with = [](auto f) {
    HistorySearchQuery q;
    f(q);
    return q;
  };
  const std::vector<Case> cases = {
      {"17 terms", with([](auto& q) { q.text_terms.assign(17, "a"); })},
      {"65 types", with([](auto& q) { q.types.assign(65, "text"); })},
      {"65 extensions", with([](auto& q) { q.extensions.assign(65, "png"); })},
      {"term of 4097 bytes", with([](auto& q) { q.text_terms = {std::string(4097, 'a')}; })},
      {"terms of 8193 bytes", with([](auto& q) { q.text_terms = {std::string(4096, 'a'), std::string(4096, 'b'), "c"}; })},
      {"term with NUL", with([](auto& q) { q.text_terms = {std::string("a\0b", 3)}; })},
      {"term not UTF-8", with([](auto& q) { q.text_terms = {"\xff"}; })},
      {"unknown type", with([](auto& q) { q.types = {"video"}; })},
      {"empty tag", with([](auto& q) { q.tags = {""}; })},
      {"tag of 65 code points", with([](auto& q) { q.tags = {std::string(65, 't')}; })},
      {"lone dot extension", with([](auto& q) { q.extensions = {"."}; })},
      {"extension with slash", with([](auto& q) { q.extensions = {"a/b"}; })},
      {"extension with backslash", with([](auto& q) { q.extensions = {"a\\b"}; })},
      {"extension of 65 bytes", with([](auto& q) { q.extensions = {std::string(65, 'e')}; })},
      {"device without id", with([](auto& q) { q.sources = {{"device", ""}}; })},
      {"local with id", with([](auto& q) { q.sources = {{"local", "d"}}; })},
      {"unknown source", with([](auto& q) { q.sources = {{"cloud", ""}}; })},
      {"device id of 257 bytes", with([](auto& q) { q.sources = {{"device", std::string(257, 'd')}}; })},
      {"negative from", with([](auto& q) { q.created_from_ms = -1; })},
      {"empty range", with([](auto& q) {
         // Both bounds are above zero, so they are compared, and equal bounds count as an empty
         // range.
         q.created_from_ms = 5;
         q.created_before_ms = 5;
       })},
  };
  for (const auto& c : cases) {
    auto r = NormalizeSearch(c.q);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "invalid_argument: invalid history search query") << c.name;
  }
  // With the upper bound left unset the range is open and the comparison of bounds is skipped.
  HistorySearchQuery open_range;
  open_range.created_from_ms = 5;
  EXPECT_TRUE(NormalizeSearch(open_range));
  // Every value sits exactly on its limit: 64 bytes, 64 code points, and two terms of 4096 bytes
  // that add up to 8192. Moving a limit down by one, or turning a ">" into ">=", fails here.
  HistorySearchQuery bounds;
  bounds.extensions = {std::string(64, 'e')};
  bounds.tags = {std::string(64, 't')};
  bounds.text_terms = {std::string(4096, 'a'), std::string(4096, 'b')};
  EXPECT_TRUE(NormalizeSearch(bounds));
}

// The wire form is the local API's (its own tests); the engine's part is
// the refusal's code and message.
TEST(SearchRecords, QueryFromJsonRefusesAsAnInvalidQuery) {
  HistorySearchQuery q;
  q.text_terms = {"a"};
  q.sources = {{"device", "d1"}};
  // Dumping and parsing again compares what survives as text, not just the in-memory JSON value.
  auto back = QueryFromJson(nlohmann::json::parse(api::SearchQueryToJson(q).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, q);
  // Each string is well-formed JSON, so parse succeeds and the refusal comes from QueryFromJson: a
  // string in place of a list, a string in place of a number, an array in place of an object.
  for (const char* bad : {R"({"text_terms":"a"})", R"({"created_from_ms":"1"})", "[]"}) {
    auto r = QueryFromJson(nlohmann::json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid_argument: invalid history search query") << bad;
  }
}

}  // namespace
}  // namespace kivo::engine::search
