/*
 * Checks the framings byte by byte and the bitmap rules at their limits. Valid values are built by
 * two small helpers, encoded, compared with the expected layout and decoded again. Malformed input
 * is written by hand, because the encoders would not produce it, and each refusal is matched to
 * its error kind. That keeps a bad length or bad JSON apart from a stream that simply ends early.
 */
#include "internal/relaycrypto/frames.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/encoding/encoding.h"
#include "internal/relaycrypto/errors.h"

namespace kivo::relaycrypto {
namespace {

// Leaves sender_id unset, which the padding step of the layout test relies on.
Envelope SmallEnvelope() {
  Envelope e;
  e.v = 1;
  e.transfer_id = "0123456789abcdef";
  e.chunk_hashes = {"a"};
  return e;
}

TEST(SingleFrameTest, LayoutAndBounds) {
  Envelope e = SmallEnvelope();
  std::vector<uint8_t> payload = {9, 8, 7};
  auto f = EncodeSingleFrame(payload, e);
  ASSERT_TRUE(f.has_value());
  std::string json = e.ToJson().dump();
  ASSERT_EQ(f->size(), 4 + json.size() + 3);
  // Reads only the two low prefix bytes, which is enough while the JSON stays under 65,536 bytes.
  EXPECT_EQ((size_t{(*f)[2]} << 8) | (*f)[3], json.size());
  EXPECT_EQ(std::string(f->begin() + 4, f->begin() + 4 + json.size()), json);
  auto d = DecodeSingleFrame(*f);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->envelope, e);
  EXPECT_EQ(std::vector<uint8_t>(d->payload.begin(), d->payload.end()), payload);

  // Pad the JSON to exactly 300 bytes: the prefix is 00 00 01 2C.
  e.sender_id.assign(300 - json.size(), 's');
  // json.size() was measured with sender_id unset. The total comes to 300 only because the JSON
  // already carries that key with an empty value, so each 's' adds one byte.
  f = EncodeSingleFrame({}, e);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(std::vector<uint8_t>(f->begin(), f->begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0x2c}));

  // The id alone is one byte over the 262,144 limit, before the rest of the JSON is counted.
  e.sender_id.assign(262'145, 's');
  EXPECT_TRUE(EncodeSingleFrame({}, e).error().Is(kInvalidEnvelope));

  // In order: a prefix of three bytes, a zero length, 5 bytes announced with 2 present, 0x00040001
  // = 262,145 which is over the limit, and complete JSON that is an array instead of an object.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{0, 0, 0}, std::vector<uint8_t>{0, 0, 0, 0},
                                   std::vector<uint8_t>{0, 0, 0, 5, '{', '}'}, std::vector<uint8_t>{0, 4, 0, 1, '{'},
                                   std::vector<uint8_t>{0, 0, 0, 2, '[', ']'}}) {
    EXPECT_TRUE(DecodeSingleFrame(bad).error().Is(kInvalidEnvelope));
  }
}

// A clip that passes validation, so that a test can spoil one field at a time. It does not set t,
// yet the reader insists on "clip", so the round trip also relies on the default of that field.
wire::Clip TextClip() {
  wire::Clip c;
  c.id = "clip-1";
  c.origin = "device";
  c.ts = 1;
  c.hash = std::string(64, 'a');
  c.parts.push_back({"fmt", "text/plain", 5, 0});
  return c;
}

TEST(PlaintextHeaderTest, RoundTripLeavesReaderAfterHeader) {
  auto h = EncodePlaintextHeader(TextClip());
  ASSERT_TRUE(h.has_value());
  std::vector<uint8_t> stream = *h;
  stream.insert(stream.end(), {'h', 'e', 'l', 'l', 'o'});
  wire::MemoryReader r(stream);
  auto c = ReadPlaintextHeader(r);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(*c, TextClip());
  // The five bytes of "hello" must still be unread, since a transfer's content follows its header
  // in the same stream.
  EXPECT_EQ(r.Remaining(), 5u);
}

