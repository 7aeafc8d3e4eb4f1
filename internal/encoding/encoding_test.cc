/*
 * Checks the encoders and decoders against known vectors, refused texts with their exact error
 * messages, and round trips of generated bytes. The decoders are reached through Decode, which
 * picks one by Codec, so one table or loop can cover several of them. Standard base64 has three
 * ways in (whole text, in place, in pieces), and the tests require the same outcome from them. The
 * generated data is the same on every run, so a failure can be repeated.
 */
#include "internal/encoding/encoding.h"

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kivo::encoding {
namespace {

// The span borrows the characters, so the string behind the view must outlive it.
std::span<const uint8_t> AsSpan(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// RFC 4648 section 10, with each encoding's own alphabet and padding rules.
struct Vector {
  std::string_view plain, base64, base32, hex;
};
constexpr Vector kRfc4648[] = {
    {"", "", "", ""},
    {"f", "Zg==", "my", "66"},
    {"fo", "Zm8=", "mzxq", "666f"},
    {"foo", "Zm9v", "mzxw6", "666f6f"},
    {"foob", "Zm9vYg==", "mzxw6yq", "666f6f62"},
    {"fooba", "Zm9vYmE=", "mzxw6ytb", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "mzxw6ytboi", "666f6f626172"},
};

TEST(EncodingTest, Rfc4648VectorsEncodeAndDecode) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(v.plain);
    // The base64url text is the standard one cut at its first '=': "Zg==" gives "Zg". Without
    // padding find returns npos and substr keeps everything. This works because no vector contains
    // a digit on which the two alphabets differ.
    std::string url(v.base64.substr(0, v.base64.find('=')));
    EXPECT_EQ(Base64StdEncode(AsSpan(v.plain)), v.base64);
    EXPECT_EQ(Base64UrlEncode(v.plain), url);
    EXPECT_EQ(Base32LowerEncode(AsSpan(v.plain)), v.base32);
    EXPECT_EQ(HexEncode(v.plain), v.hex);

    auto std_dec = Base64StdDecode(v.base64);
    ASSERT_TRUE(std_dec.has_value()) << std_dec.error().Text();
    EXPECT_EQ(AsString(*std_dec), v.plain);
    auto url_dec = Base64UrlDecode(url);
    ASSERT_TRUE(url_dec.has_value()) << url_dec.error().Text();
    EXPECT_EQ(AsString(*url_dec), v.plain);
    auto b32_dec = Base32LowerDecode(v.base32);
    ASSERT_TRUE(b32_dec.has_value()) << b32_dec.error().Text();
    EXPECT_EQ(AsString(*b32_dec), v.plain);
    auto hex_dec = HexDecode(v.hex);
    ASSERT_TRUE(hex_dec.has_value()) << hex_dec.error().Text();
    EXPECT_EQ(AsString(*hex_dec), v.plain);
  }
}

TEST(EncodingTest, AlphabetsDifferWhereTheyShould) {
  // In groups of six bits these bytes are 111110 111111 111110 111111, that is 62, 63, 62, 63:
  // just the two digits that the base64 alphabets write differently.
  const Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64UrlEncode(b), "-_-_");
  EXPECT_EQ(Base64StdEncode(b), "+/+/");
  EXPECT_EQ(HexEncode(b), "fbffbf");
  // Upper and lower case are mixed even within a byte, since HexDecode folds case where the other
  // decoders refuse it.
  auto upper = HexDecode("FBfFbF");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, b);
}

// The last two values decode the same standard base64 as kStd, through the other entry points.
// Failure messages print a codec as its number in this order, counted from 0.
enum class Codec { kUrl, kStd, kHex, kBase32, kStdInPlace, kStdStream };

