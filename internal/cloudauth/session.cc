#include "internal/cloudauth/session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"
#include "internal/relayclient/client.h"
#include "internal/relaycrypto/ids.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::cloudauth {

using nlohmann::json;
using nlohmann::ordered_json;

std::string Trim(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

namespace {

std::string AsciiLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::string User::DisplayLabel() const {
  if (std::string e = Trim(email); !e.empty()) return e;
  if (std::string n = Trim(Trim(first_name) + " " + Trim(last_name)); !n.empty()) return n;
  return "Kivo Cloud";
}

RelayDiscovery RelayDiscovery::Validated(int64_t now_ms) const {
  RelayDiscovery out;
  if (!trusted_origins) return out;
  out.trusted_origins.emplace();
  for (const auto& o : *trusted_origins) {
    if (relayclient::CanonicalOfficialOrigin(o) && !Contains(*out.trusted_origins, o)) out.trusted_origins->push_back(o);
  }
  if (Contains(*out.trusted_origins, recommended_origin)) out.recommended_origin = recommended_origin;
  out.origins_expire_at_ms = std::min(origins_expire_at_ms, now_ms + kDiscoveryMaxAgeMs);
  return out;
}

bool RelayDiscovery::Current(int64_t now_ms) const {
  return trusted_origins.has_value() && now_ms < origins_expire_at_ms &&
         origins_expire_at_ms <= now_ms + kDiscoveryMaxAgeMs;
}

std::string CredentialOrigin(const DeviceCredential& c) {
  if (c.relay_url.empty()) return std::string(kDefaultOfficialOrigin);
  auto n = NormalizeAdvertisedRelayURL(c.relay_url);
  return n ? *n : std::string();
}

std::string Session::EffectiveState() const {
  if (Trim(state) == kStateReauthRequired) return std::string(kStateReauthRequired);
  if (!Trim(access_token).empty()) return std::string(kStateActive);
  return {};
}

bool Session::SameSignIn(const Session& o) const {
  return cloud_url == o.cloud_url && user.clerk_user_id == o.user.clerk_user_id && signed_in_at_ms == o.signed_in_at_ms;
}

bool Session::HasActiveCredential(int64_t now_ms) const {
  if (EffectiveState() != kStateActive || !device_credential) return false;
  if (Trim(device_credential->credential).empty()) return false;
  if (!NormalizeAdvertisedRelayURL(device_credential->relay_url)) return false;
  return device_credential->expires_at_ms <= 0 || device_credential->expires_at_ms > now_ms;
}

bool Session::NeedsRotation(int64_t now_ms) const {
  if (discovery.Current(now_ms) && !discovery.recommended_origin.empty() &&
      (!device_credential || CredentialOrigin(*device_credential) != discovery.recommended_origin)) {
    return true;
  }
  if (!HasActiveCredential(now_ms)) return true;
  return device_credential->rotate_after_ms > 0 && now_ms >= device_credential->rotate_after_ms;
}

StatusSnapshot Session::Status(bool exists) const {
  StatusSnapshot st;
  std::string eff = exists ? EffectiveState() : std::string();
  if (eff.empty()) {
    st.state = std::string(kStateSignedOut);
    return st;
  }
  st.state = eff;
  st.cloud_url = cloud_url;
  st.account = user.DisplayLabel();
  st.email = Trim(user.email);
  st.device_name = Trim(device_name);
  st.signed_in_at_ms = signed_in_at_ms;
  if (eff == kStateReauthRequired) {
    st.reauth_required = true;
    return st;
  }
  st.signed_in = true;
  if (device_credential) {
    st.relay_url = Trim(device_credential->relay_url);
    st.credential_prefix = Trim(device_credential->key_prefix);
    st.credential_expires_at_ms = device_credential->expires_at_ms;
    st.credential_rotate_after_ms = device_credential->rotate_after_ms;
  }
  return st;
}

std::optional<DeviceCredential> Session::RelayCredential(std::string_view origin, int64_t now_ms) const {
  if (EffectiveState() != kStateActive) return std::nullopt;
  const DeviceCredential* taken = nullptr;
  // A map entry for the origin is final, even when it turns out unusable:
  // the primary never stands in for it.
  if (auto it = relay_credentials.find(std::string(origin)); it != relay_credentials.end()) {
    taken = &it->second;
  } else if (device_credential) {
    taken = &*device_credential;
  }
  if (taken == nullptr || taken->credential.empty() || CredentialOrigin(*taken) != origin) return std::nullopt;
  if (!(taken->expires_at_ms < 1 || taken->expires_at_ms > now_ms)) return std::nullopt;
  return *taken;
}

void Session::SetRelayCredential(bool primary, const DeviceCredential& c) {
  const std::string origin = CredentialOrigin(c);
  if (primary && device_credential) relay_credentials[CredentialOrigin(*device_credential)] = *device_credential;
  if (primary || (device_credential && CredentialOrigin(*device_credential) == origin)) {
    device_credential = c;
    relay_credentials.erase(origin);
  } else {
    relay_credentials[origin] = c;
  }
}

Session Session::ReauthRequired() const {
  Session s;
  s.state = std::string(kStateReauthRequired);
  s.cloud_url = cloud_url;
  s.device_name = device_name;
  s.user = user;
  s.signed_in_at_ms = signed_in_at_ms;
  return s;
}

void NormalizeForState(Session& s) {
  std::string eff = s.EffectiveState();
  if (eff == kStateActive) {
    s.state = std::string(kStateActive);
    if (s.device_credential) {
      if (auto n = NormalizeAdvertisedRelayURL(s.device_credential->relay_url)) {
        s.device_credential->relay_url = *n;
      } else {
        s.device_credential.reset();
      }
    }
  } else if (eff == kStateReauthRequired) {
    s = s.ReauthRequired();
  }
}

Result<std::string> ResolveCloudURL(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) {
    const char* env = std::getenv("KIVO_CLOUD_URL");
    if (env != nullptr) t = Trim(env);
  }
  if (t.empty()) t = std::string(kDefaultCloudURL);
  auto u = urlparse::Parse(t);
  if (!u || u->host.empty() || u->has_userinfo || u->has_query || u->has_fragment) {
    return Fail(Error::New("cloud URL must be a valid http(s) origin"));
  }
  const std::string scheme = AsciiLower(u->scheme);
  // Plain http never leaves the machine: it is for a cloud run locally.
  const bool ok = scheme == "https" || (scheme == "http" && urlparse::IsLoopbackHost(u->Hostname()));
  if (!ok) return Fail(Error::New("cloud URL must use https (or loopback http for local testing)"));
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return scheme + "://" + u->host + (u->has_port ? ":" + u->port : std::string()) + path;
}

Result<std::string> NormalizeAdvertisedRelayURL(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return std::string();
  auto n = relaycrypto::NormalizeRelayOrigin(t);
  if (!n) return Fail(Error::New("cloud returned invalid relay URL"));
  auto u = urlparse::Parse(*n);
  if (!u || AsciiLower(u->scheme) != "https" || u->host.empty()) {
    return Fail(Error::New("cloud advertised relay URL must use https"));
  }
  return *n;
}

// --- JSON ---

namespace {

Status Str(const json& j, const char* key, std::string& out) { return jsonutil::OptionalString(j, key, out); }
Status Int(const json& j, const char* key, int64_t& out) { return jsonutil::OptionalInt(j, key, out); }

Status StrList(const json& j, const char* key, std::optional<std::vector<std::string>>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(Error::New(std::string("json: field \"") + key + "\" must be an array"));
  std::vector<std::string> v;
  for (const auto& e : *it) {
    if (!e.is_string()) return Fail(Error::New(std::string("json: field \"") + key + "\" must hold strings"));
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return Ok();
}

Status ExpectObject(const json& j) {
  if (!j.is_object()) return Fail(Error::New("json: expected an object"));
  return Ok();
}

Result<User> UserFromJson(const json& j) {
  User u;
  if (j.is_null()) return u;
  if (auto st = ExpectObject(j); !st) return Fail(st.error());
  if (auto st = Str(j, "clerkUserId", u.clerk_user_id); !st) return Fail(st.error());
  if (auto st = Str(j, "email", u.email); !st) return Fail(st.error());
  if (auto st = Str(j, "firstName", u.first_name); !st) return Fail(st.error());
  if (auto st = Str(j, "lastName", u.last_name); !st) return Fail(st.error());
  if (auto st = Str(j, "imageUrl", u.image_url); !st) return Fail(st.error());
  return u;
}

ordered_json UserToJson(const User& u) {
  ordered_json j = ordered_json::object();
  jsonutil::PutIfNotEmpty(j, "clerkUserId", u.clerk_user_id);
  jsonutil::PutIfNotEmpty(j, "email", u.email);
  jsonutil::PutIfNotEmpty(j, "firstName", u.first_name);
  jsonutil::PutIfNotEmpty(j, "lastName", u.last_name);
  jsonutil::PutIfNotEmpty(j, "imageUrl", u.image_url);
  return j;
}

}  // namespace

ordered_json CredentialToJson(const DeviceCredential& c) {
  ordered_json j = ordered_json::object();
  j["id"] = c.id;
  j["key_prefix"] = c.key_prefix;
  jsonutil::PutIfNotEmpty(j, "credential", c.credential);
  if (!c.scopes.empty()) j["scopes"] = c.scopes;
  j["relay_url"] = c.relay_url;
  j["max_transfer_bytes"] = c.max_transfer_bytes;
  j["expires_at_ms"] = c.expires_at_ms;
  j["rotate_after_ms"] = c.rotate_after_ms;
  return j;
}

Result<DeviceCredential> CredentialFromJson(const json& j) {
  DeviceCredential c;
  if (auto st = ExpectObject(j); !st) return Fail(st.error());
  std::optional<std::vector<std::string>> scopes;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"id", &c.id}, {"key_prefix", &c.key_prefix},
                          {"credential", &c.credential}, {"relay_url", &c.relay_url}}) {
    if (auto st = Str(j, key, *out); !st) return Fail(st.error());
  }
  if (auto st = StrList(j, "scopes", scopes); !st) return Fail(st.error());
  if (scopes) c.scopes = std::move(*scopes);
  for (auto [key, out] : {std::pair<const char*, int64_t*>{"max_transfer_bytes", &c.max_transfer_bytes},
                          {"expires_at_ms", &c.expires_at_ms}, {"rotate_after_ms", &c.rotate_after_ms}}) {
    if (auto st = Int(j, key, *out); !st) return Fail(st.error());
  }
  return c;
}

