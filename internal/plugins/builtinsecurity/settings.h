// The sensitive-content guard's settings as config.toml holds them, their
// check (including the detector's checks of the application lists, custom
// patterns and keywords) and their normalised form, which the configuration
// compares to tell whether a restart is needed. The guard and its detector
// are built elsewhere on top of this.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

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
};

}  // namespace kivo::builtinsecurity
