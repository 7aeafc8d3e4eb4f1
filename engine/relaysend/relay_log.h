// The send side's diagnostic records "sync.relay_send" of a direct-first
// send: one "p2p_attempt" record at the end of every direct attempt and one
// "relay_upload" record at the end of every relay copy upload. Durations
// are whole microseconds, every value decimal text; a failed step is a
// warning, anything else debug (internal/relayclient/log.h).
//
// Thread-safety: as the logger's.
#pragma once

#include <optional>
#include <string>

#include "internal/relayclient/log.h"
#include "internal/runtime/context.h"

namespace kivo::engine::relaysend {

struct RelayUploadRecord {
  runtime::Duration duration{};  // since the upload began
  int64_t total_chunks = 0;
  int64_t relay_chunks = 0;  // the chunks it set out to upload, 0 when no list was built
  int64_t workers = 0;       // 0 when none were started
  std::optional<runtime::Duration> chunks_duration;  // only when chunk uploads began
};
void LogRelayUpload(const runtime::Context& ctx, relayclient::Logger* logger, const relayclient::Error* err,
                    const RelayUploadRecord& r);

struct P2PAttemptRecord {
  runtime::Duration duration{};  // since the attempt started
  runtime::Duration offer{};     // the offer exchange
  int64_t total_chunks = 0;
  int64_t p2p_chunks = 0;  // chunks the peer has
  int64_t verified_bytes = 0;  // plaintext bytes the peer confirmed during the attempt
  runtime::Duration verified_for{};
  std::string switch_reason;
};
// Confirmed bytes per second, truncated; 0 unless both are positive.
int64_t VerifiedBps(int64_t bytes, runtime::Duration d);
// Written only when the logger takes debug records.
void LogP2PAttempt(const runtime::Context& ctx, relayclient::Logger* logger, const relayclient::Error* err,
                   const P2PAttemptRecord& r);

}  // namespace kivo::engine::relaysend