// Standard base64 decoded in a copy of the text, as its own first bytes.
Result<Bytes> DecodeInPlace(std::string_view text) {
  // The decoder overwrites its input, so it gets a copy and the caller's text stays usable.
  std::string buf(text);
  auto n = Base64StdDecodeInPlace(buf);
  if (!n) return Fail(n.error());
  // Checked before the length is used, because an iterator past the end of the buffer would be
  // undefined behaviour.
  if (*n > buf.size()) return Fail(Error::New("decoded past the text"));
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

// Standard base64 fed to a stream in pieces of `piece` characters.
Result<Bytes> DecodeStreamed(std::string_view text, size_t piece) {
  Base64StdStream stream;
  std::string out;
  // substr shortens the last piece to what is left. An empty text is never fed, so Finish alone
  // has to accept it. `piece` must not be zero, or the loop would not advance.
  for (size_t at = 0; at < text.size(); at += piece) stream.Feed(text.substr(at, piece), out);
  if (auto st = stream.Finish(out); !st) return Fail(st.error());
  return Bytes(out.begin(), out.end());
}

// The stream gives what the whole text gives, whatever its pieces: one
// character at a time, pieces that end inside a group, and the text whole.
Result<Bytes> DecodeStreamedEveryWay(std::string_view text) {
  // The text in one piece is the reference for the others; max keeps the piece size above zero for
  // an empty text.
  auto whole = DecodeStreamed(text, std::max<size_t>(text.size(), 1));
  // Pieces of 1, 3 and 5 make groups straddle two or more Feeds. Pieces of 8 end on a group
  // boundary, so a full group waits in the stream until the next Feed shows that it was not the
  // last.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{5}, size_t{8}}) {
    auto got = DecodeStreamed(text, piece);
    // Both must succeed or both fail; then the bytes are compared, or else the error texts, so a
    // fault reported in a different order is noticed too.
    if (got.has_value() != whole.has_value() || (got && *got != *whole) ||
        (!got && got.error().Text() != whole.error().Text())) {
      // This text matches no decoder's message, so a caller that expects success or a particular
      // refusal fails and shows the piece size.
      return Fail(Error::New(fmt::format("pieces of {} decode otherwise", piece)));
    }
  }
  return whole;
}

// The switch has no default, which lets a compiler warn about a Codec value added without a case;
// the return after it serves values outside the enum.
Result<Bytes> Decode(Codec c, std::string_view text) {
  switch (c) {
    case Codec::kUrl: return Base64UrlDecode(text);
    case Codec::kStd: return Base64StdDecode(text);
    case Codec::kHex: return HexDecode(text);
    case Codec::kBase32: return Base32LowerDecode(text);
    case Codec::kStdInPlace: return DecodeInPlace(text);
    case Codec::kStdStream: return DecodeStreamedEveryWay(text);
  }
  return Fail(Error::New("unreachable"));
}

// `message` is the whole error text, compared for equality, so rewording an error in the decoders
// means changing this table.
struct Refused {
  Codec codec;
  std::string_view text;
  std::string_view message;
};

