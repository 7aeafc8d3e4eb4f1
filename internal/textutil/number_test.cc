/*
 * Pins down which texts ParseInt accepts, using int64_t for the general rules and other types for
 * sign and width.
 */
#include "internal/textutil/number.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace kivo::textutil {
namespace {

TEST(ParseIntTest, TakesTheWholeTextOrNothing) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},         {"42", 42},   {"-7", -7},   {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // out of range
      {"", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"1x", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt<int64_t>(c.in), c.want) << '"' << c.in << '"';
  // A minus sign is refused for an unsigned type, not wrapped round to a huge value.
  EXPECT_EQ(ParseInt<uint64_t>("-1"), std::nullopt);
  EXPECT_EQ(ParseInt<int>("65536"), 65536);
}

}  // namespace
}  // namespace kivo::textutil
