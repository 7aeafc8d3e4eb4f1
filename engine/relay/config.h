// The relay's effective configuration and the pure checks the coordinator
// and the send side share: the per-transfer limit, which stored peer
// route may be used with which client, the preferred fleet origin, the
// bytes a relay profile is signed over, and the mailbox loop's reconnect
// back-off.
//
// Thread-safety: values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/relay/send_port.h"
#include "engine/settings.h"
#include "internal/runtime/clock.h"

namespace kivo::engine::relay {

inline constexpr int64_t kDefaultMaxBytes = 26'214'400;  // 25 MiB
inline constexpr int64_t kMaxBytesCap = 104'857'600;     // 100 MiB

// 0 means the default; values above the cap are cut to it.
int64_t EffectiveMaxBytes(int64_t configured);

struct EffectiveConfig {
  bool active = false;
  std::string origin;
  std::string access_key;
  int64_t max_bytes = 0;
  bool fleet = false;
};

struct ConfigInput {
  bool net_up = false;
  std::string lifecycle;
  const Settings* settings = nullptr;
  // The origin of a client the host injected ("" when none).
  std::string injected_origin;
  bool has_injected_client = false;
  bool has_fleet_auth = false;
};

EffectiveConfig DeriveConfig(const ConfigInput& in);

// Whether `route` may be used with `client` (the route's origin must be
// the client's own outside fleet mode; a trusted official one in it).
bool RouteAllowed(const relayclient::Client& client, const Directory& dir, const store::RelayRoute& route);
// As RouteAllowed, except that a present directory with an empty trusted
// list counts as trusting the route's own origin.
bool RouteCanRefresh(const relayclient::Client& client, const Directory& dir, const store::RelayRoute& route);

// The recommended origin unless it is unhealthy or untrusted, else the
// maker's default origin when trusted, else "".
std::string PreferredOrigin(const relayclient::Client& client, const Directory& dir,
                            const std::map<std::string, runtime::TimePoint, std::less<>>& unhealthy,
                            runtime::TimePoint now);

// The bytes a relay profile is signed over, with `recipient` (the peer
// that will send into the mailbox) first.
std::vector<uint8_t> ProfileSignedBytes(std::string_view recipient, std::string_view origin,
                                        std::string_view mailbox_id, std::string_view token, int64_t max_bytes,
                                        uint64_t epoch);

// The mailbox loop's reconnect back-off: 0.5 s doubling to 30 s over
// waits that end by timeout, reset by a stream that lived longer than
// 10 s or by a wake; three short streams in a row make the origin
// unhealthy.
class ReconnectBackoff {
 public:
  static constexpr runtime::Duration kFirst = std::chrono::milliseconds(500);
  static constexpr runtime::Duration kCap = std::chrono::seconds(30);
  static constexpr runtime::Duration kShortStream = std::chrono::seconds(10);
  static constexpr int kUnhealthyAfter = 3;

  // After a stream ended; true when the origin should be marked unhealthy.
  bool StreamEnded(runtime::Duration lasted);
  runtime::Duration delay() const { return delay_; }
  int short_failures() const { return short_; }
  // The wait ended by its timer (the delay doubles) or by a wake (reset).
  void WaitedOut();
  void Woken();

 private:
  runtime::Duration delay_ = kFirst;
  int short_ = 0;
};

}  // namespace kivo::engine::relay
