// History sync recording: how a send went, written onto its history item
// as a summary state, one state per backend and one per target.
//
// Thread-safety: Summarize is a pure function.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/road/ports.h"
#include "engine/road_records.h"
#include "engine/state_records.h"

namespace kivo::engine::road {

struct SyncSummary {
  std::string state;  // "pending", "sent", "partial", "failed", "not_requested"
  std::map<std::string, HistoryPort::BackendSync> backends;
};

SyncSummary Summarize(const std::vector<BackendSubmissionResult>& results, const std::vector<TargetStatus>& targets);

}  // namespace kivo::engine::road
