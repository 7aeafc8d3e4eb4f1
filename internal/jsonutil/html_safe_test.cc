#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/html_safe.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::jsonutil {
namespace {

TEST(HtmlSafeTest, EscapesTheHtmlBytesAndTheSeparatorsOnly) {
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      // Other characters of the same lead byte stay as they are.
      {"\u2020\u20ac", "\"\u2020\u20ac\""},
      {"caf\u00e9 \"q\"", R"("café \"q\"")"},
  };
  for (const Case& c : cases) {
    const std::string got = HtmlSafe(Dump(Json(c.value)));
    EXPECT_EQ(got, c.want) << c.value;
    // Still the same JSON value.
    EXPECT_EQ(ParseStrict(got).value(), Json(c.value)) << got;
  }
  EXPECT_EQ(HtmlSafe(R"({"k":["<",1]})"), R"({"k":["\u003c",1]})");
}

}  // namespace
}  // namespace kivo::jsonutil
