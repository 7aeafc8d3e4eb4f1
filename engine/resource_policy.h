// The resource policy: how much the engine keeps in memory and on disk.
//
// The host sets it in Options; a field left at 0 takes its default, so a
// value-initialised ResourcePolicy{} is the default policy once completed
// with WithDefaults. The policy is not serialised.
//
// Thread-safety: a plain value; the engine completes it once at
// construction and only reads it afterwards.
#pragma once

#include <cstdint>

#include "engine/errors.h"
#include "internal/runtime/clock.h"

namespace kivo::engine {

using Duration = runtime::Duration;

inline constexpr int64_t kMaxSyncBackendsLimit = 32;

struct ResourcePolicy {
  int64_t max_stored_bytes = 0;        // history, content and file cache together
  int64_t max_received = 0;            // received entries kept
  Duration received_ttl{0};            // lifetime of a received entry
  int64_t max_operations = 0;          // operations kept
  Duration operation_ttl{0};           // lifetime of a finished operation
  int64_t max_submissions = 0;         // submissions kept
  Duration submission_ttl{0};          // lifetime of a submission record
  int64_t max_sync_dedup_entries = 0;  // sync de-duplication records kept
  Duration sync_dedup_ttl{0};          // lifetime of a sync de-duplication record
  int64_t max_subscriptions = 0;       // event subscriptions open at once
  int64_t event_buffer = 0;            // queued events per subscription
  int64_t max_sync_backends = 0;       // enabled sync backends at once (at most 32)

  bool operator==(const ResourcePolicy&) const = default;

  // The completed policy, or "invalid_argument":
  //   "resource policy values must not be negative"  any field below 0,
  //   "MaxSyncBackends must be between 1 and 32"      above 32.
  Result<ResourcePolicy> WithDefaults() const;
};

// The completed default policy (what WithDefaults makes of ResourcePolicy{}).
ResourcePolicy DefaultResourcePolicy();

}  // namespace kivo::engine
