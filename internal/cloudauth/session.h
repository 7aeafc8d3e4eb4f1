// The cloud account session of a profile: the records that hold a signed-in
// Kivo Cloud account, the pure judgements made on them (effective state,
// status, credential usability and rotation need, which credential serves a
// relay origin, the trusted relay directory) and the normalisation of the
// cloud and relay origins that every stored and received value passes.
//
// Records are plain values; a copy is a deep copy, so no two holders share a
// credential, a list or the map. Access and refresh tokens and relay
// credentials are secrets: nothing here logs them or puts them in an error.
//
// Times are Unix milliseconds, passed in by the caller (who reads its clock).
//
// Thread-safety: pure functions on values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kivo::cloudauth {

// The cloud service's origin when neither the caller nor KIVO_CLOUD_URL
// names one, and the official relay origin of a credential without a relay
// URL. Build settings.
inline constexpr std::string_view kDefaultCloudURL = "https://cloud.kivo.app";
inline constexpr std::string_view kDefaultOfficialOrigin = "https://relay.kivo.app";

// How long a received relay directory may be trusted at most.
inline constexpr int64_t kDiscoveryMaxAgeMs = 300'000;

struct User {
  std::string clerk_user_id;  // "clerkUserId"
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string image_url;

  // The e-mail, else "first last", else "Kivo Cloud".
  std::string DisplayLabel() const;
  bool operator==(const User&) const = default;
};

// A relay access key issued to this device.
struct DeviceCredential {
  std::string id;
  std::string key_prefix;  // for display only
  std::string credential;  // the key itself: a secret
  std::vector<std::string> scopes;
  std::string relay_url;  // empty: the default official origin
  int64_t max_transfer_bytes = 0;
  int64_t expires_at_ms = 0;    // <= 0: none
  int64_t rotate_after_ms = 0;  // <= 0: never
  bool operator==(const DeviceCredential&) const = default;
};

// The official relay origins the cloud vouches for. An absent list means
// the cloud never sent a directory (a legacy session); a present, empty one
// that it sent one without a usable origin.
struct RelayDiscovery {
  std::string recommended_origin;                          // "relay_url"
  std::optional<std::vector<std::string>> trusted_origins;  // "trusted_relay_origins"
  int64_t origins_expire_at_ms = 0;                         // "trusted_relay_origins_expires_at_ms"

  // Only canonical official origins (first of duplicates kept), the
  // recommendation only when it is one of them, the expiry at most five
  // minutes ahead of now. An absent list gives an empty discovery.
  RelayDiscovery Validated(int64_t now_ms) const;
  // Present, not expired, and not further ahead than five minutes.
  bool Current(int64_t now_ms) const;
  bool operator==(const RelayDiscovery&) const = default;
};

struct StatusSnapshot {
  bool signed_in = false;
  bool reauth_required = false;
  std::string state;  // "active", "reauth_required", "signed_out"
  std::string cloud_url;
  std::string account;
  std::string email;
  std::string device_name;
  int64_t signed_in_at_ms = 0;
  std::string relay_url;
  std::string credential_prefix;
  int64_t credential_expires_at_ms = 0;
  int64_t credential_rotate_after_ms = 0;
  bool operator==(const StatusSnapshot&) const = default;
};

// The account's relay quota as last fetched; shown, never enforced.
struct RelayUsage {
  std::string tier;
  int64_t quota_bytes = 0;
  int64_t used_bytes = 0;
  int64_t remaining_bytes = 0;
  std::string period_start;
  std::string period_end;
  std::string subscribed_at;
  int64_t max_transfer_bytes = 0;
  int64_t fetched_at_ms = 0;
  bool operator==(const RelayUsage&) const = default;
};

inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateReauthRequired = "reauth_required";
inline constexpr std::string_view kStateSignedOut = "signed_out";

struct Session {
  RelayDiscovery discovery;
  std::string state;
  std::string cloud_url;
  std::string access_token;  // a secret
  int64_t access_expires_at_ms = 0;
  std::string refresh_token;  // a secret
  std::string device_name;
  User user;
  int64_t signed_in_at_ms = 0;
  std::optional<DeviceCredential> device_credential;          // the primary
  std::map<std::string, DeviceCredential> relay_credentials;  // by relay origin

  // "reauth_required" when the state (trimmed) says so; else "active" when
  // there is an access token; else "" (no usable session).
  std::string EffectiveState() const;
  // Copies are deep already; kept for the callers that say so.
  Session Clone() const { return *this; }
  bool SameSignIn(const Session& other) const;
  bool HasActiveCredential(int64_t now_ms) const;
  bool NeedsRotation(int64_t now_ms) const;
  StatusSnapshot Status(bool exists) const;
  // The credential that serves `origin` now, as a copy.
  std::optional<DeviceCredential> RelayCredential(std::string_view origin, int64_t now_ms) const;
  // Files a newly issued credential: as the primary when `primary`, or when
  // the primary's origin is the new one; else under its origin.
  void SetRelayCredential(bool primary, const DeviceCredential& c);
  // Only state "reauth_required", the cloud URL, device name, user and
  // sign-in time: what survives a revocation, no secret.
  Session ReauthRequired() const;

  bool operator==(const Session&) const = default;
};

// The origin a credential is valid for: the default official origin for an
// empty relay URL, else its normalised form ("" when it does not normalise,
// matching no origin).
std::string CredentialOrigin(const DeviceCredential& c);

// The cloud origin to use: `text`, else KIVO_CLOUD_URL, else the default;
// https, or http on a loopback host only; no user, query or fragment.
Result<std::string> ResolveCloudURL(std::string_view text);
// A relay origin advertised by the cloud, normalised; "" for "".
Result<std::string> NormalizeAdvertisedRelayURL(std::string_view text);

// The normalisation LoadSession and SaveSession apply by effective state:
// an active session's primary relay URL normalised (the primary dropped
// when it does not), a "reauth_required" one reduced to ReauthRequired.
void NormalizeForState(Session& s);

// JSON forms. Encoders write keys in record order and leave out what the
// record marks as omitted when empty; decoders ignore unknown keys and
// fail on a member of the wrong type.
nlohmann::ordered_json SessionToJson(const Session& s);
nlohmann::ordered_json CredentialToJson(const DeviceCredential& c);
nlohmann::ordered_json StatusToJson(const StatusSnapshot& s);
nlohmann::ordered_json UsageToJson(const RelayUsage& u);
Result<Session> SessionFromJson(const nlohmann::json& j);
Result<DeviceCredential> CredentialFromJson(const nlohmann::json& j);
// The three discovery keys of an object (token, discovery and session
// replies share them).
Result<RelayDiscovery> DiscoveryFromJson(const nlohmann::json& j);
// The file's bytes: two-space indentation, one final line feed.
std::string EncodeSessionFile(const Session& s);
Result<Session> DecodeSessionFile(std::string_view text);

std::string Trim(std::string_view s);

}  // namespace kivo::cloudauth
