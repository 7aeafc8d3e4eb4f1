// One sync diagnostic record of the peer session layer, as the controller
// takes it for its "sync.connection" and "sync.transfer" debug lines, with
// the checks that decide whether a record may be written at all. Records
// never leave the process.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::observability {

struct SyncRecord {
  uint64_t epoch = 0;
  std::string kind, phase, direction, result, reason;
  bool expected = false;
  int64_t duration_ns = 0, write_slot_wait_ns = 0, body_duration_ns = 0, ack_wait_ns = 0;
  std::string receipt_stage, path, from, to, content_kind;
  int64_t declared = 0, bytes = 0;
};

// One of the fifteen reason words of sync diagnostics.
bool SyncReason(std::string_view r);
bool ValidConnectionLog(const SyncRecord& r);
bool ValidTransferLog(const SyncRecord& r);

}  // namespace kivo::observability
