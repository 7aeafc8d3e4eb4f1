/*
 * Checks the three recognisers directly on literal texts, with both accepted and refused forms and
 * the sizes right at their limits. Results of the code finder are compared as short strings made
 * by the Code helper, while colours and JSON shapes are compared field by field.
 */
#include "internal/plugins/builtinpreview/text_previews.h"

#include <gtest/gtest.h>

namespace kivo::builtinpreview {
namespace {

// Gives "start:end" for a found code and "-" for none, so one table of strings can hold both
// outcomes.
std::string Code(std::string_view text) {
  VerificationCodeRange r;
  if (!FindVerificationCode(text, r)) return "-";
  return std::to_string(r.start) + ":" + std::to_string(r.end);
}

TEST(VerificationCode, KeywordsRunsAndAmbiguity) {
  struct Case {
    std::string text, want;
  };
  // The offsets are bytes, not characters: the four characters of "验证码：" take three bytes each, so
  // the digits start at 12. The text with 1021 ones is 1025 bytes long, one over the limit.
  const Case cases[] = {
      {"Your verification code is 482913.", "26:32"},
      {"482913 is your verification code", "0:6"},
      {"  482913\n", "2:8"},
      {"验证码：4829", "12:16"},
      {"验证码：\n4829", "-"},
      {"Order 12345678 shipped", "-"},
      {"code: 4829", "-"},
      {"passcode AB4829", "-"},
      {"verification code 2024-06-01", "-"},
      {"otp 1.2345", "-"},
      {"OTP 123456 or OTP 482913", "-"},
      {"OTP 123456, again OTP 123456", "4:10"},
      {"OTP 123456789", "-"},
      {"otp 482913 \xd9\xa3", "4:10"},     // an Arabic-Indic digit not touching the run
      {"otp 482913\xd9\xa3", "-"},          // ... and touching it
      {"Your one-time password: 1234", "24:28"},
      {"123", "-"},
      {"otp " + std::string(1021, '1'), "-"},
      {"otp 1234\xff", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.text), c.want) << c.text;
}

TEST(Color, FormsAndRefusals) {
  RGBColor c{};
  ASSERT_TRUE(ParseColor("#ABC", c));
  EXPECT_EQ(c, (RGBColor{170, 187, 204}));
  EXPECT_EQ(Hex(c), "#AABBCC");
  ASSERT_TRUE(ParseColor(" RGB(255, 0, 0) ", c));
  EXPECT_EQ(c, (RGBColor{255, 0, 0}));
  ASSERT_TRUE(ParseColor("rgb(255 0 0)", c));
  EXPECT_EQ(c, (RGBColor{255, 0, 0}));
  // Leading zeros are accepted and do not make the number octal.
  ASSERT_TRUE(ParseColor("rgb(007,8,9)", c));
  EXPECT_EQ(c, (RGBColor{7, 8, 9}));
  for (std::string_view bad : {"#abcd", "#12345", "rgb(256,0,0)", "rgb(1,2)", "rgba(1,2,3,1)", "rgb(1, 2 3)",
                               "red", "#gg0000", "rgb(,1,2)"})
    EXPECT_FALSE(ParseColor(bad, c)) << bad;
  // 125 spaces and 4 characters make 129 bytes, one too many, although the trimmed text is a valid
  // colour.
  EXPECT_FALSE(ParseColor(std::string(125, ' ') + "#fff", c));
}

TEST(JSONShape, KindsCountsAndStrictness) {
  JSONSummary s;
  ASSERT_TRUE(ReadJSONPreview(R"({"a":[1,2,{"x":1}],"b":null})", s));
  EXPECT_EQ(s.kind, "object");
  EXPECT_EQ(s.count, 2);
  ASSERT_TRUE(ReadJSONPreview("\n[ \t ]\r\n", s));
  EXPECT_EQ(s.kind, "array");
  EXPECT_EQ(s.count, 0);
  ASSERT_TRUE(ReadJSONPreview(R"([1,[2,3],{"a":{"b":[]}}])", s));
  EXPECT_EQ(s.count, 3);
  for (std::string_view bad : {R"({"a":1,"a":2})", R"([{"x":1,"x":1}])", "[][]", "[1,2", "12", R"("s")",
                               "[\"\xff\"]", "[1,]"})
    EXPECT_FALSE(ReadJSONPreview(bad, s)) << bad;
  // With its two brackets this text is 32,769 bytes long, one over the limit; the next one is
  // exactly 32,768.
  EXPECT_FALSE(ReadJSONPreview("[" + std::string(32767, ' ') + "]", s));
  EXPECT_TRUE(ReadJSONPreview("[" + std::string(32766, ' ') + "]", s));
}

}  // namespace
}  // namespace kivo::builtinpreview
