// Image capture: which image a clipboard offer list should be read as, how
// many bytes it may have, and whether the bytes are a whole image of the
// type they claim.
//
// Seven types are known by their canonical MIME types: image/png,
// image/jpeg, image/tiff, image/gif, image/webp, image/heic, image/heif.
// Failures are reason codes (Code): "unsupported", "limit_exceeded",
// "invalid_argument", "unavailable"; the caller turns a non-empty code into
// an error. Every function here is pure apart from reading its stream, and
// reads at most `size` + 1 bytes of it.
//
// Thread-safety: no state; any function may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wire/stream.h"

namespace kivo::imagecapture {

using Code = std::string;
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kLimitExceeded = "limit_exceeded";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kUnavailable = "unavailable";

inline constexpr int64_t kPngCeiling = 64 << 20;
inline constexpr int64_t kImageCeiling = 128 << 20;

struct Offer {
  std::string token;  // exactly as the clipboard offered it
};

inline constexpr std::string_view kActionNone = "none";
inline constexpr std::string_view kActionReject = "reject";
inline constexpr std::string_view kActionReadEncoded = "read_encoded";

struct Decision {
  std::string action = std::string(kActionNone);
  std::string mime;   // canonical type of the chosen offer
  std::string token;  // the chosen offer's token, to request unchanged
  int index = -1;
  int64_t max_bytes = 0;
  Code code;          // reason of a "reject"
};

// The canonical type of an offered name ("image/x-png; q=1 " is
// "image/png"), or empty.
std::string CanonicalMIME(std::string_view name);
// Whether the name denotes an image at all ("image/bmp" does).
bool IsImageOffer(std::string_view name);
// The size ceiling of a canonical type; 0 for anything else.
int64_t Ceiling(std::string_view canonical);
// The offer to read: the accepted type that sorts first (so "image/gif"
// wins over "image/jpeg" over "image/png"), the earlier of two offers of
// one type. `limit` > 0 lowers the ceiling; a negative one is refused.
Decision Choose(const std::vector<Offer>& offers, const std::vector<std::string>& accepted, int64_t limit);
// The canonical type the first bytes show, or empty. `size` is the whole
// stream's length (WebP's RIFF size and TIFF's offsets are checked on it).
std::string HeaderMIME(std::span<const uint8_t> head, int64_t size);
// Empty when the stream starts like an image of `mime`.
Code Validate(std::string_view mime, wire::Reader& r, int64_t size);
// Empty when the stream is a whole image of `mime`, exactly `size` bytes:
// GIF blocks, WebP chunks and HEIF boxes are walked to the end; PNG, JPEG
// and TIFF are checked by their headers.
Code ValidateComplete(std::string_view mime, wire::Reader& r, int64_t size);

}  // namespace kivo::imagecapture
