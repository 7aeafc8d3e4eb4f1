// The release server's manifest of a desktop release and the rules every
// update step shares: numbered versions, the URLs the updater may contact,
// the redirect policy, localized notes and digest comparison.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::desktopupdate {

// Errors that callers recognise by identity.
inline constexpr ErrorKind kUnsafeRedirect{"unsafe update redirect"};
inline constexpr ErrorKind kNotNewer{"update is not newer than the running version"};

inline constexpr int64_t kMaxArchiveSize = 536'870'912;
inline constexpr size_t kMaxManifestBytes = 1'048'576;

struct Artifact {
  std::string platform;
  std::string format;
  std::string download_url;
  int64_t size = 0;
  std::string sha256;
  std::string signature;
  bool updater = false;
};

struct ReleaseManifest {
  std::string product;
  std::string version;
  std::string build_number;
  std::string notes;
  std::vector<Artifact> artifacts;
};

// Members are matched to the field names without regard to letter case;
// other members are ignored. A member of the wrong type, a key matched
// twice, or a document that is not one JSON object fails.
Result<ReleaseManifest> DecodeReleaseManifest(std::string_view body);

struct NumberedVersion {
  uint64_t major = 0, minor = 0, patch = 0, build = 0;
  auto operator<=>(const NumberedVersion&) const = default;
};
// "2.4.1-build.7": three canonical decimal numbers, "-build.", a build
// number from 1 to 999,999,999.
std::optional<NumberedVersion> ParseNumberedVersion(std::string_view text);

// May the updater contact this URL: https, or http to 127.0.0.1 / ::1; never
// with user information.
bool AllowedURL(std::string_view url);
// The redirect policy of every request: at most five redirects followed,
// each to an allowed URL; otherwise kUnsafeRedirect. `followed` counts the
// redirects followed before this one.
Status CheckUpdateRedirect(std::string_view new_url, int followed);
// The notes for a language tag: the part after "<!-- zh -->" for Chinese
// when it is not blank, else the part before; trimmed.
std::string LocalizedNotes(std::string_view notes, std::string_view language);
// Two SHA-256 texts name the same digest (hexadecimal, either letter case).
bool SameDigest(std::string_view a, std::string_view b);

}  // namespace kivo::desktopupdate