Result<RelayDiscovery> DiscoveryFromJson(const json& j) {
  RelayDiscovery d;
  if (auto st = ExpectObject(j); !st) return Fail(st.error());
  if (auto st = Str(j, "relay_url", d.recommended_origin); !st) return Fail(st.error());
  if (auto st = StrList(j, "trusted_relay_origins", d.trusted_origins); !st) return Fail(st.error());
  if (auto st = Int(j, "trusted_relay_origins_expires_at_ms", d.origins_expire_at_ms); !st) return Fail(st.error());
  return d;
}

ordered_json SessionToJson(const Session& s) {
  ordered_json j = ordered_json::object();
  jsonutil::PutIfNotEmpty(j, "relay_url", s.discovery.recommended_origin);
  // Absent and empty mean different things: null keeps the first apart.
  if (s.discovery.trusted_origins) {
    ordered_json list = ordered_json::array();
    for (const auto& o : *s.discovery.trusted_origins) list.push_back(o);
    j["trusted_relay_origins"] = std::move(list);
  } else {
    j["trusted_relay_origins"] = nullptr;
  }
  jsonutil::PutIfNotZero(j, "trusted_relay_origins_expires_at_ms", s.discovery.origins_expire_at_ms);
  jsonutil::PutIfNotEmpty(j, "state", s.state);
  j["cloud_url"] = s.cloud_url;
  jsonutil::PutIfNotEmpty(j, "access_token", s.access_token);
  jsonutil::PutIfNotZero(j, "access_expires_at_ms", s.access_expires_at_ms);
  jsonutil::PutIfNotEmpty(j, "refresh_token", s.refresh_token);
  jsonutil::PutIfNotEmpty(j, "device_name", s.device_name);
  j["user"] = UserToJson(s.user);
  j["signed_in_at_ms"] = s.signed_in_at_ms;
  if (s.device_credential) j["device_credential"] = CredentialToJson(*s.device_credential);
  if (!s.relay_credentials.empty()) {
    ordered_json m = ordered_json::object();
    for (const auto& [origin, c] : s.relay_credentials) m[origin] = CredentialToJson(c);  // std::map: sorted
    j["relay_credentials"] = std::move(m);
  }
  return j;
}

