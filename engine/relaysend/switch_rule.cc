/*
 * Estimates in seconds what remains over the session and over the relay, and favours the session
 * only when the relay's figure is strictly larger.
 */
#include "engine/relaysend/switch_rule.h"

#include <algorithm>

namespace kivo::engine::relaysend {

namespace {

double Seconds(runtime::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool ShouldSwitchToP2P(const SwitchInputs& in, runtime::TimePoint now) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  if (in.missing_count < kSwitchMinChunks || in.missing_bytes < kSwitchMinBytes || in.probe_bytes < 1) return false;
  // The 100 microsecond floor keeps the rate finite when the round trip is zero or negative.
  const runtime::Duration rtt = std::max<runtime::Duration>(in.probe_rtt, microseconds(100));
  const double rate = static_cast<double>(in.probe_bytes) / Seconds(rtt);
  const double direct =
      static_cast<double>(in.missing_bytes) / rate + Seconds(std::min<runtime::Duration>(rtt, milliseconds(50)));
  const runtime::Duration elapsed = std::max<runtime::Duration>(now - in.upload_start, microseconds(100));
  const double workers = static_cast<double>(std::max<int64_t>(in.workers, 1));
  double relay = 0;
  if (in.held_count <= 0 || in.held_bytes <= 0) {
    if (elapsed < rtt) return false;
    // With nothing held yet, each round of workers is assumed to take the time elapsed so far: 2 s
    // x 10 / 3 = 6.7 s.
    relay = Seconds(elapsed) * static_cast<double>(in.missing_count) / workers;
  } else {
    relay = static_cast<double>(in.missing_bytes) / (static_cast<double>(in.held_bytes) / Seconds(elapsed));
    const runtime::Duration since = now - in.last_upload;
    // A stall overrides a good average: 3 s x 10 / 3 = 10 s replaces an estimate of 0.2 s.
    if (in.in_flight > 0 && since > rtt) {
      relay = std::max(relay, Seconds(since) * static_cast<double>(in.missing_count) / workers);
    }
  }
  return relay > direct;
}

}  // namespace kivo::engine::relaysend
