/*
 * Builds, sends and judges the account calls made to the cloud. A call composes a CloudRequest and
 * hands it to DoCloudRequest, which checks the origin before and the status after the exchange.
 * The call then maps the status: a success goes on to a strict JSON decoder where a body is
 * expected, a refusal becomes an APIError with a classified code. Guard errors are wrapped as the
 * cause under the call's own text, with api left unset, so an exchange that failed does not look
 * like a refusal. Sessions are read, not modified: the caller must store what Refresh returns.
 */
#include "internal/cloudauth/api.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::cloudauth {
namespace {

using nlohmann::json;

// Entries must be lower case, because ClassifyCloudErrorCode lowers its input before the exact
// comparison. The array size has to grow with the list, or an added entry will not compile.
constexpr std::array<std::string_view, 18> kKnownCloudErrorCodes = {
    "invalid_grant",     "session_revoked",    "invalid_request",         "invalid_client",
    "invalid_token",     "expired_token",      "access_denied",           "unauthorized",
    "forbidden",         "invalid_scope",      "insufficient_scope",      "rate_limited",
    "too_many_requests", "temporarily_unavailable", "server_error",      "service_unavailable",
    "account_deletion_failed", "relay_origin_unavailable",
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Covers just the statuses that send a client to another URL. 300 and 304 are left to the wider
// 3xx check in DoCloudRequest, which refuses them under a different message.
bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A failure of the guard or the transport, under the operation's own text;
// the guard's fixed message stays reachable as the cause.
std::unexpected<CloudFailure> RequestFailed(std::string_view message, const Error& cause) {
  return CloudFail(Error::New(std::string(message)).WithCause(cause));
}

// The byte bound sits one above kReplyLimit, so a body of exactly 65,536 bytes is not rejected for
// its size. A body that was cut normally fails here as incomplete JSON.
Result<json> ParseReply(std::string_view body) {
  // The limit already cut the body; the strict parser refuses duplicate
  // keys and trailing bytes.
  return jsonutil::ParseStrict(body, {.max_bytes = kReplyLimit + 1, .max_depth = 16});
}

std::string Body(const json& j) { return jsonutil::Dump(j); }

}  // namespace

// The static is built once, on first use, and its initialization is thread-safe by the language
// rules. Each caller gets a shared owner of the same const client.
std::shared_ptr<const HttpClient> DefaultHttpClient() {
  static const auto c = std::make_shared<const HttpClient>(HttpClient{relayclient::CurlTransport(), std::chrono::seconds(20)});
  return c;
}

std::string APIError::Text() const {
  if (code.empty()) return fmt::format("{} failed (http {})", op, status);
  return fmt::format("{} failed (http {}: {})", op, status, code);
}

// Both parts must match: a 403 with "session_revoked" or a 401 with "invalid_token" leaves the
// sign-in standing.
bool APIError::IsAuthoritativeRevocation() const {
  return status == 401 && (code == "invalid_grant" || code == "session_revoked");
}

// The text is made before api is moved into the failure; the other way round it would be built
// from emptied strings.
std::unexpected<CloudFailure> CloudFail(APIError api) {
  Error e = Error::New(api.Text());
  return std::unexpected<CloudFailure>(CloudFailure{std::move(e), std::move(api)});
}

// " Invalid_GRANT " becomes "invalid_grant", while "teapot" becomes "unknown_error". Empty input
// returns early and stays empty, which lets APIError::Text leave the code out instead of reporting
// an unknown one.
std::string ClassifyCloudErrorCode(std::string_view code) {
  std::string c = AsciiLower(Trim(code));
  if (c.empty()) return c;
  if (std::find(kKnownCloudErrorCodes.begin(), kKnownCloudErrorCodes.end(), c) != kKnownCloudErrorCodes.end()) return c;
  return "unknown_error";
}

// Text that is not JSON, a JSON array, and an object whose "error" is missing or not a string all
// give "". Other fields, such as a description, are not read, so the server's wording cannot slip
// into an error.
std::string ParseCloudErrorCode(std::string_view body) {
  auto j = ParseReply(body);
  if (!j || !j->is_object()) return {};
  auto it = j->find("error");
  if (it == j->end() || !it->is_string()) return ClassifyCloudErrorCode("");
  return ClassifyCloudErrorCode(it->get<std::string>());
}

std::string CanonicalCloudOrigin(std::string_view url) {
  auto u = urlparse::Parse(url);
  if (!u) return {};
  std::string scheme = AsciiLower(Trim(u->scheme));
  std::string host = AsciiLower(Trim(u->Hostname()));
  // A colon in the host means an IPv6 literal. Without brackets its last group could not be told
  // from a port: "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = scheme + "://" + host;
  const std::string& port = u->port;
  if (!port.empty() && !(scheme == "https" && port == "443") && !(scheme == "http" && port == "80")) {
    out += ":" + port;
  }
  return out;
}

bool SameCloudOrigin(std::string_view cloud, std::string_view url) {
  auto target = urlparse::Parse(url);
  if (!target || target->host.empty() || target->has_userinfo) return false;
  auto base = urlparse::Parse(cloud);
  if (!base || base->host.empty()) return false;
  if (CanonicalCloudOrigin(cloud) != CanonicalCloudOrigin(url)) return false;
  // Trailing slashes go first, so "/base/" and "/base" act alike. A base path of "/" shrinks to
  // nothing and admits every path on the origin.
  std::string prefix = base->path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty()) return true;
  // "/base" admits "/base" and "/base/...", never "/basement".
  return target->path == prefix || target->path.starts_with(prefix + "/");
}