TEST(PlaintextHeaderTest, Refusals) {
  wire::Clip bad = TextClip();
  bad.parts[0].kind = "bogus";
  EXPECT_TRUE(EncodePlaintextHeader(bad).error().Is(kInvalidInput));

  // Frames arbitrary text without the encoder's checks. Only the two low length bytes are filled
  // in, so it suits JSON of up to 65,535 bytes.
  auto frame = [](std::string json) {
    std::vector<uint8_t> b(4 + json.size());
    b[2] = static_cast<uint8_t>(json.size() >> 8);
    b[3] = static_cast<uint8_t>(json.size());
    std::copy(json.begin(), json.end(), b.begin() + 4);
    return b;
  };
  wire::Clip other = TextClip();
  other.t = "ping";
  std::string other_json = *wire::jsonfields::Dump(other.ToJson());
  std::vector<std::vector<uint8_t>> invalid = {
      frame(other_json),           // t is not "clip"
      {0, 0, 0, 0},                // zero length
      {0, 0x10, 0, 1, '{'},        // over 1 MiB
      frame("{not json"),
  };
  for (const auto& b : invalid) {
    wire::MemoryReader r(b);
    auto c = ReadPlaintextHeader(r);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(kInvalidEnvelope)) << c.error().Text();
  }
  // A stream that ends inside the prefix gives the stream's own error.
  std::vector<uint8_t> cut = {0, 0};
  wire::MemoryReader r(cut);
  auto c = ReadPlaintextHeader(r);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(wire::kUnexpectedEOF));
  // The prefix still announces 12 bytes but 11 follow, so the read of the body fails before any
  // JSON is parsed.
  std::vector<uint8_t> cut_body = frame("{\"t\":\"clip\"}");
  cut_body.pop_back();
  wire::MemoryReader r2(cut_body);
  EXPECT_TRUE(ReadPlaintextHeader(r2).error().Is(wire::kUnexpectedEOF));
}

TEST(BitmapTest, Operations) {
  EXPECT_TRUE(NewBitmap(0).empty());
  EXPECT_TRUE(NewBitmap(4097).empty());
  EXPECT_EQ(NewBitmap(9).size(), 2u);
  Bitmap b = NewBitmap(9);
  SetBit(b, 0);
  SetBit(b, 8);
  SetBit(b, 16);  // outside: no change
  SetBit(b, -1);
  // Chunks 0 and 8 are each the lowest bit of their byte.
  EXPECT_EQ(b, (Bitmap{0x01, 0x01}));
  EXPECT_TRUE(HasBit(b, 8));
  EXPECT_FALSE(HasBit(b, 16));
  EXPECT_FALSE(HasBit(b, -3));
  EXPECT_EQ(CountBits(b, 9), 2);
  EXPECT_EQ(CountBits(b, 8), 1);
  // A count beyond the bitmap stops at the end of the vector.
  EXPECT_EQ(CountBits(b, 100), 2);
  ClearBit(b, 0);
  EXPECT_EQ(CountBits(b, 9), 1);
  EXPECT_EQ(*DecodeBitmap(EncodeBitmap(b), 9), b);
}

TEST(BitmapTest, DecodeRules) {
  auto text = [](Bitmap b) { return encoding::Base64UrlEncode(b); };
  EXPECT_TRUE(DecodeBitmap(text({0xff, 0x01}), 9).has_value());
  // 0x02 in the second byte is chunk 9, one past the last chunk of nine.
  EXPECT_TRUE(DecodeBitmap(text({0xff, 0x02}), 9).error().Is(kInvalidInput));
  EXPECT_TRUE(DecodeBitmap(text({0xff}), 9).error().Is(kInvalidInput));
  EXPECT_TRUE(DecodeBitmap(text({0xff}), 8).has_value());
  EXPECT_TRUE(DecodeBitmap(text({0xff}), 0).error().Is(kInvalidInput));
  // 513 bytes is the right size for 4097 chunks, so only the limit on the count can refuse this.
  EXPECT_TRUE(DecodeBitmap(text(Bitmap(513)), 4097).error().Is(kInvalidInput));
  EXPECT_TRUE(DecodeBitmap(text(Bitmap(512)), 4096).has_value());
  // Both texts stand for the single byte 0xff, the right size for 8 chunks, so the refusal comes
  // from the spelling alone.
  EXPECT_TRUE(DecodeBitmap("/w", 8).error().Is(kInvalidInput));   // standard alphabet
  EXPECT_TRUE(DecodeBitmap("_w==", 8).error().Is(kInvalidInput));  // padded
}

}  // namespace
}  // namespace kivo::relaycrypto
