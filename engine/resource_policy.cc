/*
 * Supplies the default limits and completes a host's policy from them. WithDefaults refuses
 * negatives, fills zeros in a copy, then checks the backend cap; the policy it is called on stays
 * unchanged. A new field has to be added to the defaults, the sign check and the fill list alike,
 * as each names the fields one by one.
 */
#include "engine/resource_policy.h"

#include <chrono>

namespace kivo::engine {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

template <class T>
void Default(T& field, T fallback) {
  // Zero means unset, so a host cannot ask for a limit of 0: max_received = 0 comes out as 32.
  if (field == T{}) field = fallback;
}

}  // namespace

ResourcePolicy DefaultResourcePolicy() {
  ResourcePolicy p;
  p.max_stored_bytes = int64_t{8} << 30;
  p.max_received = 32;
  p.received_ttl = minutes(30);
  p.max_operations = 1024;
  p.operation_ttl = minutes(30);
  p.max_submissions = 1024;
  p.submission_ttl = minutes(30);
  p.max_sync_dedup_entries = 100000;
  p.sync_dedup_ttl = hours(24 * 7);
  p.max_subscriptions = 16;
  p.event_buffer = 128;
  p.max_sync_backends = 8;
  return p;
}

Result<ResourcePolicy> ResourcePolicy::WithDefaults() const {
  const ResourcePolicy& p = *this;
  const int64_t fields[] = {
      p.max_stored_bytes,      p.max_received,         p.received_ttl.count(),
      p.max_operations,        p.operation_ttl.count(), p.max_submissions,
      p.submission_ttl.count(), p.max_sync_dedup_entries, p.sync_dedup_ttl.count(),
      p.max_subscriptions,     p.event_buffer,         p.max_sync_backends,
  };
  // Durations take part as raw tick counts, so even -1 tick is refused.
  for (int64_t v : fields) {
    if (v < 0) return Fail(NewErr(kInvalidArgument, "resource policy values must not be negative"));
  }
  const ResourcePolicy d = DefaultResourcePolicy();
  ResourcePolicy out = p;
  Default(out.max_stored_bytes, d.max_stored_bytes);
  Default(out.max_received, d.max_received);
  Default(out.received_ttl, d.received_ttl);
  Default(out.max_operations, d.max_operations);
  Default(out.operation_ttl, d.operation_ttl);
  Default(out.max_submissions, d.max_submissions);
  Default(out.submission_ttl, d.submission_ttl);
  Default(out.max_sync_dedup_entries, d.max_sync_dedup_entries);
  Default(out.sync_dedup_ttl, d.sync_dedup_ttl);
  Default(out.max_subscriptions, d.max_subscriptions);
  Default(out.event_buffer, d.event_buffer);
  Default(out.max_sync_backends, d.max_sync_backends);
  // Runs after the fill, so 0 has already become 8 and only values from 33 up can fail.
  if (out.max_sync_backends > kMaxSyncBackendsLimit) {
    return Fail(NewErr(kInvalidArgument, "MaxSyncBackends must be between 1 and 32"));
  }
  return out;
}

}  // namespace kivo::engine
