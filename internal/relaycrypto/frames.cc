/*
 * Writes and reads the length-prefixed JSON framings and keeps chunk bitmaps as plain byte
 * vectors. Both encoders serialise first, check the size against the limit their reader applies,
 * and then put a four-byte big-endian length ahead of the JSON. The frame decoder works on a
 * complete buffer and returns a view into it, while the header reader pulls from a stream and
 * stops right after the JSON. A bitmap knows only its byte length, so the exact chunk count has to
 * be passed in wherever the last byte matters.
 */
#include "internal/relaycrypto/frames.h"

#include <bit>

#include "internal/encoding/encoding.h"
#include "internal/wire/json_fields.h"
#include "internal/relaycrypto/errors.h"

namespace kivo::relaycrypto {
namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads b[0] to b[3] unchecked, so the caller must already hold four bytes.
uint32_t GetU32(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

Result<std::vector<uint8_t>> EncodeSingleFrame(std::span<const uint8_t> payload, const Envelope& e) {
  auto dumped = wire::jsonfields::Dump(e.ToJson());
  if (!dumped) return Fail(dumped.error());
  const std::string& json = *dumped;
  if (json.empty() || json.size() > kMaxEnvelopeJSON) return Fail(kInvalidEnvelope);
  std::vector<uint8_t> out;
  out.reserve(4 + json.size() + payload.size());
  PutU32(out, static_cast<uint32_t>(json.size()));
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<SingleFrame> DecodeSingleFrame(std::span<const uint8_t> frame) {
  if (frame.size() < 4) return Fail(kInvalidEnvelope);
  uint32_t n = GetU32(frame);
  // The size check above keeps frame.size() - 4 from wrapping. For 0 0 0 5 '{' '}' n is 5 but only
  // 2 bytes remain, so the frame is refused.
  if (n == 0 || n > kMaxEnvelopeJSON || frame.size() - 4 < n) return Fail(kInvalidEnvelope);
  std::string_view json(reinterpret_cast<const char*>(frame.data() + 4), n);
  auto e = ParseEnvelope(json);
  if (!e) return Fail(e.error());
  // The payload points into the caller's frame, which must outlive the result.
  return SingleFrame{std::move(*e), frame.subspan(4 + n)};
}

Result<std::vector<uint8_t>> EncodePlaintextHeader(const wire::Clip& clip) {
  if (!clip.Validate()) return Fail(kInvalidInput);
  auto dumped = wire::jsonfields::Dump(clip.ToJson());
  if (!dumped) return Fail(dumped.error());
  const std::string& json = *dumped;
  if (json.empty() || json.size() > kMaxHeaderJSON) return Fail(kInvalidInput);
  std::vector<uint8_t> out;
  out.reserve(4 + json.size());
  PutU32(out, static_cast<uint32_t>(json.size()));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

Result<wire::Clip> ReadPlaintextHeader(wire::Reader& r) {
  uint8_t len[4];
  if (auto s = wire::ReadFull(r, len); !s) return Fail(s.error());
  uint32_t n = GetU32(len);
  // Has to precede the allocation below, which would otherwise take its size straight from the
  // stream.
  if (n == 0 || n > kMaxHeaderJSON) return Fail(kInvalidEnvelope);
  std::string json(n, '\0');
  if (auto s = wire::ReadFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(json.data()), n)); !s)
    return Fail(s.error());
  auto clip = wire::ParseClip(json);
  if (!clip || clip->t != "clip" || !clip->Validate()) return Fail(kInvalidEnvelope);
  return std::move(*clip);
}

Bitmap NewBitmap(int64_t n) {
  if (n < 1 || n > kMaxChunks) return {};
  return Bitmap(static_cast<size_t>((n + 7) / 8), 0);
}

void SetBit(Bitmap& b, int64_t i) {
  // The sign needs its own test: -3 / 8 truncates to 0 and would pass the size check.
  if (i < 0 || static_cast<uint64_t>(i / 8) >= b.size()) return;
  b[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

void ClearBit(Bitmap& b, int64_t i) {
  if (i < 0 || static_cast<uint64_t>(i / 8) >= b.size()) return;
  b[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
}

bool HasBit(const Bitmap& b, int64_t i) {
  if (i < 0 || static_cast<uint64_t>(i / 8) >= b.size()) return false;
  return (b[i / 8] >> (i % 8)) & 1;
}

int64_t CountBits(const Bitmap& b, int64_t n) {
  int64_t count = 0;
  for (int64_t i = 0; i < n && static_cast<uint64_t>(i / 8) < b.size(); i += 8) {
    uint8_t byte = b[i / 8];
    // In a partial last byte only the low n - i bits count: for n = 9 the second byte starts at i
    // = 8 and the mask is (1 << 1) - 1 = 1.
    if (n - i < 8) byte &= static_cast<uint8_t>((1u << (n - i)) - 1);
    count += std::popcount(byte);
  }
  return count;
}

std::string EncodeBitmap(const Bitmap& b) { return encoding::Base64UrlEncode(b); }

Result<Bitmap> DecodeBitmap(std::string_view text, int64_t n) {
  if (n < 1 || n > kMaxChunks) return Fail(kInvalidInput);
  auto raw = encoding::Base64UrlDecode(text);
  if (!raw || raw->size() != static_cast<size_t>((n + 7) / 8)) return Fail(kInvalidInput);
  // With n = 9 the last byte has one usable bit: 0x01 >> 1 is 0 and passes, 0x02 >> 1 is 1 and is
  // refused.
  if (n % 8 != 0 && (raw->back() >> (n % 8)) != 0) return Fail(kInvalidInput);
  return std::move(*raw);
}

}  // namespace kivo::relaycrypto
