#include "internal/plugins/builtinsecurity/settings.h"

#include <memory>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "internal/textutil/utf8.h"

namespace kivo::builtinsecurity {
namespace {

using textutil::TrimSpace;

// U+0000..U+001F and U+007F..U+009F (the latter as UTF-8 C2 80..C2 9F).
bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

bool ValidTag(std::string_view tag) {
  return !tag.empty() && TrimSpace(tag).size() == tag.size() && tag.size() <= 64 && textutil::ValidUtf8(tag) &&
         !HasControl(tag);
}

bool Compiles(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError pe;
  std::unique_ptr<icu::RegexPattern> p(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, pe, status));
  return U_SUCCESS(status) && p != nullptr;
}

// The detector's constructor checks, all reported as one message.
bool DetectorAccepts(const Settings& s) {
  int64_t scan = s.max_scan_bytes == 0 ? 65536 : s.max_scan_bytes;
  if (scan < 1024 || scan > 1048576) return false;
  if (s.blocked_apps.size() > 64 || s.allowed_apps.size() > 64 || s.custom_patterns.size() > 32 ||
      s.custom_keywords.size() > 64) {
    return false;
  }
  for (const auto* list : {&s.allowed_apps, &s.blocked_apps}) {
    for (const auto& e : *list) {
      if (e.size() > 256 || TrimSpace(e).empty() || !textutil::ValidUtf8(e) || HasControl(e)) return false;
    }
  }
  for (const auto& p : s.custom_patterns) {
    if (p.empty() || p.size() > 512 || !textutil::ValidUtf8(p) || TrimSpace(p).empty() || !Compiles(p)) {
      return false;
    }
  }
  for (const auto& k : s.custom_keywords) {
    if (k.size() > 128 || TrimSpace(k).empty() || !textutil::ValidUtf8(k) || HasControl(k)) return false;
  }
  return true;
}

std::vector<std::string> CanonicalList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    std::string_view t = TrimSpace(e);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

Status Settings::Validate() const {
  const std::string_view m = mode.empty() ? "block" : std::string_view(mode);
  if (m != "block" && m != "block_sync" && m != "expire") {
    return Fail(Error::New("mode must be block, block_sync or expire"));
  }
  if (expire_seconds != 0 && (expire_seconds < 10 || expire_seconds > 86400)) {
    return Fail(Error::New("expire_seconds must be between 10 and 86400"));
  }
  if (!ValidTag(tag.empty() ? std::string_view("sensitive") : std::string_view(tag))) {
    return Fail(Error::New("invalid sensitive tag"));
  }
  if (max_scan_bytes != 0 && (max_scan_bytes < 1024 || max_scan_bytes > 1048576)) {
    return Fail(Error::New("max_scan_bytes must be between 1024 and 1048576"));
  }
  if (!DetectorAccepts(*this)) return Fail(Error::New("builtin.security: invalid option"));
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
