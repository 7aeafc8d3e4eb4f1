// The operations feed of a window: the service's sends and receives as the
// transfer centre, the action dock and the delivery section read them.
//
// One list read (GET /v1/operations) is merged into three views: the
// newest send of each history item (with the targets of earlier attempts
// of a retry merged in), the sends in flight or finished within the last
// 8 s, and the transfer list (sends and receives worth a card). The feed
// reloads on a signal (service events, a send, a discarded receive), every
// 500 ms while something is in flight, when a recent send leaves its 8 s
// window, and 2 s after a failed read; otherwise it does not poll. While
// the window's history reads find the service away, the feed waits for
// them to get through instead of probing on its own.
//
// The feed's loader, which owns its lists and schedule, is operationsFeed
// (operations_feed.h); these are its records' readings and its pure
// decisions.
//
// Thread-safety: pure functions over values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/desktop/internal/desktopui/roomkit/feed_schedule.h"
#include "internal/localapi/records_operations.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

// The service's operation record is the feed's record too
// (api::Operation); these are what the desktop reads out of it.

// Its phase is final ("succeeded", "failed" or "completed").
bool operationDone(const api::Operation& op);
// A receive whose receive state is "failed", a send with a target that
// failed, was discarded or was interrupted, or an operation the service
// itself marked failed.
bool operationFailed(const api::Operation& op);
// Reads an operation record of the service (api::DecodeOperation); none
// when the record is refused, which its readers skip. A receive of file
// parts reads as "file" (the service's "files"), the cards' word for them.
std::optional<api::Operation> decodeOperation(const nlohmann::json& j);

// Last speed sample of a transfer.
struct transferSpeedSample {
  int64_t bytes = 0;
  runtime::TimePoint at{};
  double speedBps = 0;
};

// Retry bookkeeping of one retry request (the history send keeps it).
struct historyRetry {
  std::vector<api::OperationTarget> targets;  // the attempts' targets so far
  std::vector<std::string> sources;           // operation ids of the earlier attempts
  bool seen = false;                          // its operation was listed once
  runtime::TimePoint expiresAt{};             // zero: none
};

// Whether a load is due this frame: none in flight, a client, and the
// schedule due (invalidated, or past its moment).
bool operationsLoadDue(bool loading, bool hasClient, const feedSchedule& schedule, runtime::TimePoint now);
// Whether a receive gets a transfer card: failed, files, folders, mixed
// content or images always; otherwise 256 KiB or more, or 300 ms or more.
bool shouldTrackReceiveOp(int64_t nowMs, const api::Operation& op);
// Whether a send gets a transfer card: the one this window is submitting,
// a failed one, a target of 1 MiB or more, or one that took 300 ms or more.
bool shouldTrackSendOp(const std::string& currentRequestID, int64_t nowMs, const api::Operation& op);
// `base` overlaid by `overlay`, target by target (same backend and target
// id); new targets at the end.
std::vector<api::OperationTarget> mergeRetryTargets(const std::vector<api::OperationTarget>& base,
                                                    const std::vector<api::OperationTarget>& overlay);

struct entry;
// The send an item's stored sync targets describe, for an item whose live
// operation the service no longer lists: the targets with a backend and a
// target id, their states and error codes, no progress. None when the
// entry stored no such target.
std::optional<api::Operation> persistedOperationForEntry(const entry* e);

}  // namespace kivo::desktopui
