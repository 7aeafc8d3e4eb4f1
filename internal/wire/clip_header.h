// The clip header: what a peer announces before it sends clipboard content.
//
// A header names the clip, its origin device, its time and content hash, and
// lists the parts that follow in body order. Validate holds the fixed limits
// every receiver applies before it reads a single body byte; Fits applies
// the user's configured limits on top. Names and identifiers that came from
// outside are made safe here too (SafeName, SanitizeTraceParent).
//
// Thread-safety: values and pure functions (NewID reads the system's random
// source).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/wire/json_fields.h"
#include "sourceapp/application.h"

namespace kivo::wire {

inline constexpr size_t kMaxParts = 4096;
inline constexpr int64_t kMaxFmtPart = int64_t{64} << 20;
inline constexpr int64_t kMaxFilePart = int64_t{4} << 30;
inline constexpr int64_t kMaxImagePart = int64_t{128} << 20;
inline constexpr int64_t kMaxPackedOverhead = int64_t{1} << 20;
inline constexpr int64_t kMaxClipTotal = int64_t{4} << 30;

inline constexpr std::string_view kKindFmt = "fmt";
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindImage = "image";

inline constexpr std::string_view kIntentAutomatic = "automatic";
inline constexpr std::string_view kIntentExplicit = "explicit";

// True for the six MIME types sent as original image files.
bool IsOriginalImageType(std::string_view mime);

// One announced part.
struct PartMeta {
  std::string kind;  // "fmt", "file" or "image"
  std::string name;  // MIME format, file name or image MIME type
  int64_t size = 0;  // bytes (a packed image: unpacked size)
  int64_t zstd_bytes = 0;  // packed length on the wire, 0 when not packed

  // Bytes of this part on the wire.
  int64_t BodySize() const { return zstd_bytes > 0 ? zstd_bytes : size; }
  bool operator==(const PartMeta&) const = default;
};

// Configured limits checked by Fits.
struct Limits {
  int64_t file = 0;   // largest "file" part
  int64_t total = 0;  // largest sum of part sizes
};

// The "clip" record.
struct Clip {
  uint64_t send_seq = 0;
  std::string send_intent;
  bool hedged = false;
  bool framed = false;
  std::optional<sourceapp::Application> source_application;
  std::string traceparent;
  std::string t = "clip";
  std::string id;
  std::string origin;
  int64_t ts = 0;
  std::string hash;
  std::vector<PartMeta> parts;

  // The fixed rules; the first failure is returned.
  Status Validate() const;
  Status Fits(const Limits& limits) const;

  // One short text or small PNG that may travel directly and via the relay.
  bool HedgeEligible() const;
  // SHA-256 (hex) of the JSON form with `hedged` set and no trace context:
  // the same for both copies of a hedged clip. Empty when it cannot be
  // serialised.
  std::string HedgeView() const;

  jsonfields::OJson ToJson() const;
  bool operator==(const Clip&) const = default;
};

// Reads a clip header from a control frame's JSON text. Refuses wrong member
// types and a negative time; the limits are Validate's job.
Result<Clip> ParseClip(std::string_view json);

// 16 random bytes as 32 lower-case hex digits.
std::string NewID();

// The value when it is a valid version-00 W3C trace context, else "".
std::string SanitizeTraceParent(std::string_view value);

// A name safe as one path element: backslashes become slashes, NULs go, only
// the last element is kept; "", ".", ".." and "/" become "file".
std::string SafeName(std::string_view name);

}  // namespace kivo::wire
