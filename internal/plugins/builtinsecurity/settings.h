// The sensitive-content guard's settings as config.toml holds them, their
// check (including the detector's checks of the application lists, custom
// patterns and keywords) and their normalised form, which the configuration
// compares to tell whether a restart is needed.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugins/builtinsecurity/detector.h"

namespace kivo::builtinsecurity {

struct Settings {
  std::string mode;                 // "mode": block (default), block_sync or expire
  int64_t expire_seconds = 0;       // "expire_seconds"; 0 means 300
  std::string tag;                  // "tag"; empty means "sensitive"
  std::optional<bool> intercept_received;         // "intercept_received"
  std::optional<bool> notify;                     // "notify"
  std::optional<bool> detect_private_keys;        // "detect_private_keys"
  std::optional<bool> detect_tokens_and_jwt;      // "detect_tokens_and_jwt"
  std::optional<bool> detect_connection_strings;  // "detect_connection_strings"
  std::optional<bool> detect_credentials;         // "detect_credentials"
  std::optional<bool> detect_password_managers;   // "detect_password_managers"
  std::optional<bool> detect_sensitive_files;     // "detect_sensitive_files"
  int64_t max_scan_bytes = 0;                     // "max_scan_bytes"; 0 means 65536
  std::vector<std::string> blocked_apps;          // "blocked_apps"
  std::vector<std::string> allowed_apps;          // "allowed_apps"
  std::vector<std::string> custom_patterns;       // "custom_patterns"
  std::vector<std::string> custom_keywords;       // "custom_keywords"

  bool operator==(const Settings&) const = default;

  Status Validate() const;
  Settings Normalized() const;

  // The values in effect, defaults resolved.
  std::string EffectiveMode() const { return mode.empty() ? "block" : mode; }
  int64_t EffectiveExpireSeconds() const { return expire_seconds == 0 ? 300 : expire_seconds; }
  std::string EffectiveTag() const { return tag.empty() ? "sensitive" : tag; }
  int64_t EffectiveMaxScanBytes() const { return max_scan_bytes == 0 ? 65536 : max_scan_bytes; }
  bool InterceptReceivedEnabled() const { return intercept_received.value_or(true); }
  bool NotifyEnabled() const { return notify.value_or(true); }
  bool DetectPrivateKeysEnabled() const { return detect_private_keys.value_or(true); }
  bool DetectTokensAndJWTEnabled() const { return detect_tokens_and_jwt.value_or(true); }
  bool DetectConnectionStringsEnabled() const { return detect_connection_strings.value_or(true); }
  bool DetectCredentialsEnabled() const { return detect_credentials.value_or(true); }
  bool DetectPasswordManagersEnabled() const { return detect_password_managers.value_or(true); }
  bool DetectSensitiveFilesEnabled() const { return detect_sensitive_files.value_or(true); }

  // The detector's options: the switches at their effective values, the
  // effective scan limit and the four lists as they stand.
  DetectorOptions DetectorOpts() const;
};

// Whether `tag` may be the guard's tag: not empty, no surrounding white
// space, valid UTF-8 of at most 64 bytes, no control character.
bool ValidTag(std::string_view tag);

}  // namespace kivo::builtinsecurity