TEST(EncodingTest, RefusesEverythingButTheCanonicalText) {
  // Each message shows which check refuses the text. "Z" leaves six bits pending, a whole digit's
  // worth, so the length is wrong. "Zh" is 011001 100001: after one byte the bits 0001 remain and
  // are not zero. For standard base64 the length comes first, so "Zg===" with its five characters
  // fails there, while "====" passes it, loses two '=' as padding and fails on the other two.
  const Refused cases[] = {
      // base64url
      {Codec::kUrl, "Zg==", "encoding: invalid base64url character"},
      {Codec::kUrl, "Zg=", "encoding: invalid base64url character"},
      {Codec::kUrl, "Zm9v YmFy", "encoding: invalid base64url character"},
      {Codec::kUrl, "Zm9v\nYmFy", "encoding: invalid base64url character"},
      {Codec::kUrl, " Zg", "encoding: invalid base64url character"},
      {Codec::kUrl, "+/+/", "encoding: invalid base64url character"},
      {Codec::kUrl, "Zm9v.", "encoding: invalid base64url character"},
      {Codec::kUrl, std::string_view("Zm\0v", 4), "encoding: invalid base64url character"},
      {Codec::kUrl, "Zm9v\xc3\xa9", "encoding: invalid base64url character"},
      {Codec::kUrl, "Z", "encoding: invalid base64url length"},
      {Codec::kUrl, "Zm9vY", "encoding: invalid base64url length"},
      {Codec::kUrl, "Zh", "encoding: non-canonical base64url trailing bits"},
      {Codec::kUrl, "Zm9", "encoding: non-canonical base64url trailing bits"},
      {Codec::kUrl, "Zm_", "encoding: non-canonical base64url trailing bits"},
      // standard base64
      {Codec::kStd, "Zg", "encoding: invalid base64 length"},
      {Codec::kStd, "Zg=", "encoding: invalid base64 length"},
      {Codec::kStd, "Zm9vYg=", "encoding: invalid base64 length"},
      {Codec::kStd, "Zg===", "encoding: invalid base64 length"},
      {Codec::kStd, "====", "encoding: invalid base64 character"},
      {Codec::kStd, "Z===", "encoding: invalid base64 character"},
      {Codec::kStd, "Zg=A", "encoding: invalid base64 character"},
      {Codec::kStd, "Zm9v====", "encoding: invalid base64 character"},
      {Codec::kStd, "Zg==Zg==", "encoding: invalid base64 character"},
      {Codec::kStd, "-_-_", "encoding: invalid base64 character"},
      {Codec::kStd, "Zm9vYg\r\n", "encoding: invalid base64 character"},
      {Codec::kStd, "Zh==", "encoding: non-canonical base64 trailing bits"},
      {Codec::kStd, "Zm9=", "encoding: non-canonical base64 trailing bits"},
      // hex
      {Codec::kHex, "6", "encoding: invalid hex length"},
      {Codec::kHex, "666", "encoding: invalid hex length"},
      {Codec::kHex, "6g", "encoding: invalid hex character"},
      {Codec::kHex, "0x66", "encoding: invalid hex character"},
      {Codec::kHex, " 66 ", "encoding: invalid hex character"},
      {Codec::kHex, "+6", "encoding: invalid hex character"},
      // base32
      {Codec::kBase32, "MY", "encoding: invalid base32 character"},
      {Codec::kBase32, "my======", "encoding: invalid base32 character"},
      {Codec::kBase32, "m1", "encoding: invalid base32 character"},
      {Codec::kBase32, "m8", "encoding: invalid base32 character"},
      {Codec::kBase32, "my ", "encoding: invalid base32 character"},
      {Codec::kBase32, "m", "encoding: invalid base32 length"},
      {Codec::kBase32, "mzx", "encoding: invalid base32 length"},
      {Codec::kBase32, "mzxw6y", "encoding: invalid base32 length"},
      {Codec::kBase32, "mzxw6ytbm", "encoding: invalid base32 length"},
      {Codec::kBase32, "mz", "encoding: non-canonical base32 trailing bits"},
      {Codec::kBase32, "mzxr", "encoding: non-canonical base32 trailing bits"},
      {Codec::kBase32, "mzxw7", "encoding: non-canonical base32 trailing bits"},
      {Codec::kBase32, "mzxw6yr", "encoding: non-canonical base32 trailing bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "codec " << static_cast<int>(c.codec) << " input \"" << c.text << "\"");
    auto got = Decode(c.codec, c.text);
    ASSERT_FALSE(got.has_value());
    // The ASSERT above ends the test at the first text that is wrongly accepted, so error() is
    // read only on a failure.
    EXPECT_EQ(got.error().Text(), c.message);
    // Decoding in place or in pieces refuses the same texts the same way.
    if (c.codec != Codec::kStd) continue;
    for (Codec other : {Codec::kStdInPlace, Codec::kStdStream}) {
      auto again = Decode(other, c.text);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().Text(), c.message);
    }
  }
}

