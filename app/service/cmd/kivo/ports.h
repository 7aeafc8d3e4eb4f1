// What the command line needs of components that are built elsewhere: the
// external API token file, the log archive writer and the cloud account
// session. Each is a narrow interface; the token store is the profile's
// token file and the log archive the diagnostics zip writer, while the
// cloud session the profile's cloud session manager (cloud_sessions.cc).
// Tests replace them.
//
// Thread-safety: the process-wide instances are set before commands run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/localapi/client.h"
#include "internal/runtime/context.h"

namespace kivo::cli {

inline constexpr ErrorKind kComponentUnavailable{"not available in this build", "unavailable"};

// The external clipboard API's token file of a profile.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored token (made when missing), or a new one when `rotate`.
  virtual Result<std::string> Update(const std::string& profile_dir, bool rotate) = 0;
};

// The offline diagnostics archive of a profile's logs.
class LogArchive {
 public:
  virtual ~LogArchive() = default;
  // Writes the archive to `output` (never over an existing file); `client`
  // (may be null) adds what a running service can tell.
  virtual Status Export(const runtime::Context& ctx, const std::string& profile_dir, const std::string& output,
                        api::Client* client) = 0;
};

// The cloud account session of a profile.
struct CloudStatus {
  bool signed_in = false;
  bool reauth_required = false;
  std::string state = "signed_out";  // "active", "reauth_required", "signed_out"
  std::string account;
  std::string cloud_url;
  std::string email;
  std::string device_name;
  int64_t signed_in_at_ms = 0;
  std::string credential_prefix;
  int64_t credential_expires_at_ms = 0;
  int64_t credential_rotate_after_ms = 0;
  std::string relay_url;  // the relay the account offers, when any
};
struct CloudLogoutResult {
  // Why revoking on the server failed; the local session is removed anyway.
  std::optional<Error> revoke_error;
};
class CloudSessions {
 public:
  virtual ~CloudSessions() = default;
  virtual Result<CloudStatus> Status(const std::string& profile_dir) = 0;
  // Signs in through the browser (the URL shown or opened as the flags
  // say) and stores the new session.
  virtual Result<CloudStatus> Login(const runtime::Context& ctx, const std::string& profile_dir,
                                    const std::string& cloud_url, const std::string& device_name,
                                    bool no_browser, bool json) = 0;
  // Provisions the relay credential of this device; returns the relay URL
  // the account advertises ("" when none).
  virtual Result<std::string> EnsureRelayCredential(const runtime::Context& ctx, const std::string& profile_dir,
                                                    const std::string& device_name) = 0;
  virtual Result<CloudLogoutResult> Logout(const runtime::Context& ctx, const std::string& profile_dir) = 0;
};

// The cloud account component's sessions (the default of Cloud()).
std::unique_ptr<CloudSessions> NewCloudSessions();

TokenStore& Tokens();
LogArchive& Logs();
CloudSessions& Cloud();
// Replace the process-wide instances (tests). Null restores the default.
void SetTokenStore(std::unique_ptr<TokenStore> s);
void SetLogArchive(std::unique_ptr<LogArchive> a);
void SetCloudSessions(std::unique_ptr<CloudSessions> c);

}  // namespace kivo::cli
