#include "engine/device_info.h"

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
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Fail(Error::New(std::string("json: field \"") + key + "\" must be a string"));
    }
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace kivo::engine