Result<Session> SessionFromJson(const json& j) {
  Session s;
  if (auto st = ExpectObject(j); !st) return Fail(st.error());
  auto d = DiscoveryFromJson(j);
  if (!d) return Fail(d.error());
  s.discovery = std::move(*d);
  for (auto [key, out] : {std::pair<const char*, std::string*>{"state", &s.state}, {"cloud_url", &s.cloud_url},
                          {"access_token", &s.access_token}, {"refresh_token", &s.refresh_token},
                          {"device_name", &s.device_name}}) {
    if (auto st = Str(j, key, *out); !st) return Fail(st.error());
  }
  if (auto st = Int(j, "access_expires_at_ms", s.access_expires_at_ms); !st) return Fail(st.error());
  if (auto st = Int(j, "signed_in_at_ms", s.signed_in_at_ms); !st) return Fail(st.error());
  if (auto it = j.find("user"); it != j.end()) {
    auto u = UserFromJson(*it);
    if (!u) return Fail(u.error());
    s.user = std::move(*u);
  }
  if (auto it = j.find("device_credential"); it != j.end() && !it->is_null()) {
    auto c = CredentialFromJson(*it);
    if (!c) return Fail(c.error());
    s.device_credential = std::move(*c);
  }
  if (auto it = j.find("relay_credentials"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error::New("json: field \"relay_credentials\" must be an object"));
    for (const auto& [origin, v] : it->items()) {
      auto c = CredentialFromJson(v);
      if (!c) return Fail(c.error());
      s.relay_credentials[origin] = std::move(*c);
    }
  }
  return s;
}