Result<CloudReply> DoCloudRequest(const runtime::Context& ctx, const HttpClient* client, std::string_view cloud_url,
                                  const CloudRequest& req) {
  // The request URL is compared with the resolved form of cloud_url, not the raw argument. Both
  // checks come before any client is picked, so a refused request causes no traffic.
  auto origin = ResolveCloudURL(cloud_url);
  if (!origin) return Fail(Error::New("invalid cloud URL"));
  if (req.url.empty() || !SameCloudOrigin(*origin, req.url)) return Fail(Error::New("cloud request origin mismatch"));
  // Owns the default client until the function returns, because client is a raw pointer that may
  // be redirected to it below.
  std::shared_ptr<const HttpClient> fallback;
  // A client without a transport is replaced as a whole, so its own timeout is dropped in favour
  // of the default one.
  if (client == nullptr || !client->transport) {
    fallback = DefaultHttpClient();
    client = fallback.get();
  }
  relayclient::Request r;
  r.method = req.method;
  r.url = req.url;
  if (req.json_body) {
    r.headers.Set("Content-Type", "application/json");
    // The bytes are copied into a shared buffer, so the body does not depend on req staying alive.
    r.body = std::make_shared<const std::vector<uint8_t>>(req.json_body->begin(), req.json_body->end());
  }
  if (!req.bearer.empty()) r.headers.Set("Authorization", "Bearer " + req.bearer);
  relayclient::ExchangeOptions opts;
  opts.max_body = req.limit;
  opts.timeout = client->timeout;
  // The transport follows no redirect; the cause of a failure (which may
  // name the URL or the server's words) is not passed on.
  auto resp = client->transport->Exchange(ctx, r, opts);
  if (!resp) return Fail(Error::New("cloud API transport failed"));
  // A redirect the client would follow is refused as a transport failure:
  // its target never sees the request, let alone the bearer token. Any
  // other 3xx answer is not an answer from the cloud origin.
  if (IsFollowedRedirect(resp->status) && resp->headers.Has("Location")) {
    return Fail(Error::New("cloud API transport failed"));
  }
  // A 302 without Location ends here, as does a 304 even when it carries one. Other statuses, 4xx
  // and 5xx included, are returned as ordinary replies for the caller to judge.
  if (resp->status >= 300 && resp->status <= 399) return Fail(Error::New("cloud response origin mismatch"));
  CloudReply out;
  out.status = resp->status;
  out.body = std::move(resp->body);
  // Enforces the limit here as well, in case the transport hands back more than max_body.
  if (out.body.size() > req.limit) out.body.resize(req.limit);
  return out;
}

// --- decoders ---

