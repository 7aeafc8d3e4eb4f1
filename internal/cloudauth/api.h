// The Kivo Cloud account API: token refresh and revocation, relay device
// credentials (issue, drain, revoke), relay discovery, relay usage and
// account deletion.
//
// Every request passes one guard: it must stay on the session's cloud
// origin (and under its base path), redirects are never followed (a bearer
// token never leaves the origin), a reply that is a redirect or answers
// another URL is refused, and replies are read into memory up to a bound.
// The cloud's own error text never reaches an error: only the classified
// code does. Tokens never appear in an error either.
//
// The calls are stateless; storing what they return, retrying after a
// refresh and marking a session revoked are the manager's work.
//
// Thread-safety: every call may run on any thread at once; an HttpClient is
// shared and safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cloudauth/session.h"
#include "internal/relayclient/http.h"
#include "internal/runtime/context.h"

namespace kivo::cloudauth {

// The transport and overall time-out of the cloud calls. A default client
// uses the process's libcurl transport and 20 s.
struct HttpClient {
  std::shared_ptr<relayclient::Transport> transport;
  std::chrono::milliseconds timeout{20'000};
};
std::shared_ptr<const HttpClient> DefaultHttpClient();

inline constexpr size_t kReplyLimit = 65'536;
inline constexpr size_t kSmallReplyLimit = 4'096;

// A refusal by the cloud.
struct APIError {
  int status = 0;
  std::string code;  // classified; may be empty
  std::string op;
  // "<op> failed (http <status>: <code>)", or without ": <code>".
  std::string Text() const;
  // 401 with "invalid_grant" or "session_revoked": the sign-in itself is
  // gone and no refresh can help.
  bool IsAuthoritativeRevocation() const;
};

// An error of a cloud call, with the cloud's refusal beside it when there
// was one.
struct CloudFailure {
  Error error;
  std::optional<APIError> api;
  bool Revoked() const { return api && api->IsAuthoritativeRevocation(); }
  bool Is401() const { return api && api->status == 401; }
};
template <class T>
using CloudResult = std::expected<T, CloudFailure>;
inline std::unexpected<CloudFailure> CloudFail(std::string message) {
  return std::unexpected<CloudFailure>(CloudFailure{Error::New(std::move(message)), std::nullopt});
}
inline std::unexpected<CloudFailure> CloudFail(Error e, std::optional<APIError> api = std::nullopt) {
  return std::unexpected<CloudFailure>(CloudFailure{std::move(e), std::move(api)});
}
std::unexpected<CloudFailure> CloudFail(APIError api);

// Trimmed, lower-cased; one of the 18 known codes, "" for "", else
// "unknown_error".
std::string ClassifyCloudErrorCode(std::string_view code);
// The classified "error" of an error body; "" when it is not such a body.
std::string ParseCloudErrorCode(std::string_view body);

// scheme://host[:port], lower-cased, the scheme's default port dropped.
std::string CanonicalCloudOrigin(std::string_view url);
// Whether `url` is on the origin `cloud` names and under its base path.
bool SameCloudOrigin(std::string_view cloud, std::string_view url);

struct CloudRequest {
  std::string method = "GET";
  std::string url;
  std::string bearer;  // "" for none
  std::optional<std::string> json_body;
  size_t limit = kReplyLimit;
  bool read_body = true;
};
struct CloudReply {
  int status = 0;
  std::string body;
};
// The guard around one exchange; messages "invalid cloud URL", "cloud
// request origin mismatch", "cloud API transport failed" and "cloud
// response origin mismatch".
Result<CloudReply> DoCloudRequest(const runtime::Context& ctx, const HttpClient* client, std::string_view cloud_url,
                                  const CloudRequest& req);

// The calls. `now_ms` is the system clock's reading where a reply's
// relative time is turned into an absolute one.
CloudResult<Session> Refresh(const runtime::Context& ctx, const HttpClient* client, const Session& s,
                             int64_t now_ms);
CloudResult<void> Logout(const runtime::Context& ctx, const HttpClient* client, const Session& s);
CloudResult<void> RevokeDeviceCredentials(const runtime::Context& ctx, const HttpClient* client, const Session& s,
                                          int64_t now_ms);
CloudResult<void> DeleteDeviceCredential(const runtime::Context& ctx, const HttpClient* client,
                                         std::string_view cloud_url, std::string_view access_token);
CloudResult<DeviceCredential> PostDeviceCredential(const runtime::Context& ctx, const HttpClient* client,
                                                   std::string_view cloud_url, std::string_view access_token,
                                                   std::string_view device_name, std::string_view relay_origin,
                                                   bool drain);
CloudResult<void> DeleteAccount(const runtime::Context& ctx, const HttpClient* client, std::string_view cloud_url,
                                std::string_view access_token);
CloudResult<RelayUsage> GetRelayUsage(const runtime::Context& ctx, const HttpClient* client,
                                      std::string_view cloud_url, std::string_view access_token);
CloudResult<RelayDiscovery> GetRelayDiscovery(const runtime::Context& ctx, const HttpClient* client,
                                              const Session& s);

// Reply decoders (outside bytes; fuzzed).
struct TokenReply {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  std::optional<RelayDiscovery> discovery;  // when "trusted_relay_origins" was present
};
Result<TokenReply> DecodeTokenReply(std::string_view body);
Result<RelayUsage> DecodeUsageReply(std::string_view body);
// Fails when "trusted_relay_origins" is missing or null.
Result<RelayDiscovery> DecodeDiscoveryReply(std::string_view body);
Result<DeviceCredential> DecodeCredentialReply(std::string_view body);

}  // namespace kivo::cloudauth
