// The preview enricher's settings as config.toml holds them, their check and
// their normalised form (every switch explicit, the time-out filled in, the
// excluded domains cleaned and sorted), which the configuration compares to
// tell whether a restart is needed. The enricher itself is built elsewhere.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kivo::builtinpreview {

struct Settings {
  std::optional<bool> link_preview;         // "link_preview"
  std::optional<bool> fetch_favicon;        // "fetch_favicon"
  std::optional<bool> fetch_thumbnail;      // "fetch_thumbnail"
  std::optional<bool> otp_preview;          // "otp_preview"
  std::optional<bool> color_preview;        // "color_preview"
  std::optional<bool> json_preview;         // "json_preview"
  std::optional<bool> qr_preview;           // "qr_preview"
  std::optional<bool> video_preview;        // "video_preview"
  std::optional<bool> archive_preview;      // "archive_preview"
  std::optional<bool> csv_preview;          // "csv_preview"
  std::optional<bool> spreadsheet_preview;  // "spreadsheet_preview"
  int64_t request_timeout_sec = 0;          // "request_timeout_sec"; 0 means 8
  std::optional<std::vector<std::string>> excluded_domains;  // "excluded_domains"

  bool operator==(const Settings&) const = default;

  // "request_timeout_sec must be between 2 and 15", "at most 64 excluded
  // domains are allowed" or "invalid excluded domain entry".
  Status Validate() const;
  Settings Normalized() const;
};

}  // namespace kivo::builtinpreview