// Whole groups are decoded apart from the tail: a foreign character is
// refused wherever it stands, in the first group, a middle one, the last
// whole one or the tail, and in any of a group's four places.
TEST(EncodingTest, RefusesAForeignCharacterAtEveryPlaceOfALongText) {
  // 39 bytes are 13 groups of three, which gives 52 digits and no padding. The standard text
  // therefore ends in a full group, and the url text gets its short tail from the two digits
  // appended to it.
  std::vector<uint8_t> bytes(39);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  const std::string std64 = Base64StdEncode(bytes);  // 52 characters, no padding
  const std::string url64 = Base64UrlEncode(bytes) + "Zg";  // a tail of two
  for (const auto& [codec, text] : {std::pair{Codec::kStd, std64}, std::pair{Codec::kStdInPlace, std64},
                                    std::pair{Codec::kStdStream, std64}, std::pair{Codec::kUrl, url64}}) {
    // The untouched text must decode first; otherwise the refusals below would prove nothing about
    // the changed character.
    ASSERT_TRUE(Decode(codec, text).has_value());
    for (size_t i = 0; i < text.size(); ++i) {
      // '*' is in neither alphabet, '=' is foreign except as padding, '\xff' is negative where
      // char is signed and so tests the table index, and NUL must not end the text early.
      for (char bad : {'*', '=', '\xff', '\0'}) {
        std::string t = text;
        t[i] = bad;
        // One '=' at the very end of standard base64 is well-formed padding. Whether such a text
        // decodes then depends on the filler bits of the digit before it, so no fixed outcome can
        // be expected.
        if (codec != Codec::kUrl && bad == '=' && i + 1 == t.size()) continue;  // padding
        auto got = Decode(codec, t);
        ASSERT_FALSE(got.has_value()) << i << " " << static_cast<int>(bad);
        // "invalid" occurs in the character and length errors but not in the one for trailing
        // bits, so a foreign character mistaken for bad filler bits fails here.
        EXPECT_NE(got.error().Text().find("invalid"), std::string::npos) << got.error().Text();
      }
    }
  }
}

// Encoding then decoding gives the bytes back at every length, so every
// tail shape (1, 2 or 3 bytes past a base64 group, 1 to 4 past a base32
// group) is exercised many times.
TEST(EncodingTest, LowerHexIsExactlyWhatHexEncodeWrites) {
  // 32 characters give 64 digits, the size of a SHA-256 digest.
  const std::string digest = HexEncode(std::string_view("0123456789abcdef0123456789abcdef"));
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_TRUE(IsLowerHex(digest, 64));
  struct Case {
    std::string text;
    size_t digits;
  };
  // The texts that are 64 long pass the size check and are refused for a single character; the
  // others are refused for their size.
  const Case refused[] = {
      {digest.substr(1), 64},                              // one short
      {digest + "0", 64},                                  // one long
      {fmt::format("A{}", digest.substr(1)), 64},          // upper case
      {fmt::format("g{}", digest.substr(1)), 64},          // not a digit
      {std::string(63, '0') + " ", 64},                    // space
      {std::string("0\0", 2) + std::string(62, '0'), 64},  // NUL
      {"", 64},
  };
  for (const auto& c : refused) EXPECT_FALSE(IsLowerHex(c.text, c.digits)) << c.text;
  // With zero digits asked for, the empty text matches: the size is right and no character is left
  // to fail.
  EXPECT_TRUE(IsLowerHex("", 0));
}

TEST(EncodingTest, RoundTripsRandomBytesOfEveryLengthUpTo300) {
  // The seed is fixed and the standard defines the generator's output, so each run tests the same
  // bytes.
  std::mt19937 rng(20261217);
  for (size_t n = 0; n <= 300; ++n) {
    SCOPED_TRACE(n);
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());

    const std::string url = Base64UrlEncode(data);
    const std::string std64 = Base64StdEncode(data);
    const std::string b32 = Base32LowerEncode(data);
    const std::string hex = HexEncode(data);
    // The digits needed, rounded up; padded base64 rounds to whole groups instead. For n = 4 the
    // 32 bits take 6 base64url digits, 8 padded characters, 7 base32 digits and 8 hex digits.
    EXPECT_EQ(url.size(), (n * 8 + 5) / 6);
    EXPECT_EQ(std64.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(b32.size(), (n * 8 + 4) / 5);
    EXPECT_EQ(hex.size(), 2 * n);

    auto url_dec = Base64UrlDecode(url);
    auto std_dec = Base64StdDecode(std64);
    auto in_place = DecodeInPlace(std64);
    auto streamed = DecodeStreamedEveryWay(std64);
    auto b32_dec = Base32LowerDecode(b32);
    auto hex_dec = HexDecode(hex);
    // Asserted together, ahead of the comparisons, so that no failed result is dereferenced.
    ASSERT_TRUE(url_dec && std_dec && in_place && streamed && b32_dec && hex_dec);
    EXPECT_EQ(*url_dec, data);
    EXPECT_EQ(*std_dec, data);
    EXPECT_EQ(*in_place, data);
    EXPECT_EQ(*streamed, data);
    EXPECT_EQ(*b32_dec, data);
    EXPECT_EQ(*hex_dec, data);
  }
}

