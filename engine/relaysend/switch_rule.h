// The timing model that decides whether the rest of a relay upload should
// move onto the recipient's live peer session: the missing bytes at the
// rate one probe chunk went over the session, against what the relay
// upload is estimated to still need.
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>

#include "internal/runtime/clock.h"

namespace kivo::engine::relaysend {

struct SwitchInputs {
  runtime::Duration probe_rtt{0};  // the probe chunk's round trip
  int64_t probe_bytes = 0;         // its sealed length
  int64_t missing_count = 0, missing_bytes = 0;
  runtime::TimePoint upload_start{};
  int64_t held_count = 0, held_bytes = 0;  // held by the peer, the probe excepted
  runtime::TimePoint last_upload{};
  int64_t in_flight = 0;
  int64_t workers = 0;
};

// At least this much must be missing for a switch to pay off.
inline constexpr int64_t kSwitchMinChunks = 2;
inline constexpr int64_t kSwitchMinBytes = 2'097'152;

bool ShouldSwitchToP2P(const SwitchInputs& in, runtime::TimePoint now);

}  // namespace kivo::engine::relaysend
