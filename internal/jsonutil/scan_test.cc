// The in-place JSON check against the strict parser: both must agree on
// every document (an object accepted by one is accepted by the other), and
// the members come back with their raw text.
#include "internal/jsonutil/scan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::jsonutil {
namespace {

TEST(JsonScan, AgreesWithTheStrictParser) {
  const std::string deep_ok = "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";
  const std::string deep_bad = "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}";
  const std::string docs[] = {
      R"({})", R"( { } )", R"({"a":1})", R"({"a":-0.5e+10,"b":[true,false,null],"c":{"d":"e"}})",
      R"({"a":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", R"({"\u0061":1,"b":2})", "{\"a\":\"\xc3\xa9\"}",
      deep_ok, R"({"a":1e308,"b":-1.7976931348623157e308,"c":1e-400,"d":-2.5e-49999,"e":0e99999})",
      R"({"a":0.000e400,"b":18446744073709551616,"c":-9223372036854775809,"d":4.9e-324})",
      // refused
      R"({"a":1e400})", R"({"a":-2.5e49999})", R"({"a":1.8e308})", R"({"a":[0.001e312]})",
      R"({"a":{"b":1e99999999999999999999999}})", "{\"a\":1" + std::string(400, '0') + "}",
      R"({"a":1,"a":2})", R"({"a":1,"\u0061":2})", R"({"a":{"b":1,"b":2}})", R"({"a":[{"b":1,"b":1}]})",
      R"([])", R"("x")", R"(1)", R"()", R"({"a":1} {})", R"({"a":1},)", R"({"a":01})", R"({"a":1.})",
      R"({"a":.5})", R"({"a":1e})", R"({"a":-})", R"({"a":+1})", R"({"a":tru})", R"({"a":nul})",
      R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\ud800"})", R"({"a":"\udc00"})", R"({"a":"\ud800\u0041"})",
      "{\"a\":\"\x01\"}", "{\"a\":\"\xff\"}", "\xEF\xBB\xBF{}", R"({"a" 1})", R"({a:1})", R"({"a":1,})",
      R"({"a":[1,]})", R"({"a":[1 2]})", R"({"a":"x)", R"({"a":)", R"({)", deep_bad, std::string("{\"a\":1}\0", 8),
  };
  for (const auto& d : docs) {
    auto strict = jsonutil::ParseStrict(d);
    bool want = strict && strict->is_object();
    auto got = ScanObject(d);
    EXPECT_EQ(got.has_value(), want) << d;
    if (got && want) {
      ASSERT_EQ(got->size(), strict->size()) << d;
      for (const auto& m : *got) {
        ASSERT_TRUE(strict->contains(m.key)) << d << " " << m.key;
        EXPECT_EQ(nlohmann::json::parse(m.raw), (*strict)[m.key]) << d << " " << m.key;
      }
    }
  }
}

// Long strings are skipped a word at a time: a quote, a backslash escape or
// a raw control character is seen at every offset of a long value, in keys
// and values alike, just as the strict parser sees it.
TEST(JsonScan, LongStringsAgreeWithTheStrictParserWhateverStandsWhere) {
  const std::string plain(40, 'x');
  for (size_t at = 0; at < plain.size(); ++at) {
    for (const std::string& odd : {std::string("\\\""), std::string("\\n"), std::string("\\u00e9"),
                                   std::string("\x1f"), std::string(1, '\0'), std::string("\""),
                                   std::string("\x7f"), std::string("\xc3\xa9"), std::string("\xff")}) {
      std::string value = plain;
      value.replace(at, 1, odd);
      for (const std::string& d : {"{\"k\":\"" + value + "\"}", "{\"" + value + "\":1}"}) {
        auto strict = jsonutil::ParseStrict(d);
        auto got = ScanObject(d);
        EXPECT_EQ(got.has_value(), strict && strict->is_object()) << testing::PrintToString(d);
        if (got && strict && strict->is_object()) {
          ASSERT_EQ(got->size(), 1u);
          EXPECT_TRUE(strict->contains((*got)[0].key)) << testing::PrintToString(d);
        }
      }
    }
  }
}

TEST(JsonScan, MembersKeepTheirOrderAndRawText) {
  auto got = ScanObject(R"( {"z" : [1, {"x":"}"}] , "a":"\u0041" ,"m": 12.5e3 } )");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].key, "z");
  EXPECT_EQ((*got)[0].raw, R"([1, {"x":"}"}])");
  EXPECT_EQ((*got)[1].key, "a");
  EXPECT_EQ((*got)[1].raw, R"("\u0041")");
  EXPECT_EQ((*got)[2].raw, "12.5e3");
}

}  // namespace
}  // namespace kivo::jsonutil