Result<TokenReply> DecodeTokenReply(std::string_view body) {
  auto j = ParseReply(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("json: expected an object"));
  TokenReply t;
  // A missing token is not an error at this level; the field stays empty and Refresh rejects a
  // blank access token itself.
  if (auto st = jsonutil::OptionalString(*j, "access_token", t.access_token); !st) return Fail(st.error());
  if (auto st = jsonutil::OptionalString(*j, "refresh_token", t.refresh_token); !st) return Fail(st.error());
  if (auto st = jsonutil::OptionalInt(*j, "expires_in", t.expires_in); !st) return Fail(st.error());
  auto d = DiscoveryFromJson(*j);
  if (!d) return Fail(d.error());
  // Set only when the reply carried a trusted-origins list, even an empty one. Refresh relies on
  // this to tell "keep the old discovery" from "replace it with nothing".
  if (d->trusted_origins) t.discovery = std::move(*d);
  return t;
}

Result<RelayUsage> DecodeUsageReply(std::string_view body) {
  auto j = ParseReply(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("json: expected an object"));
  RelayUsage u;
  // Each pair ties a JSON key to the field of u it fills, so a new text field needs just one more
  // entry.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"tier", &u.tier}, {"period_start", &u.period_start},
                          {"period_end", &u.period_end}, {"subscribed_at", &u.subscribed_at}}) {
    if (auto st = jsonutil::OptionalString(*j, key, *out); !st) return Fail(st.error());
    *out = Trim(*out);
  }
  for (auto [key, out] : {std::pair<const char*, int64_t*>{"quota_bytes", &u.quota_bytes}, {"used_bytes", &u.used_bytes},
                          {"remaining_bytes", &u.remaining_bytes}}) {
    // Negative counts are raised to zero: a used_bytes of -3 is reported as 0. A value of the
    // wrong type, such as "x", fails the whole reply.
    if (auto st = jsonutil::OptionalInt(*j, key, *out); !st) return Fail(st.error());
    *out = std::max<int64_t>(*out, 0);
  }
  return u;
}

Result<RelayDiscovery> DecodeDiscoveryReply(std::string_view body) {
  auto j = ParseReply(body);
  if (!j) return Fail(j.error());
  auto d = DiscoveryFromJson(*j);
  if (!d) return Fail(d.error());
  // Stricter than DecodeTokenReply, where the list may be absent: here it is what was asked for.
  if (!d->trusted_origins) return Fail(Error::New("json: missing field \"trusted_relay_origins\""));
  return d;
}

// Checks the shape only. Blank secrets and unsuitable relay URLs are caught in
// PostDeviceCredential.
Result<DeviceCredential> DecodeCredentialReply(std::string_view body) {
  auto j = ParseReply(body);
  if (!j) return Fail(j.error());
  return CredentialFromJson(*j);
}

// --- calls ---

CloudResult<Session> Refresh(const runtime::Context& ctx, const HttpClient* client, const Session& s,
                             int64_t now_ms) {
  auto origin = ResolveCloudURL(s.cloud_url);
  if (!origin) return CloudFail(origin.error());
  const std::string refresh = Trim(s.refresh_token);
  if (refresh.empty()) return CloudFail("cloud session has no refresh token");
  CloudRequest req{.method = "POST", .url = *origin + "/api/auth/refresh"};
  req.json_body = Body(json{{"refresh_token", refresh}});
  auto reply = DoCloudRequest(ctx, client, *origin, req);
  if (!reply) return RequestFailed("cloud token refresh request failed", reply.error());
  // Carries the APIError, so the caller can use Revoked() to tell a dead sign-in from a passing
  // refusal.
  if (reply->status != 200) return CloudFail(APIError{reply->status, ParseCloudErrorCode(reply->body), "cloud token refresh"});
  auto t = DecodeTokenReply(reply->body);
  // No APIError is attached: a malformed 200 says nothing about whether the session is still
  // valid.
  if (!t || Trim(t->access_token).empty()) return CloudFail("cloud token refresh returned invalid response");
  // Starts from a copy so that whatever the reply leaves out keeps its old value, and s itself
  // stays untouched.
  Session out = s.Clone();
  out.state = std::string(kStateActive);
  out.cloud_url = *origin;
  out.access_token = Trim(t->access_token);
  // The cloud may rotate the refresh token. A blank one means the old token stays in use;
  // overwriting it would lose the means to refresh again.
  if (std::string r = Trim(t->refresh_token); !r.empty()) out.refresh_token = r;
  // Seconds become an absolute time in milliseconds: 60 at 1,700,000,000,000 gives
  // 1,700,000,060,000. Zero or a negative value leaves the old expiry in place.
  if (t->expires_in > 0) out.access_expires_at_ms = now_ms + t->expires_in * 1000;
  if (t->discovery) out.discovery = t->discovery->Validated(now_ms);
  return out;
}

