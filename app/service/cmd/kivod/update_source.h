// The update source of the desktop update broker: the maker's release
// server, through which a check reads the channel's update document and a
// transfer opens the verified archive.
//
// ReleaseUpdateSources reads the release server with the desktop update
// source: the archive it opens is downloaded, verified against the key the
// desktop registered and checked for its release identity. The least form
// answers every check with "desktop updates are not part of this build".
//
// Thread-safety: a source serves one check and the transfer of its archive;
// the factory may be called from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/service/internal/server/port_types.h"
#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::kivod {

// The maker's release server: a build setting.
inline constexpr std::string_view kReleaseServer = "https://releases.kivo.app";
inline constexpr std::string_view kUpdateTarget = "linux-amd64";

// The release server checks go to: KIVO_RELEASE_SERVER_URL when set (a
// mirror, or a server of the tests on loopback), else kReleaseServer. The
// update source's own URL rules still apply to it.
std::string ReleaseServer();

// "1.2.3-build.45": three numbers, "-build.", a build number from 1 to
// 999999999; every number canonical decimal (no sign, no leading zero).
struct NumberedVersion {
  uint64_t major = 0, minor = 0, patch = 0, build = 0;
  auto operator<=>(const NumberedVersion&) const = default;
};
std::optional<NumberedVersion> ParseNumberedVersion(std::string_view text);

struct UpdateSourceConfig {
  std::string base;  // the release server
  std::string target;
  std::string key;  // standard base64 Ed25519 public key
  std::string current_version;
  std::string channel, language;
};

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // The update document: a JSON object with version, notes, url, size,
  // signature and sha256. The source remembers the chosen archive.
  virtual Result<std::string> Manifest(const runtime::Context& ctx) = 0;
  // The chosen archive, downloaded and verified, from its start.
  virtual Result<std::unique_ptr<server::ByteStream>> Open(const runtime::Context& ctx, const std::string& url) = 0;
};

using UpdateSourceFactory = std::function<std::shared_ptr<UpdateSource>(const UpdateSourceConfig&)>;
UpdateSourceFactory LeastUpdateSources();
UpdateSourceFactory ReleaseUpdateSources();

}  // namespace kivo::kivod
