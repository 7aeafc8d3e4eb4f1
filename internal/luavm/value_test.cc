/*
 * Checks the conversions that carry numbers to text, text to numbers and doubles to integers, then
 * the string hash, raw equality, truthiness and the flag scanner. The number tests call free
 * functions on tables of inputs and wanted results, with no interpreter needed. Strings and tables
 * live on a state's heap, so the test of mixed values creates a state first and keeps it until its
 * end.
 */
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/luavm/number.h"
#include "internal/luavm/state.h"
#include "internal/luavm/value.h"

namespace kivo::luavm {
namespace {

// The cases sit on both sides of each change of form. 123456.5 has decimal exponent 5 and stays
// plain, while 1234567.5 has 6 and takes the e+06 form; likewise 0.0001 (-4) against 0.00001 (-5).
// -2^63 still fits an int64 and prints as an integer, but 2^63 does not and gets an exponent.
TEST(NumberText, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double n;
    const char* want;
  } cases[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {1e100, "1e+100"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {1e20, "1e+20"},
      {0.00001, "1e-05"},
      {1234567.5, "1.2345675e+06"},
      {123456.5, "123456.5"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberText(c.n), c.want) << c.want;
}

TEST(NumberToInt64, TruncatesAndSaturatesToMin) {
  EXPECT_EQ(NumberToInt64(3.7), 3);
  EXPECT_EQ(NumberToInt64(-3.7), -3);
  EXPECT_EQ(NumberToInt64(std::nan("")), INT64_MIN);
  EXPECT_EQ(NumberToInt64(1e300), INT64_MIN);
  // 2^63 is the first double past the range and -2^63 the last one inside it, yet both give
  // INT64_MIN, so a caller cannot tell the failure value from a real -2^63.
  EXPECT_EQ(NumberToInt64(9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(NumberToInt64(-9223372036854775808.0), INT64_MIN);
}

TEST(ParseNumber, Table) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"010", 8},
      {"08", 8},
      {"0x1F", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0o17", 15},
      {"1e3", 1000},
      {"0x1p4", 16},
      {"0x1.8", std::nullopt},
      {"9223372036854775808", 9223372036854775808.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"0x8000000000000000", std::nullopt},
      {"1e400", std::nullopt},
      {"1e-400", 0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"+nan", std::nullopt},
      {" 12\t\n", 12},
      {"\r12", std::nullopt},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"1_", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"5.", 5},
      {".5", 0.5},
      {"1.25", 1.25},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"abc", std::nullopt},
      {"0x", std::nullopt},
      {"1.5e+2", 150},
  };
  for (const auto& c : cases) {
    auto got = ParseNumber(c.text);
    // Stops the test on a mismatch, because the comparison below dereferences both optionals after
    // testing just one of them.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.text << "'";
    if (got) {
      EXPECT_EQ(*got, *c.want) << "'" << c.text << "'";
    }
  }
  // NaN is kept out of the table because it equals nothing, itself included, so EXPECT_EQ would
  // fail on a correct result.
  EXPECT_TRUE(std::isnan(*ParseNumber("NaN")));
}

// The string hash reads every byte at every length: on both sides of the
// switch from byte-wise to word-wise hashing, changing any one byte (the
// bytes of a word-wise tail that overlaps the last full word included) or
// the length gives another hash, and equal bytes give equal hashes.
TEST(Values, StringHashSeesEveryByte) {
  // 15 and 16 straddle the switch to words. At 17 the loop takes bytes 0-15 and the tail word
  // rereads 9-15 to reach byte 16; at 16, 24, 40 and 1000 the tail repeats the last full word.
  for (size_t len : {0, 1, 7, 15, 16, 17, 23, 24, 31, 40, 1000}) {
    std::string base(len, 'a');
    for (size_t i = 0; i < len; i++) base[i] = static_cast<char>('a' + i % 26);
    uint64_t h = HashBytes(base);
    EXPECT_EQ(HashBytes(std::string(base)), h) << len;
    EXPECT_NE(HashBytes(base + 'a'), h) << len;
    // Starting with the base hash makes each changed string differ from the base as well as from
    // the other changed ones.
    std::set<uint64_t> seen{h};
    for (size_t i = 0; i < len; i++) {
      std::string changed = base;
      changed[i] ^= 1;
      EXPECT_TRUE(seen.insert(HashBytes(changed)).second) << "length " << len << ", byte " << i;
    }
  }
}

TEST(Values, ConversionsAndSameness) {
  auto L = NewState();
  EXPECT_EQ(LVAsNumber(L->Str(" 10 ")), 10);
  EXPECT_EQ(LVAsNumber(L->Str("abc")), 0);
  EXPECT_EQ(LVAsNumber(LValue::Bool(true)), 0);
  EXPECT_EQ(LVAsNumber(LValue::Object(L->NewTable())), 0);
  EXPECT_EQ(LVAsString(LValue::Number(1.5)), "1.5");
  EXPECT_EQ(LVAsString(LValue::Bool(true)), "");
  EXPECT_TRUE(RawEquals(LValue::Number(0.0), LValue::Number(-0.0)));
  EXPECT_FALSE(RawEquals(LValue::Number(std::nan("")), LValue::Number(std::nan(""))));
  // Holds whether or not the two calls give the same object, since RawEquals falls back to hash
  // and bytes.
  EXPECT_TRUE(RawEquals(L->Str("ab"), L->Str("ab")));
  EXPECT_FALSE(RawEquals(LValue::Number(1), L->Str("1")));
  EXPECT_EQ(TypeName(LValueType::kChannel), "channel");
  std::string t = ValueText(LValue::Object(L->NewTable()));
  // rfind from position 0 can match at the start alone, so this is a prefix test; the address
  // after it varies.
  EXPECT_EQ(t.rfind("table: 0x", 0), 0u) << t;
  EXPECT_FALSE(LValue().Truthy());
  EXPECT_FALSE(LValue::Bool(false).Truthy());
  EXPECT_TRUE(LValue::Number(0).Truthy());
  EXPECT_TRUE(L->Str("").Truthy());
  // Numbers produced by arithmetic never carry negative zero.
  EXPECT_EQ(1 / LValue::NumberNorm(0.0 * -1).num(), std::numeric_limits<double>::infinity());
}

TEST(FlagScanner, DoubledEscapeIsLiteral) {
  FlagScanner sc('%', "", "", "a%%b%1");
  std::string got;
  std::vector<bool> opened;
  for (;;) {
    auto it = sc.Next();
    if (it.end) break;
    got.push_back(it.c);
    opened.push_back(sc.escape_opened());
  }
  // The doubled escape yields no item from Next, so four characters come out of six, and the flag
  // is set just for the lone % before 1.
  EXPECT_EQ(got, "ab%1");
  EXPECT_EQ(opened, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(sc.String(), "%");
}

}  // namespace
}  // namespace kivo::luavm