CloudResult<void> Logout(const runtime::Context& ctx, const HttpClient* client, const Session& s) {
  auto origin = ResolveCloudURL(s.cloud_url);
  if (!origin) return CloudFail(origin.error());
  const std::string refresh = Trim(s.refresh_token);
  // With no refresh token there is nothing to revoke, so this succeeds without a request.
  if (refresh.empty()) return {};
  CloudRequest req{.method = "POST", .url = *origin + "/api/auth/revoke", .limit = kSmallReplyLimit};
  req.json_body = Body(json{{"refresh_token", refresh}});
  auto reply = DoCloudRequest(ctx, client, *origin, req);
  if (!reply) return RequestFailed("cloud session revoke request failed", reply.error());
  // A token the cloud does not know (any 4xx) is signed out all the same.
  if (reply->status < 500) return {};
  return CloudFail(APIError{reply->status, ParseCloudErrorCode(reply->body), "cloud session revoke"});
}

CloudResult<void> DeleteDeviceCredential(const runtime::Context& ctx, const HttpClient* client,
                                         std::string_view cloud_url, std::string_view access_token) {
  CloudRequest req{.method = "DELETE", .url = std::string(cloud_url) + "/api/v1/device-credentials/relay",
                   .bearer = std::string(access_token)};
  auto reply = DoCloudRequest(ctx, client, cloud_url, req);
  if (!reply) return RequestFailed("cloud device credential revoke request failed", reply.error());
  // Counting 404 as success makes the call repeatable after an earlier attempt whose reply was
  // lost.
  if (reply->status == 200 || reply->status == 204 || reply->status == 404) return {};  // 404: already gone
  return CloudFail(APIError{reply->status, ParseCloudErrorCode(reply->body), "cloud device credential revoke"});
}

