// The two small framings a relay transfer carries, and the chunk
// availability bitmap relay events exchange.
//
// Single frame (body of an inline or direct upload): 4-byte big-endian
// length J, the envelope JSON (1 to 262,144 bytes), then the payload.
// Plaintext header (start of a transfer's plaintext): 4-byte big-endian
// length H, then the clip header JSON (1 to 1,048,576 bytes).
//
// Bitmap: ceil(n / 8) bytes for n chunks; chunk i is bit i mod 8 of byte
// i / 8, least significant first; bits past chunk n - 1 are zero.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/relaycrypto/envelope.h"
#include "internal/wire/clip_header.h"
#include "internal/wire/stream.h"

namespace kivo::relaycrypto {

inline constexpr size_t kMaxEnvelopeJSON = 262'144;
inline constexpr size_t kMaxHeaderJSON = 1'048'576;

Result<std::vector<uint8_t>> EncodeSingleFrame(std::span<const uint8_t> payload, const Envelope& e);
// The counterpart the relay side (and the tests' relay) reads: the
// envelope and where the payload starts. kInvalidEnvelope for a frame that
// is short, whose length is out of bounds, or whose JSON does not decode.
struct SingleFrame {
  Envelope envelope;
  std::span<const uint8_t> payload;
};
Result<SingleFrame> DecodeSingleFrame(std::span<const uint8_t> frame);

// kInvalidInput for a clip that fails its validation or whose JSON is too
// long.
Result<std::vector<uint8_t>> EncodePlaintextHeader(const wire::Clip& clip);
// Consumes exactly the header's bytes; read errors (kEOF and kUnexpectedEOF
// included) are returned as they are, a bad length or clip is
// kInvalidEnvelope.
Result<wire::Clip> ReadPlaintextHeader(wire::Reader& r);

using Bitmap = std::vector<uint8_t>;

// n zero bits for 1 <= n <= 4096, else an empty bitmap.
Bitmap NewBitmap(int64_t n);
// Out-of-range (or negative) indexes change nothing / read as unset.
void SetBit(Bitmap& b, int64_t i);
void ClearBit(Bitmap& b, int64_t i);
bool HasBit(const Bitmap& b, int64_t i);
int64_t CountBits(const Bitmap& b, int64_t n);
std::string EncodeBitmap(const Bitmap& b);
// kInvalidInput unless n is 1 to 4096 and the text is the unpadded base64url
// of exactly ceil(n / 8) bytes with no bit set past chunk n - 1.
Result<Bitmap> DecodeBitmap(std::string_view text, int64_t n);

}  // namespace kivo::relaycrypto
