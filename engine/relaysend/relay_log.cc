/*
 * Builds the key and value lists of the two diagnostic records and passes them to LogSendStep,
 * which gets the step's error as well. A null logger turns both functions into no-ops, and the
 * attempt record takes its rate from VerifiedBps.
 */
#include "engine/relaysend/relay_log.h"

#include <chrono>

namespace kivo::engine::relaysend {

void LogRelayUpload(const runtime::Context& ctx, relayclient::Logger* logger, const relayclient::Error* err,
                    const RelayUploadRecord& r) {
  if (logger == nullptr) return;
  std::vector<relayclient::LogAttr> attrs{relayclient::DurationAttr("duration_us", r.duration),
                                          {"total_chunks", std::to_string(r.total_chunks)},
                                          {"relay_chunks", std::to_string(r.relay_chunks)},
                                          {"workers", std::to_string(r.workers)}};
  // An upload that never began its chunks leaves the key out, so a reader can tell it from chunks
  // that took 0 us.
  if (r.chunks_duration) attrs.push_back(relayclient::DurationAttr("chunks_duration_us", *r.chunks_duration));
  relayclient::LogSendStep(ctx, logger, "relay_upload", "", err, std::move(attrs));
}

int64_t VerifiedBps(int64_t bytes, runtime::Duration d) {
  if (bytes <= 0 || d <= runtime::Duration::zero()) return 0;
  // Floating seconds keep the fraction of short spans: 1,500,000 bytes in 500 ms give 0.5 s and so
  // 3,000,000 bytes per second.
  const long double secs = std::chrono::duration<long double>(d).count();
  return static_cast<int64_t>(static_cast<long double>(bytes) / secs);
}

void LogP2PAttempt(const runtime::Context& ctx, relayclient::Logger* logger, const relayclient::Error* err,
                   const P2PAttemptRecord& r) {
  // Tested before the attributes are built, so a quiet logger costs no string formatting.
  if (logger == nullptr || !logger->DebugEnabled()) return;
  relayclient::LogSendStep(ctx, logger, "p2p_attempt", "", err,
                           {relayclient::DurationAttr("duration_us", r.duration),
                            relayclient::DurationAttr("offer_us", r.offer),
                            {"total_chunks", std::to_string(r.total_chunks)},
                            {"p2p_chunks", std::to_string(r.p2p_chunks)},
                            {"verified_bps", std::to_string(VerifiedBps(r.verified_bytes, r.verified_for))},
                            {"switch_reason", r.switch_reason}});
}

}  // namespace kivo::engine::relaysend
