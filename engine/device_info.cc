/*
 * Turns device facts into JSON and back, folds unknown values and checks names. Parsing keeps each
 * string as received, so a caller that needs a known kind or OS has to run NormalizeDeviceInfo
 * afterwards.
 */
#include "engine/device_info.h"

#include "engine/settings.h"
#include "internal/textutil/utf8.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace kivo::engine {

namespace {

constexpr std::array kKinds = {kDeviceKindPhone, kDeviceKindTablet, kDeviceKindComputer,
                               kDeviceKindUnknown};
constexpr std::array kOSes = {kDeviceOSIOS,     kDeviceOSLinux,   kDeviceOSMacOS,
                              kDeviceOSAndroid, kDeviceOSWindows, kDeviceOSUnknown};

template <class List>
std::string Known(const List& list, const std::string& v, std::string_view fallback) {
  // The match is exact and case-sensitive: "ios" stays, while "iOS" becomes the fallback.
  bool ok = std::find(list.begin(), list.end(), std::string_view(v)) != list.end();
  return std::string(ok ? std::string_view(v) : fallback);
}

}  // namespace

DeviceInfo NormalizeDeviceInfo(const DeviceInfo& info) {
  return DeviceInfo{.kind = Known(kKinds, info.kind, kDeviceKindUnknown),
                    .os = Known(kOSes, info.os, kDeviceOSUnknown)};
}

nlohmann::json DeviceInfoToJson(const DeviceInfo& info) {
  return nlohmann::json{{"kind", info.kind}, {"os", info.os}};
}

Result<DeviceInfo> DeviceInfoFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::New("json: device info must be an object"));
  DeviceInfo out;
  for (auto [key, field] : {std::pair{"kind", &out.kind}, std::pair{"os", &out.os}}) {
    auto it = j.find(key);
    // A missing or null field stays empty, which normalising later turns into "unknown"; other
    // keys are ignored.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Fail(Error::New(std::string("json: field \"") + key + "\" must be a string"));
    }
    *field = it->get<std::string>();
  }
  return out;
}

bool ValidDeviceName(std::string_view name) {
  if (name.size() > kMaxDeviceNameBytes || !textutil::ValidUtf8(name)) return false;
  if (textutil::TrimSpace(name).size() != name.size()) return false;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const size_t n = textutil::DecodeCodePoint(name, i, cp);
    // A zero length would leave i where it is and loop forever.
    if (n == 0) return false;
    // Tests code points, not bytes: U+2713 is E2 9C 93, and its last two bytes would wrongly count
    // as control characters.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += n;
  }
  return true;
}

}  // namespace kivo::engine