ordered_json StatusToJson(const StatusSnapshot& s) {
  ordered_json j = ordered_json::object();
  j["signed_in"] = s.signed_in;
  jsonutil::PutIfTrue(j, "reauth_required", s.reauth_required);
  j["state"] = s.state;
  jsonutil::PutIfNotEmpty(j, "cloud_url", s.cloud_url);
  jsonutil::PutIfNotEmpty(j, "account", s.account);
  jsonutil::PutIfNotEmpty(j, "email", s.email);
  jsonutil::PutIfNotEmpty(j, "device_name", s.device_name);
  jsonutil::PutIfNotZero(j, "signed_in_at_ms", s.signed_in_at_ms);
  jsonutil::PutIfNotEmpty(j, "relay_url", s.relay_url);
  jsonutil::PutIfNotEmpty(j, "credential_prefix", s.credential_prefix);
  jsonutil::PutIfNotZero(j, "credential_expires_at_ms", s.credential_expires_at_ms);
  jsonutil::PutIfNotZero(j, "credential_rotate_after_ms", s.credential_rotate_after_ms);
  return j;
}

ordered_json UsageToJson(const RelayUsage& u) {
  ordered_json j = ordered_json::object();
  jsonutil::PutIfNotEmpty(j, "tier", u.tier);
  j["quota_bytes"] = u.quota_bytes;
  j["used_bytes"] = u.used_bytes;
  j["remaining_bytes"] = u.remaining_bytes;
  jsonutil::PutIfNotEmpty(j, "period_start", u.period_start);
  jsonutil::PutIfNotEmpty(j, "period_end", u.period_end);
  jsonutil::PutIfNotEmpty(j, "subscribed_at", u.subscribed_at);
  jsonutil::PutIfNotZero(j, "max_transfer_bytes", u.max_transfer_bytes);
  j["fetched_at_ms"] = u.fetched_at_ms;
  return j;
}

std::string EncodeSessionFile(const Session& s) {
  return SessionToJson(s).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<Session> DecodeSessionFile(std::string_view text) {
  auto j = jsonutil::ParseStrict(text);
  if (!j) return Fail(j.error());
  return SessionFromJson(*j);
}

}  // namespace kivo::cloudauth
