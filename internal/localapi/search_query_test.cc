#include "internal/localapi/search_query.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::api {
namespace {

HistorySearchQuery Full() {
  HistorySearchQuery q;
  q.text_terms = {"a", "b"};
  q.types = {"text"};
  q.tags = {"t"};
  q.tag_match = "any";
  q.sources = {{"device", "d1"}, {"local", ""}};
  q.extensions = {"png"};
  q.created_from_ms = 3;
  q.created_before_ms = 9;
  return q;
}

TEST(SearchQuery, WritesFieldsInOrderLeavingEmptyOnesOutAndReadsThemBack) {
  struct Case {
    const char* name;
    HistorySearchQuery q;
    const char* json;
  } cases[] = {
      {"empty", {}, "{}"},
      {"every field", Full(),
       R"({"text_terms":["a","b"],"types":["text"],"tags":["t"],"tag_match":"any",)"
       R"("sources":[{"kind":"device","device_id":"d1"},{"kind":"local"}],"extensions":["png"],)"
       R"("created_from_ms":3,"created_before_ms":9})"},
      {"times only", {.created_before_ms = 9}, R"({"created_before_ms":9})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SearchQueryToJson(c.q).dump(), c.json) << c.name;
    auto back = SearchQueryFromJson(nlohmann::json::parse(c.json));
    ASSERT_TRUE(back) << c.name << ": " << back.error().Text();
    EXPECT_EQ(*back, c.q) << c.name;
  }
}

TEST(SearchQuery, ReadsNullAndUnknownMembersAsAbsentAndRefusesWrongTypes) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"text_terms":null,"sources":null,"tag_match":null,"created_from_ms":null})", true},
      {R"({"future":[1,2],"sources":[{"kind":"local","extra":1}]})", true},
      {R"({"created_from_ms":9223372036854775807})", true},
      {R"([])", false},
      {R"(null)", false},
      {R"({"text_terms":"a"})", false},
      {R"({"types":[1]})", false},
      {R"({"tags":[null]})", false},
      {R"({"extensions":{}})", false},
      {R"({"tag_match":true})", false},
      {R"({"created_from_ms":"1"})", false},
      {R"({"created_before_ms":1.0})", false},
      {R"({"created_from_ms":9223372036854775808})", false},
      {R"({"sources":{"kind":"local"}})", false},
      {R"({"sources":[null]})", false},
      {R"({"sources":["local"]})", false},
      {R"({"sources":[{"kind":1}]})", false},
      {R"({"sources":[{"kind":"device","device_id":7}]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SearchQueryFromJson(nlohmann::json::parse(c.json)).has_value(), c.ok) << c.json;
  }
}

TEST(SearchQuery, EqualityAndOrderSeeEveryField) {
  const HistorySearchQuery base = Full();
  std::vector<HistorySearchQuery> changed(8, base);
  changed[0].text_terms.push_back("c");
  changed[1].types.clear();
  changed[2].tags = {"u"};
  changed[3].tag_match = "all";
  changed[4].sources[0].device_id = "d2";
  changed[5].extensions.push_back("jpg");
  changed[6].created_from_ms = 4;
  changed[7].created_before_ms = 10;
  std::map<HistorySearchQuery, int> keyed{{base, -1}};
  for (size_t i = 0; i < changed.size(); ++i) {
    EXPECT_NE(changed[i], base) << i;
    EXPECT_NE(changed[i] <=> base, std::strong_ordering::equal) << i;
    keyed[changed[i]] = static_cast<int>(i);
  }
  EXPECT_EQ(keyed.size(), changed.size() + 1);
  EXPECT_EQ(keyed.at(Full()), -1);
}

}  // namespace
}  // namespace kivo::api