// Exhaustive over the last character of one- and two-byte texts: exactly
// one character is accepted for each byte string, whatever the tail shape.
TEST(EncodingTest, EachShortByteStringHasExactlyOneText) {
  using Encoder = std::string (*)(std::span<const uint8_t>);
  // Pairs an encoder with the codec that reads its output. Hex is left out because its decoder
  // accepts two cases of a letter, so a byte string can have more than one text.
  struct Form {
    Encoder encode;
    Codec codec;
  };
  const Form forms[] = {
      {[](std::span<const uint8_t> d) { return Base64UrlEncode(d); }, Codec::kUrl},
      {Base64StdEncode, Codec::kStd},
      {Base32LowerEncode, Codec::kBase32},
  };
  std::vector<Bytes> samples;
  for (int v = 0; v < 256; ++v) samples.push_back({static_cast<uint8_t>(v)});
  // Every 97th two-byte value, 676 in all, keeps the run short. As 97 is odd, the low byte still
  // goes through all its values.
  for (int v = 0; v < 256 * 256; v += 97) samples.push_back({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  for (const auto& form : forms) {
    for (const Bytes& data : samples) {
      const std::string text = form.encode(data);
      // The last digit, not the last character: in "Zg==" this is index 1, and the padding behind
      // it stays in place. The samples are never empty, so a digit is always found.
      const size_t last = text.find_last_not_of('=');
      int hits = 0;
      for (int c = 0; c < 256; ++c) {
        std::string t = text;
        t[last] = static_cast<char>(c);
        // Decoding alone is not enough for a hit. For "Zg==" the digits A, Q, g and w all have
        // zero filler bits and decode, but only g gives 0x66 back; w gives 0x67.
        if (auto d = Decode(form.codec, t); d && *d == data) ++hits;
      }
      EXPECT_EQ(hits, 1) << "codec " << static_cast<int>(form.codec) << " text " << text;
    }
  }
}

TEST(EncodingTest, PercentDecodeTakesEscapesOfEitherCaseAndRefusesBrokenOnes) {
  struct Case {
    std::string_view text;
    bool plus_is_space;
    std::optional<std::string> want;
  };
  // An escaped plus stays a plus even when '+' means a space, as "a+b%2B" shows. The empty text is
  // a success with an empty result, distinct from nullopt. In "%%41" the second '%' stands where a
  // hex digit must be, so it does not start a new escape.
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"%e4%B8%ad", false, "\xe4\xb8\xad"},
      {"%00", false, std::string(1, '\0')},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"", false, ""},
      {"100%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%4g", false, std::nullopt},
      {"%%41", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.text, c.plus_is_space), c.want) << c.text;
  }
}

TEST(EncodingTest, FormEscapeKeepsTheUnreservedAndDecodesBack) {
  // The two bytes of the accented letter are escaped one by one, and the plus is escaped because a
  // bare '+' stands for a space.
  EXPECT_EQ(FormEscape("a b+c/\xc3\xa9~-_."), "a+b%2Bc%2F%C3%A9~-_.");
  // The explicit length keeps the leading NUL, at which a plain literal would end.
  EXPECT_EQ(FormEscape(std::string("\0&=?#%", 6)), "%00%26%3D%3F%23%25");
  EXPECT_EQ(FormEscape(""), "");
  // All 256 byte values in one string. Decoding needs plus_is_space, since FormEscape writes the
  // space as '+'; without it the space would come back as a plus.
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(PercentDecode(FormEscape(all), true), all);
}

}  // namespace
}  // namespace kivo::encoding
