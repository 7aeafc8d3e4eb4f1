// Application: which application a clipboard copy came from.
//
// The clipboard reader attaches one to a snapshot; the engine stores its JSON
// encoding with each history item and sends it to peers with the content.
// Every place that accepts a record from outside (local API, peer wire,
// plug-in RPC, relay) runs Validate before use, so Validate is the one
// definition of a well-formed record. The record is optional wherever it is
// used: the absent record (std::nullopt) is valid and encodes to no bytes.
//
// Ownership: a plain value; copies share nothing. Thread-safety: pure
// functions; a record may be read from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::sourceapp {

// Platform names.
inline constexpr std::string_view kPlatformDarwin = "darwin";
inline constexpr std::string_view kPlatformWindows = "windows";
inline constexpr std::string_view kPlatformLinux = "linux";
inline constexpr std::string_view kPlatformAndroid = "android";
inline constexpr std::string_view kPlatformIOS = "ios";

// How the application was determined.
inline constexpr std::string_view kAttributionClipboardOwner = "clipboard_owner";
inline constexpr std::string_view kAttributionSourceMarker = "source_marker";
inline constexpr std::string_view kAttributionForeground = "foreground";

// Bounds of the record's fields.
inline constexpr size_t kMaxTextBytes = 256;
inline constexpr size_t kMaxIconBytes = 16384;
inline constexpr uint32_t kMaxIconSide = 128;

struct Application {
  std::string platform;     // "platform"
  std::string identifier;   // "identifier", required
  std::string name;         // "name", left out when empty
  std::string attribution;  // "attribution"
  std::vector<uint8_t> icon_png;  // "icon_png", base64, left out when empty

  bool operator==(const Application&) const = default;
};

// No error when `app` is absent or well formed; otherwise a plain error with
// one of the fixed messages ("invalid source application platform", ...).
Status Validate(const std::optional<Application>& app);
Status Validate(const Application& app);

// True when `png` is acceptable as an icon: empty, or at most 16 KiB of PNG
// whose declared size is 1..128 pixels on each side and which decodes
// completely without error.
bool ValidIcon(std::span<const uint8_t> png);

// JSON object with the keys in field order; the absent record gives no bytes.
std::string Encode(const std::optional<Application>& app);
// The record read back from Encode's bytes, or nullopt when the bytes are
// empty, not a JSON record of this shape, or fail Validate. Never an error:
// a bad stored record reads as no source application.
std::optional<Application> Decode(std::string_view bytes);

// An independent copy (icon bytes included).
std::optional<Application> Clone(const std::optional<Application>& app);

// The JSON value of a present record, keys in field order (used by records
// that embed one).
nlohmann::ordered_json ToJson(const Application& app);
// Reads the embedded JSON form; fails on wrong member types or bad base64.
// Does not run Validate: callers that accept outside input must.
Result<Application> FromJson(const jsonutil::Json& v);

}  // namespace kivo::sourceapp
