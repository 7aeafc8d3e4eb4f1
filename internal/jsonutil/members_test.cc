/*
 * Checks the member readers and writers of jsonutil.h against a parsed document and against values
 * built in code. The reader tests share a document that is parsed again before each test, and
 * compare whole error texts, so wording and quoting are covered too. The writer tests put members
 * one after another and compare the dumped text, which shows both what was left out and the order
 * of the rest.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::jsonutil {
namespace {

class MembersTest : public testing::Test {
 protected:
  void SetUp() override {
    // Parsing gives the numbers the kinds a reader meets: -5 is stored signed,
    // 18446744073709551615 unsigned and above INT64_MAX, and 1.0 as a float. Each takes a
    // different path through the integer reader.
    auto doc = ParseStrict(
        R"({"s":"x","i":-5,"u":18446744073709551615,"f":1.0,"b":true,"n":null,"o":{}})");
    // A fatal failure here leaves SetUp before the empty result is read, and gtest then skips the
    // test body.
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    doc_ = *doc;
  }
  Json doc_;
};

// A success becomes "<ok>", so a call that wrongly passes shows as a text mismatch instead of
// reading an error that is not there. Works for Status and for a Result of any type.
std::string ErrorOf(const auto& r) { return r.has_value() ? std::string("<ok>") : r.error().Text(); }

TEST_F(MembersTest, RequiredReadersCheckPresenceAndType) {
  EXPECT_EQ(GetString(doc_, "s").value_or(""), "x");
  EXPECT_EQ(GetInt(doc_, "i").value_or(0), -5);
  EXPECT_EQ(GetBool(doc_, "b").value_or(false), true);

  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {ErrorOf(GetString(doc_, "i")), R"(json: field "i" must be a string)"},
      {ErrorOf(GetString(doc_, "n")), R"(json: field "n" must be a string)"},
      {ErrorOf(GetString(doc_, "o")), R"(json: field "o" must be a string)"},
      {ErrorOf(GetString(doc_, "missing")), R"(json: missing field "missing")"},
      {ErrorOf(GetInt(doc_, "f")), R"(json: field "f" must be an integer)"},
      {ErrorOf(GetInt(doc_, "s")), R"(json: field "s" must be an integer)"},
      {ErrorOf(GetInt(doc_, "b")), R"(json: field "b" must be an integer)"},
      {ErrorOf(GetInt(doc_, "u")), R"(json: field "u" is out of range)"},
      {ErrorOf(GetBool(doc_, "s")), R"(json: field "s" must be a boolean)"},
      {ErrorOf(GetBool(doc_, "i")), R"(json: field "i" must be a boolean)"},
      {ErrorOf(GetBool(doc_, "n")), R"(json: field "n" must be a boolean)"},
      {ErrorOf(GetString(Json::array({"s"}), "s")), "json: expected an object"},
      {ErrorOf(GetInt(Json(), "i")), "json: expected an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(MembersTest, OptionalReadersLeaveOutputAloneWhenAbsentOrNull) {
  // These starting values differ from the document's "x", -5 and true, so a stray write would
  // show.
  std::string s = "keep";
  int64_t i = 99;
  bool b = false;
  for (std::string_view name : {"missing", "n"}) {
    EXPECT_TRUE(OptionalString(doc_, name, s).has_value());
    EXPECT_TRUE(OptionalInt(doc_, name, i).has_value());
    EXPECT_TRUE(OptionalBool(doc_, name, b).has_value());
  }
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 99);
  EXPECT_FALSE(b);

  // Present with the wrong type: an error, and still untouched.
  EXPECT_EQ(ErrorOf(OptionalString(doc_, "i", s)), R"(json: field "i" must be a string)");
  EXPECT_EQ(ErrorOf(OptionalInt(doc_, "f", i)), R"(json: field "f" must be an integer)");
  EXPECT_EQ(ErrorOf(OptionalInt(doc_, "u", i)), R"(json: field "u" is out of range)");
  EXPECT_EQ(ErrorOf(OptionalBool(doc_, "s", b)), R"(json: field "s" must be a boolean)");
  EXPECT_EQ(ErrorOf(OptionalBool(Json("x"), "s", b)), "json: expected an object");
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 99);

  // Readers that never wrote would pass everything above; the same variables must now change.
  ASSERT_TRUE(OptionalString(doc_, "s", s).has_value());
  ASSERT_TRUE(OptionalInt(doc_, "i", i).has_value());
  ASSERT_TRUE(OptionalBool(doc_, "b", b).has_value());
  EXPECT_EQ(s, "x");
  EXPECT_EQ(i, -5);
  EXPECT_TRUE(b);
}

TEST_F(MembersTest, CheckKnownMembersNamesTheFirstUnknownMember) {
  EXPECT_TRUE(CheckKnownMembers(doc_, {"s", "i", "u", "f", "b", "n", "o"}).has_value());
  EXPECT_TRUE(CheckKnownMembers(Json::object(), {}).has_value());
  EXPECT_EQ(ErrorOf(CheckKnownMembers(doc_, {"s", "i", "u", "f", "n", "o"})), R"(json: unknown field "b")");
  // Keys are visited as b, f, i, n, o, s, u, so "b" is named although "s" comes first in the text.
  EXPECT_EQ(ErrorOf(CheckKnownMembers(doc_, {})), R"(json: unknown field "b")");  // key order
  EXPECT_EQ(ErrorOf(CheckKnownMembers(Json::array(), {"a"})), "json: expected an object");

  // Built in code because ParseStrict would refuse the byte 0xff. In the message the quote and
  // newline are escaped and that byte becomes U+FFFD.
  Json odd = {{std::string("a\"\n\xff", 4), 1}};
  EXPECT_EQ(ErrorOf(CheckKnownMembers(odd, {"a"})), "json: unknown field \"a\\\"\\n\xef\xbf\xbd\"");
}

TEST(PutTest, WritesOnlyMeaningfulValues) {
  Json obj;  // null becomes an object on first write
  PutIfNotEmpty(obj, "empty", "");
  PutIfNotZero(obj, "zero", 0);
  PutIfTrue(obj, "no", false);
  // A skipped write does not touch the value, so a record with nothing to write stays null rather
  // than {}.
  EXPECT_TRUE(obj.is_null());

  PutIfNotEmpty(obj, "s", "x");
  PutIfNotZero(obj, "neg", -1);
  PutIfNotZero(obj, "pos", 7);
  PutIfTrue(obj, "yes", true);
  EXPECT_EQ(Dump(obj), R"({"neg":-1,"pos":7,"s":"x","yes":true})");
}

TEST(PutTest, OrderedRecordsKeepTheirFieldOrder) {
  OrderedJson obj = OrderedJson::object();
  PutIfNotEmpty(obj, "z", "1");
  PutIfNotZero(obj, "m", 0);
  PutIfTrue(obj, "a", true);
  PutIfNotZero(obj, "b", 2);
  PutIfNotEmpty(obj, "e", "");
  PutIfTrue(obj, "f", false);
  // Dump takes a Json, which sorts its keys, so the ordered value's own dump is used to show the
  // order of writing.
  EXPECT_EQ(obj.dump(), R"({"z":"1","a":true,"b":2})");
}

}  // namespace
}  // namespace kivo::jsonutil
