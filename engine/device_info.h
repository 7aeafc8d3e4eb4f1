// What kind of device this is and which operating system it runs.
//
// Peers report it about themselves and the host gives it for the local
// device; values outside the known sets are kept as "unknown" so that a newer
// peer's kind never breaks an older engine.
//
// Thread-safety: plain value and pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/errors.h"

namespace kivo::engine {

inline constexpr std::string_view kDeviceKindPhone = "phone";
inline constexpr std::string_view kDeviceKindTablet = "tablet";
inline constexpr std::string_view kDeviceKindComputer = "computer";
inline constexpr std::string_view kDeviceKindUnknown = "unknown";

inline constexpr std::string_view kDeviceOSIOS = "ios";
inline constexpr std::string_view kDeviceOSLinux = "linux";
inline constexpr std::string_view kDeviceOSMacOS = "macos";
inline constexpr std::string_view kDeviceOSAndroid = "android";
inline constexpr std::string_view kDeviceOSWindows = "windows";
inline constexpr std::string_view kDeviceOSUnknown = "unknown";

struct DeviceInfo {
  std::string kind;  // "kind"
  std::string os;    // "os"
  bool operator==(const DeviceInfo&) const = default;
};

// Any kind or OS outside the known sets (the empty text included) becomes
// "unknown".
DeviceInfo NormalizeDeviceInfo(const DeviceInfo& info);

nlohmann::json DeviceInfoToJson(const DeviceInfo& info);

// The rule for names users give devices and channels: at most 64 bytes of
// well-formed UTF-8, no white space at either end, no control character
// (U+0000..U+001F, U+007F..U+009F). The empty name is valid (the device
// then shows the name it reports).
// (kMaxDeviceNameBytes is the settings' limit of the own name, the same 64.)
bool ValidDeviceName(std::string_view name);
Result<DeviceInfo> DeviceInfoFromJson(const nlohmann::json& j);

}  // namespace kivo::engine
