// Byte-to-text encodings used on the wire and on disk.
//
// Every decoder is strict: the alphabet only (no white space), and the
// unused low bits of the last character must be zero, so every byte string
// has exactly one accepted text form (hex, which also takes upper case, is
// the exception). Error messages start with "encoding: " and never quote
// the input.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::encoding {

using Bytes = std::vector<uint8_t>;

std::string Base64UrlEncode(std::span<const uint8_t> data);
inline std::string Base64UrlEncode(std::string_view s) {
  return Base64UrlEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Fails on any other character, padding, or non-canonical trailing bits.
Result<Bytes> Base64UrlDecode(std::string_view text);

// Standard base64 with padding (RFC 4648 section 4), for formats that use it.
// Decoding requires the padding exactly as the encoder writes it.
std::string Base64StdEncode(std::span<const uint8_t> data);
Result<Bytes> Base64StdDecode(std::string_view text);
// The same decoding into the text's own first bytes (a large body's data
// then needs no second buffer); the decoded length, or the same failure
// Base64StdDecode gives, after which the text's bytes are unspecified.
Result<size_t> Base64StdDecodeInPlace(std::span<char> text);

// The same decoding of a text that arrives in pieces (a request body read
// a buffer at a time), so neither the text nor its bytes need be held
// whole: Feed takes the next piece of any size and appends the bytes of
// every group known not to be the last; Finish decodes the last group and
// gives exactly the result Base64StdDecode gives for the whole text (its
// bytes are what the Feeds and Finish appended, its failure the same one).
// Once a foreign character is seen nothing more is decoded.
class Base64StdStream {
 public:
  void Feed(std::string_view piece, std::string& out);
  Status Finish(std::string& out);

 private:
  char pending_[4] = {};
  size_t pending_size_ = 0;
  uint64_t length_ = 0;
  bool foreign_ = false;
};

// Lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> data);
inline std::string HexEncode(std::string_view s) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Accepts lower- and upper-case digits; fails on odd length or other characters.
Result<Bytes> HexDecode(std::string_view text);
// Whether `text` is exactly `digits` lower-case hexadecimal digits, the form
// HexEncode writes (a SHA-256 digest is 64).
bool IsLowerHex(std::string_view text, size_t digits);

// RFC 4648 base32, lower-case, no padding (device ids use it). Decoding
// refuses upper case and padding.
std::string Base32LowerEncode(std::span<const uint8_t> data);
Result<Bytes> Base32LowerDecode(std::string_view text);

// URL percent-decoding: "%XY" (either case) becomes its byte, and with
// `plus_is_space` (form and query encoding) '+' becomes a space. nullopt for
// a '%' without two hex digits after it. The bytes are not checked as UTF-8.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);
// Form encoding of one query key or value: letters, digits and - _ . ~
// kept, a space as '+', every other byte as %XX (upper-case hex).
std::string FormEscape(std::string_view s);

}  // namespace kivo::encoding
