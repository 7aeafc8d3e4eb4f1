/*
 * Pins down which typed codes and tickets are accepted, and how reasons survive wrapping. Codes
 * run through a table of typed forms. Ticket tests start from two helpers: Sample builds a ticket
 * value for round trips, and WithMember writes JSON by hand so that a single member can be made
 * wrong. Many limits are tried on both sides, at the last accepted size and one past it.
 */
#include "internal/rendezvous/rendezvous.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "internal/encoding/encoding.h"

namespace kivo::rendezvous {
namespace {

TEST(NormalizeCode, TypedFormsOfOneCode) {
  struct Case {
    const char* typed;
    const char* want;  // nullptr: not a code
  };
  const Case cases[] = {
      {"123456", "123-456"},
      {"123 456", "123-456"},
      {"123-456", "123-456"},
      {" 1 2 3 - 4 5 6\t\n", "123-456"},
      {"123\u2010456", "123-456"},  // hyphen
      {"123\u2013456", "123-456"},  // en dash
      {"123\u2015456", "123-456"},  // horizontal bar, end of the dash range
      {"\uff11\uff12\uff13\uff14\uff15\uff16", "123-456"},  // full-width digits
      {"\uff11\uff12\uff13\u3000\uff14\uff15\uff16", "123-456"},  // and an ideographic space
      {"\uff11\uff12\uff13\uff0d\uff14\uff15\uff16", "123-456"},  // full-width hyphen-minus
      {"123\u00a0456", "123-456"},  // no-break space
      {"12345", nullptr},
      {"1234567", nullptr},
      {"123.456", nullptr},
      {"123_456", nullptr},
      {"12a456", nullptr},
      {"123\u2016456", nullptr},  // double vertical line: past the dash range
      {"123\u2212456", nullptr},  // minus sign is no dash
      {"\u0661\u0662\u0663\u0664\u0665\u0666", nullptr},  // Arabic-Indic digits stay what they are
      {"123456\xff", nullptr},  // not UTF-8
      {"", nullptr},
  };
  // The typed text goes into each failure message, since all rows share these few assertions.
  for (const Case& c : cases) {
    auto got = NormalizeCode(c.typed);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.typed << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.typed;
      EXPECT_EQ(*got, c.want) << c.typed;
    }
  }
  // 5006 bytes, over the 4096 limit. Without that limit the spaces would be skipped and this would
  // be "123-456".
  EXPECT_FALSE(NormalizeCode(std::string(5000, ' ') + "123456"));  // bounded work
}

TEST(Code, DisplaySeparatesTheGroupsWithASpace) {
  EXPECT_EQ((Code{"123-456", {}}).Display(), "123 456");
}

// Device bytes count 1 to 32 and token bytes 100 to 115, so swapped, shifted or cut fields show up
// in a comparison.
Ticket Sample() {
  Ticket t{"peer_sessions", "builtin.nettrell", std::vector<uint8_t>(32), {'n', 't', 'x'}, std::vector<uint8_t>(16)};
  std::iota(t.device.begin(), t.device.end(), 1);
  std::iota(t.token.begin(), t.token.end(), 100);
  return t;
}

// n is the decoded length, which is what the ticket limits measure: B64(32) is 43 characters long
// but stands for 32 bytes.
std::string B64(size_t n) { return encoding::Base64UrlEncode(std::string(n, 'a')); }

// A ticket JSON with one member replaced.
std::string WithMember(const std::string& key, const std::string& json_value) {
  // The map sorts its keys, so the output starts with "acc", not "v". Accepting it shows that
  // ParseTicket does not depend on the order Encode writes.
  std::map<std::string, std::string> m = {{"v", "1"},
                                          {"kind", "\"kivo-pair\""},
                                          {"tp", "\"peer_sessions\""},
                                          {"be", "\"builtin.nettrell\""},
                                          {"dev", "\"" + B64(32) + "\""},
                                          {"acc", "\"" + B64(3) + "\""},
                                          {"tok", "\"" + B64(16) + "\""}};
  // An empty value removes the member. Other values are pasted in as raw JSON, so strings must
  // bring their own quotes and a new key adds a member.
  if (json_value.empty()) {
    m.erase(key);
  } else {
    m[key] = json_value;
  }
  std::string out = "{";
  for (const auto& [k, v] : m) {
    // Longer than the opening brace means a member is already there and needs a comma after it.
    if (out.size() > 1) out += ',';
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

TEST(Ticket, EncodesMembersInOrderAndParsesBack) {
  Ticket t = Sample();
  // Compares the exact text, since a round trip alone would not notice a change of member order.
  // The three access bytes "ntx" encode to "bnR4".
  EXPECT_EQ(t.Encode(), R"({"v":1,"kind":"kivo-pair","tp":"peer_sessions","be":"builtin.nettrell","dev":")" +
                            encoding::Base64UrlEncode(t.device) + R"(","acc":"bnR4","tok":")" +
                            encoding::Base64UrlEncode(t.token) + R"("})");
  EXPECT_EQ(ParseTicket(t.Encode()), t);
  ASSERT_TRUE(t.Text().starts_with("kivo-pair:"));
  EXPECT_EQ(ParseText(t.Text()), t);
  EXPECT_TRUE(ParseTicket(WithMember("extra", "[1,2]")));  // unknown members are ignored
  // 1024 bytes is the largest access accepted; the table of bad members has 1025.
  EXPECT_TRUE(ParseTicket(WithMember("acc", "\"" + B64(1024) + "\"")));
}

TEST(Ticket, TextToleratesWhiteSpaceButNotAnotherPrefix) {
  std::string text = Sample().Text();
  // Breaks go in after bytes 20 and 35 and at the end, all past the ten-byte prefix and so within
  // the base64.
  std::string wrapped = text.substr(0, 20) + "\r\n" + text.substr(20, 15) + " \t" + text.substr(35) + "\n";
  EXPECT_EQ(ParseText(wrapped), Sample());
  std::string upper = "KIVO-PAIR:" + text.substr(10);
  EXPECT_FALSE(ParseText(upper));
  EXPECT_FALSE(ParseText(text + "="));  // padded base64
  const std::string json = Sample().Encode();
  // The JSON is 167 bytes, two more than a multiple of three, so its standard base64 ends in a
  // padding sign.
  EXPECT_FALSE(ParseText("kivo-pair:" + encoding::Base64StdEncode(std::vector<uint8_t>(json.begin(), json.end()))));
  EXPECT_FALSE(ParseText("kivo-pair:" + std::string(4087, 'A')));  // 4097 bytes
}

TEST(Ticket, RefusesEveryMalformedMember) {
  // Each row spoils one member of a ticket that is otherwise accepted, so a refusal points at that
  // member. The empty "v" row leaves the member out.
  const std::pair<const char*, std::string> bad[] = {
      {"v", "2"},
      {"v", "\"1\""},
      {"v", "1.0"},
      {"v", ""},
      {"kind", "\"kivo-pairing\""},
      {"tp", "\"lan\""},
      {"be", "\"\""},
      {"be", "\"" + std::string(129, 'b') + "\""},
      {"dev", "\"" + B64(31) + "\""},
      {"dev", "\"" + B64(32) + "=\""},
      {"tok", "\"" + B64(15) + "\""},
      {"tok", "\"" + encoding::Base64StdEncode(std::vector<uint8_t>(16, 0xff)) + "\""},
      {"acc", "\"\""},
      {"acc", "\"" + B64(1025) + "\""},
      {"acc", "42"},
  };
  for (const auto& [key, value] : bad) {
    EXPECT_FALSE(ParseTicket(WithMember(key, value))) << key << "=" << value;
  }
  // The accepted neighbours of the rows above: 128 bytes of backend, and the second transport.
  EXPECT_TRUE(ParseTicket(WithMember("be", "\"" + std::string(128, 'b') + "\"")));
  EXPECT_TRUE(ParseTicket(WithMember("tp", "\"object_store\"")));
  // Replacing "kind" with its usual value gives the plain valid ticket. Spaces after the brace,
  // where JSON allows them, then bring it to exactly 2049 bytes, so size is the only ground for
  // refusal.
  std::string padded = WithMember("kind", "\"kivo-pair\"");
  padded.insert(1, std::string(2049 - padded.size(), ' '));
  EXPECT_FALSE(ParseTicket(padded));  // over 2048 bytes, however valid
  // Text after the closing brace makes the whole input invalid.
  EXPECT_FALSE(ParseTicket(WithMember("v", "1") + "x"));
  EXPECT_FALSE(ParseTicket("[]"));
}

TEST(Ticket, NewTokensAreSixteenFreshBytes) {
  auto a = NewToken(), b = NewToken();
  EXPECT_EQ(a.size(), 16u);
  // Two random 16-byte values are equal by chance once in 2^128 pairs, so this does not fail at
  // random.
  EXPECT_NE(a, b);
}

TEST(Error, MessagesAndReasonsThroughWrappers) {
  const std::pair<Reason, const char*> rows[] = {
      {kExpired, "this code has expired or was already used; ask for a new one"},
      {kInvalid, "that is not a kivo pairing code"},
      {kIncomplete, "enter all 6 digits of the code"},
      {kRateLimited, "too many tries; wait a minute and try again"},
      {kUnavailable, "the pairing code service is unavailable; pair with the full address instead"},
  };
  for (const auto& [reason, message] : rows) {
    Error e{std::string(reason)};
    EXPECT_EQ(e.Message(), message);
    EXPECT_EQ(e.ToBase().Text(), message);
    // Two wrappers put the kind deeper in the chain, so ReasonOf has to follow the causes to find
    // it.
    EXPECT_EQ(ReasonOf(e.ToBase().Wrap("pairing").Wrap("join")), reason);
  }
  // An unknown reason shares the message of the last row, unavailable.
  EXPECT_EQ(Error{"teapot"}.Message(), rows[4].second);
  EXPECT_EQ(ReasonOf(base::Error::New("that is not a kivo pairing code")), "");  // same text, other error
}

}  // namespace
}  // namespace kivo::rendezvous
