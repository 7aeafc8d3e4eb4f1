/*
 * Checks the revision conversions in both directions: values written as text come back unchanged,
 * non-negative JSON integers are read as they stand, and other forms fail with the exact message.
 * The last two run as tables of cases through RevisionFromJson.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::jsonutil {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(RevisionTest, RoundTripsThroughDecimalStrings) {
  // A double cannot hold kMax exactly, so a detour through floating point would show here.
  for (int64_t rev : {int64_t{0}, int64_t{1}, int64_t{42}, int64_t{1} << 53, kMax}) {
    SCOPED_TRACE(rev);
    const std::string text = RevisionToJson(rev);
    auto back = RevisionFromJson(Json(text));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, rev);
  }
  EXPECT_EQ(RevisionToJson(kMax), "9223372036854775807");
  // A braced pair with a string first makes an object, not an array.
  EXPECT_EQ(Dump(Json{{"revision", RevisionToJson(7)}}), R"({"revision":"7"})");
}

TEST(RevisionTest, AcceptsNonNegativeJsonIntegers) {
  struct Case {
    Json value;
    int64_t want;
  };
  // The uint64_t and int64_t constructors store different number kinds, so both integer branches
  // run.
  const Case cases[] = {
      {Json(uint64_t{5}), 5},
      {Json(int64_t{5}), 5},
      {Json(int64_t{0}), 0},
      {Json(static_cast<uint64_t>(kMax)), kMax},
  };
  for (const auto& c : cases) {
    auto got = RevisionFromJson(c.value);
    ASSERT_TRUE(got.has_value()) << Dump(c.value) << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // As a parsed document gives them.
  auto doc = ParseStrict(R"({"r":9223372036854775807})");
  ASSERT_TRUE(doc.has_value());
  // -1 is never a valid revision, so a failed read shows as a mismatch.
  EXPECT_EQ(RevisionFromJson(doc->at("r")).value_or(-1), kMax);
}

TEST(RevisionTest, RefusesEveryOtherForm) {
  struct Case {
    Json value;
    std::string message;
  };
  const std::string kNotDecimal = "json: revision must be a decimal string";
  const std::string kRange = "json: revision out of range";
  // The digit strings above kMax pass the form check and fail only in from_chars, hence the range
  // message; Json(1.0) is refused although whole, because it is stored as a float.
  const Case cases[] = {
      {Json("01"), kNotDecimal},
      {Json("00"), kNotDecimal},
      {Json("-1"), kNotDecimal},
      {Json("+1"), kNotDecimal},
      {Json(" 1"), kNotDecimal},
      {Json("1 "), kNotDecimal},
      {Json(""), kNotDecimal},
      {Json("1.0"), kNotDecimal},
      {Json("1e3"), kNotDecimal},
      {Json("0x1"), kNotDecimal},
      {Json("\xd9\xa1"), kNotDecimal},  // ARABIC-INDIC DIGIT ONE
      {Json("9223372036854775808"), kRange},
      {Json("18446744073709551616"), kRange},
      {Json("99999999999999999999999999"), kRange},
      {Json(int64_t{-1}), kRange},
      {Json(static_cast<uint64_t>(kMax) + 1), kRange},
      {Json(1.0), kNotDecimal},
      {Json(nullptr), kNotDecimal},
      {Json(true), kNotDecimal},
      {Json::array({1}), kNotDecimal},
      {Json::object(), kNotDecimal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Dump(c.value));
    auto got = RevisionFromJson(c.value);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Text(), c.message);
  }
}

}  // namespace
}  // namespace kivo::jsonutil
