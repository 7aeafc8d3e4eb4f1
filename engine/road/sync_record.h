// History sync recording: how a send went, written onto its history item
// as a summary state, one state per backend and one per target.
//
// Thread-safety: Summarize and SyncIntended are pure functions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/road/ports.h"
#include "engine/road_records.h"
#include "engine/settings.h"
#include "engine/state_records.h"

namespace kivo::engine::road {

struct SubmitRequest;

struct SyncSummary {
  // "pending", "sent", "partial", "failed", "no_targets" (sync was asked
  // for but no device could take the clip) or "not_requested".
  std::string state;
  std::map<std::string, HistoryPort::BackendSync> backends;
};

SyncSummary Summarize(const std::vector<BackendSubmissionResult>& results, const std::vector<TargetStatus>& targets);

// Whether a submission is meant to reach the sync backends: what dispatch
// checks before it looks at the content's size or the backends. An item
// meant to sync is written "pending", so that a run that stops before its
// send is recorded leaves it for the next start to mark "interrupted".
bool SyncIntended(const SubmitRequest& req, bool policy_sync, const SyncSettings& sync);

}  // namespace kivo::engine::road
