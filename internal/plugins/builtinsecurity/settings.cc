#include "internal/plugins/builtinsecurity/settings.h"

#include <string_view>

#include "internal/textutil/utf8.h"

namespace kivo::builtinsecurity {
namespace {

using textutil::TrimSpace;

std::vector<std::string> CanonicalList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    std::string_view t = TrimSpace(e);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

bool ValidTag(std::string_view tag) {
  if (tag.empty() || TrimSpace(tag).size() != tag.size() || tag.size() > 64 || !textutil::ValidUtf8(tag)) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    auto c = static_cast<unsigned char>(tag[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < tag.size() && static_cast<unsigned char>(tag[i + 1]) <= 0x9f) return false;
  }
  return true;
}

DetectorOptions Settings::DetectorOpts() const {
  DetectorOptions o;
  o.detect_private_keys = DetectPrivateKeysEnabled();
  o.detect_credentials = DetectCredentialsEnabled();
  o.detect_connection_strings = DetectConnectionStringsEnabled();
  o.detect_tokens_and_jwt = DetectTokensAndJWTEnabled();
  o.detect_password_managers = DetectPasswordManagersEnabled();
  o.detect_sensitive_files = DetectSensitiveFilesEnabled();
  o.max_scan_bytes = EffectiveMaxScanBytes();
  o.blocked_apps = blocked_apps;
  o.allowed_apps = allowed_apps;
  o.custom_patterns = custom_patterns;
  o.custom_keywords = custom_keywords;
  return o;
}

Status Settings::Validate() const {
  const std::string_view m = mode.empty() ? "block" : std::string_view(mode);
  if (m != "block" && m != "block_sync" && m != "expire") {
    return Fail(Error::New("mode must be block, block_sync or expire"));
  }
  if (expire_seconds != 0 && (expire_seconds < 10 || expire_seconds > 86400)) {
    return Fail(Error::New("expire_seconds must be between 10 and 86400"));
  }
  if (!ValidTag(EffectiveTag())) {
    return Fail(Error::New("invalid sensitive tag"));
  }
  if (max_scan_bytes != 0 && (max_scan_bytes < 1024 || max_scan_bytes > 1048576)) {
    return Fail(Error::New("max_scan_bytes must be between 1024 and 1048576"));
  }
  if (auto d = Detector::New(DetectorOpts()); !d) return Fail(d.error());
  return Ok();
}

Settings Settings::Normalized() const {
  Settings n;
  n.mode = mode.empty() ? "block" : mode;
  n.expire_seconds = expire_seconds == 0 ? 300 : expire_seconds;
  n.tag = tag.empty() ? "sensitive" : tag;
  n.max_scan_bytes = max_scan_bytes == 0 ? 65536 : max_scan_bytes;
  auto on = [](const std::optional<bool>& b) { return std::optional<bool>(b.value_or(true)); };
  n.intercept_received = on(intercept_received);
  n.notify = on(notify);
  n.detect_private_keys = on(detect_private_keys);
  n.detect_tokens_and_jwt = on(detect_tokens_and_jwt);
  n.detect_connection_strings = on(detect_connection_strings);
  n.detect_credentials = on(detect_credentials);
  n.detect_password_managers = on(detect_password_managers);
  n.detect_sensitive_files = on(detect_sensitive_files);
  n.blocked_apps = CanonicalList(blocked_apps);
  n.allowed_apps = CanonicalList(allowed_apps);
  n.custom_keywords = CanonicalList(custom_keywords);
  n.custom_patterns = custom_patterns;
  return n;
}

}  // namespace kivo::builtinsecurity
