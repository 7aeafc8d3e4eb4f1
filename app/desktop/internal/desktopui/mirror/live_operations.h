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
// Thread-safety: the records and the pure functions are values; the
// liveState members (loadOperations, applyOperations,
// updateTransferSpeed) belong to the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/runtime/clock.h"

namespace kivo::desktopui {

// How far a target's transfer got.
struct OperationProgress {
  int64_t bytesSent = 0;
  int64_t totalBytes = 0;
  bool operator==(const OperationProgress&) const = default;
};

// One target of a send, keyed by its backend and target id.
struct OperationTarget {
  std::string backendID, targetKind, targetID, peerID, state, receiptStage, transportRoute;
  std::optional<OperationProgress> progress;
  std::optional<std::string> errorCode;  // set when the target failed
  std::string errorMessage;              // the service's words beside the code
  bool operator==(const OperationTarget&) const = default;
};

// An incoming transfer.
struct OperationReceive {
  std::string state;  // "receiving", "committed", "failed", "discarded"
  std::string contentKind;
  std::string backendID, peerID, transportRoute;
  int64_t fileCount = 0;
  int64_t bytesReceived = 0, totalBytes = 0;
};

// A send, receive or pairing operation of the service.
struct Operation {
  std::string id, requestID, kind, historyID, phase, outcome;
  int64_t createdAtMs = 0, updatedAtMs = 0;
  std::optional<std::string> errorCode;  // the operation's own failure
  std::string errorMessage;
  std::vector<OperationTarget> targets;
  std::optional<OperationReceive> receive;
  // Its phase is final ("succeeded", "failed" or "completed").
  bool done() const;
  // A receive whose receive state is "failed", a send with a target that
  // failed, was discarded or was interrupted, or an operation the service
  // itself marked failed.
  bool failed() const;
};
// Reads an operation record of the service (api::DecodeOperation); none
// when the record is refused, which its readers skip.
std::optional<Operation> decodeOperation(const nlohmann::json& j);

// Last speed sample of a transfer.
struct transferSpeedSample {
  int64_t bytes = 0;
  runtime::TimePoint at{};
  double speedBps = 0;
};

// Retry bookkeeping of one retry request (the history send keeps it).
struct historyRetry {
  std::vector<OperationTarget> targets;  // the attempts' targets so far
  std::vector<std::string> sources;      // operation ids of the earlier attempts
  bool seen = false;                     // its operation was listed once
  runtime::TimePoint expiresAt{};        // zero: none
};

// Whether a load is due this frame: none in flight, a client, and dirty or
// past a set refresh time.
bool operationsLoadDue(bool loading, bool hasClient, bool dirty, runtime::TimePoint nextRefresh,
                       runtime::TimePoint now);
// Whether a receive gets a transfer card: failed, files, folders, mixed
// content or images always; otherwise 256 KiB or more, or 300 ms or more.
bool shouldTrackReceiveOp(int64_t nowMs, const Operation& op);
// Whether a send gets a transfer card: the one this window is submitting,
// a failed one, a target of 1 MiB or more, or one that took 300 ms or more.
bool shouldTrackSendOp(const std::string& currentRequestID, int64_t nowMs, const Operation& op);
// `base` overlaid by `overlay`, target by target (same backend and target
// id); new targets at the end.
std::vector<OperationTarget> mergeRetryTargets(const std::vector<OperationTarget>& base,
                                               const std::vector<OperationTarget>& overlay);

struct entry;
// The send an item's stored sync targets describe, for an item whose live
// operation the service no longer lists: the targets with a backend and a
// target id, their states and error codes, no progress. None when the
// entry stored no such target.
std::optional<Operation> persistedOperationForEntry(const entry* e);

}  // namespace kivo::desktopui