CloudResult<void> RevokeDeviceCredentials(const runtime::Context& ctx, const HttpClient* client, const Session& s,
                                          int64_t now_ms) {
  auto origin = ResolveCloudURL(s.cloud_url);
  if (!origin) return CloudFail(origin.error());
  Session work = s.Clone();
  // Refreshes when the token is blank or has at most 60 seconds left: an expiry of now_ms + 60,000
  // triggers it, now_ms + 60,001 does not. An expiry of 0 or less counts as unknown, and the token
  // is used as it is.
  if (Trim(work.access_token).empty() ||
      (work.access_expires_at_ms > 0 && work.access_expires_at_ms <= now_ms + 60'000)) {
    // A failed refresh is not reported. The old token, if there is one, is still tried, and the
    // cloud's answer to the delete decides the result.
    if (auto r = Refresh(ctx, client, work, now_ms)) work = std::move(*r);
  }
  const std::string token = Trim(work.access_token);
  if (token.empty()) return CloudFail("cloud session has no access token");
  return DeleteDeviceCredential(ctx, client, *origin, token);
}

CloudResult<DeviceCredential> PostDeviceCredential(const runtime::Context& ctx, const HttpClient* client,
                                                   std::string_view cloud_url, std::string_view access_token,
                                                   std::string_view device_name, std::string_view relay_origin,
                                                   bool drain) {
  constexpr std::string_view kOp = "cloud device credential issue";
  // Optional fields are added only when used, so an ordinary issue request sends device_name
  // alone, not an empty origin or a false drain.
  json body{{"device_name", std::string(device_name)}};
  if (!relay_origin.empty()) body["relay_origin"] = std::string(relay_origin);
  if (drain) body["drain"] = true;
  CloudRequest req{.method = "POST", .url = std::string(cloud_url) + "/api/v1/device-credentials/relay",
                   .bearer = std::string(access_token)};
  req.json_body = Body(body);
  auto reply = DoCloudRequest(ctx, client, cloud_url, req);
  if (!reply) return RequestFailed("cloud device credential request failed", reply.error());
  // Used when the status was a success but the contents were not: the caller still sees the HTTP
  // status, with no error code.
  const APIError status_only{reply->status, "", std::string(kOp)};
  if (reply->status != 200 && reply->status != 201) {
    return CloudFail(APIError{reply->status, ParseCloudErrorCode(reply->body), std::string(kOp)});
  }
  auto c = DecodeCredentialReply(reply->body);
  if (!c || Trim(c->credential).empty()) {
    return CloudFail(Error::New("cloud returned invalid device credential"), status_only);
  }
  auto relay = NormalizeAdvertisedRelayURL(c->relay_url);
  if (!relay) return CloudFail(relay.error(), status_only);
  c->id = Trim(c->id);
  c->key_prefix = Trim(c->key_prefix);
  c->credential = Trim(c->credential);
  c->relay_url = *relay;
  // Compared as plain strings after the URL is normalized, so relay_origin must be spelled the way
  // CredentialOrigin spells it. An empty relay_origin accepts whichever relay the cloud picks.
  if (!relay_origin.empty() && CredentialOrigin(*c) != relay_origin) {
    return CloudFail("cloud returned a credential for a different relay origin");
  }
  return std::move(*c);
}

CloudResult<void> DeleteAccount(const runtime::Context& ctx, const HttpClient* client, std::string_view cloud_url,
                                std::string_view access_token) {
  CloudRequest req{.method = "POST", .url = std::string(cloud_url) + "/api/v1/account/delete",
                   .bearer = std::string(access_token), .limit = kSmallReplyLimit};
  // Exactly these 16 bytes: the cloud deletes nothing without them.
  req.json_body = std::string(R"({"confirm":true})");
  auto reply = DoCloudRequest(ctx, client, cloud_url, req);
  if (!reply) return RequestFailed("cloud account deletion request failed", reply.error());
  // Only 204 confirms the deletion; even a 200 is reported as a failure.
  if (reply->status == 204) return {};
  return CloudFail(APIError{reply->status, ParseCloudErrorCode(reply->body), "cloud account deletion"});
}

CloudResult<RelayUsage> GetRelayUsage(const runtime::Context& ctx, const HttpClient* client,
                                      std::string_view cloud_url, std::string_view access_token) {
  constexpr std::string_view kOp = "cloud relay usage";
  CloudRequest req{.method = "GET", .url = std::string(cloud_url) + "/api/relay/v2/usage",
                   .bearer = std::string(access_token)};
  auto reply = DoCloudRequest(ctx, client, cloud_url, req);
  if (!reply) return RequestFailed("cloud relay usage request failed", reply.error());
  if (reply->status != 200) return CloudFail(APIError{reply->status, ParseCloudErrorCode(reply->body), std::string(kOp)});
  auto u = DecodeUsageReply(reply->body);
  // The decoder's own error is replaced by a fixed text, with the 200 status kept beside it.
  if (!u) return CloudFail(Error::New("cloud returned invalid relay usage"), APIError{reply->status, "", std::string(kOp)});
  return std::move(*u);
}

CloudResult<RelayDiscovery> GetRelayDiscovery(const runtime::Context& ctx, const HttpClient* client,
                                              const Session& s) {
  const std::string url = s.cloud_url + "/api/v1/device-credentials/relay/discovery";
  if (!urlparse::Parse(url)) return CloudFail("invalid Cloud discovery request");
  // A blank token leaves the request without an Authorization header, since DoCloudRequest skips
  // an empty bearer.
  CloudRequest req{.method = "GET", .url = url, .bearer = Trim(s.access_token)};
  auto reply = DoCloudRequest(ctx, client, s.cloud_url, req);
  if (!reply) return RequestFailed("cloud relay discovery request failed", reply.error());
  if (reply->status != 200) {
    return CloudFail(APIError{reply->status, ParseCloudErrorCode(reply->body), "cloud relay discovery"});
  }
  auto d = DecodeDiscoveryReply(reply->body);
  if (!d) return CloudFail("cloud returned invalid relay discovery");
  return std::move(*d);
}

}  // namespace kivo::cloudauth
