/*
 * Turns settings and host state into the relay's effective configuration, decides which stored
 * peer routes a client may use, picks the fleet origin to hand out and lays out the bytes a
 * profile signature covers. The functions keep no state and report refusal through an inactive
 * config, false or an empty string. ReconnectBackoff is the one stateful piece: its caller reports
 * an ended stream, waits for delay(), then reports whether the timer or a wake ended that wait.
 */
#include "engine/relay/config.h"

#include <algorithm>

#include "engine/engine.h"


namespace kivo::engine::relay {

int64_t EffectiveMaxBytes(int64_t configured) {
  // A negative setting counts as unset too, so the result lies between 1 and kMaxBytesCap.
  if (configured <= 0) return kDefaultMaxBytes;
  return std::min(configured, kMaxBytesCap);
}

namespace {

// Returns a view into `s`, so it must not outlive that string; blank input gives an empty view,
// which DeriveConfig reads as no URL.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

void PutField(std::vector<uint8_t>& out, std::string_view v) {
  // Every field of a profile is far below 64 KiB (origins, base64url ids);
  // a longer one is cut so the framing stays unambiguous.
  const size_t n = std::min<size_t>(v.size(), 0xFFFF);
  // The length goes first, high byte first: "ab" becomes 0, 2, 'a', 'b'. Without it "ab"+"c" and
  // "a"+"bc" would sign alike.
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

bool Check(const relayclient::Client& client, const Directory& dir, const store::RelayRoute& route,
           bool refresh) {
  if (route.MailboxID.empty() || route.DeliveryToken.empty()) return false;
  if (!dir.present) return client.ValidatePeerOrigin(route.RelayOrigin).has_value();
  std::vector<std::string> trusted = dir.trusted;
  // Only an empty list is filled in; a known list that lacks the origin still refuses the route.
  if (refresh && trusted.empty()) trusted = {route.RelayOrigin};
  if (route.MultiOrigin) return client.ValidateOfficialPeerOrigin(route.RelayOrigin, trusted).has_value();
  // A route without the multi-origin mark may name only the default origin, even when others are
  // trusted.
  return route.RelayOrigin == relayclient::kDefaultOrigin &&
         client.ValidateOfficialPeerOrigin(route.RelayOrigin, trusted).has_value();
}

}  // namespace

EffectiveConfig DeriveConfig(const ConfigInput& in) {
  EffectiveConfig c;
  const bool eligible = in.net_up && in.lifecycle != kLifecycleStopping && in.lifecycle != kLifecycleStopped &&
                        in.lifecycle != kLifecycleClosed;
  if (!eligible || in.settings == nullptr || !in.settings->sync.enabled || !in.settings->sync.relay.enabled) {
    return c;
  }
  const auto& r = in.settings->sync.relay;
  c.origin = std::string(Trim(r.url));
  // A configured URL rules out fleet mode, and an injected client does so even without one.
  if (c.origin.empty()) {
    c.fleet = !in.has_injected_client && in.has_fleet_auth;
    if (in.has_injected_client) c.origin = in.injected_origin;
  }
  if (c.origin.empty()) c.origin = std::string(relayclient::kDefaultOrigin);
  c.active = true;
  c.access_key = r.access_key;
  c.max_bytes = EffectiveMaxBytes(r.max_bytes);
  return c;
}

bool RouteAllowed(const relayclient::Client& client, const Directory& dir, const store::RelayRoute& route) {
  return Check(client, dir, route, false);
}

bool RouteCanRefresh(const relayclient::Client& client, const Directory& dir, const store::RelayRoute& route) {
  return Check(client, dir, route, true);
}

std::string PreferredOrigin(const relayclient::Client& client, const Directory& dir,
                            const std::map<std::string, runtime::TimePoint, std::less<>>& unhealthy,
                            runtime::TimePoint now) {
  auto it = unhealthy.find(dir.recommended);
  // The mark ends at its time point: at exactly `it->second` the origin counts as healthy again.
  const bool healthy = it == unhealthy.end() || !(now < it->second);
  if (!dir.recommended.empty() && healthy &&
      client.ValidateOfficialPeerOrigin(dir.recommended, dir.trusted).has_value()) {
    return dir.recommended;
  }
  if (std::find(dir.trusted.begin(), dir.trusted.end(), relayclient::kDefaultOrigin) != dir.trusted.end()) {
    return std::string(relayclient::kDefaultOrigin);
  }
  return {};
}

std::vector<uint8_t> ProfileSignedBytes(std::string_view recipient, std::string_view origin,
                                        std::string_view mailbox_id, std::string_view token, int64_t max_bytes,
                                        uint64_t epoch) {
  std::vector<uint8_t> out;
  // 8 bytes hold the four length prefixes, 16 the two closing words.
  out.reserve(8 + recipient.size() + origin.size() + mailbox_id.size() + token.size() + 16);
  PutField(out, recipient);
  PutField(out, origin);
  PutField(out, mailbox_id);
  PutField(out, token);
  PutU64(out, static_cast<uint64_t>(max_bytes));
  PutU64(out, epoch);
  return out;
}

bool ReconnectBackoff::StreamEnded(runtime::Duration lasted) {
  // A stream of exactly 10 s is still short; the count keeps growing, so each short stream from
  // the third on returns true.
  if (lasted <= kShortStream) {
    ++short_;
  } else {
    short_ = 0;
    delay_ = kFirst;
  }
  return short_ >= kUnhealthyAfter;
}

// From 16 s the doubled 32 s is cut to 30 s.
void ReconnectBackoff::WaitedOut() { delay_ = std::min<runtime::Duration>(delay_ * 2, kCap); }

// The count of short streams stays, so a wake does not hide a failing origin.
void ReconnectBackoff::Woken() { delay_ = kFirst; }

}  // namespace kivo::engine::relay
