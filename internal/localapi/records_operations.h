// Records of the operations routes (GET /v1/operations, /v1/operations/{id}):
// the service's sends, receives and pairings as its clients read them.
//
// Each record is read on its own with jsonutil's strict member getters: an
// absent or null member leaves its field empty, a member of the wrong type
// refuses the whole record (so a reader drops that one record, not the
// list). Unknown members are ignored, as the service may add some.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kivo::api {

// "error": an engine error record {code, message}, or older services' bare
// code string (read as the code alone).
struct OperationError {
  std::string code;
  std::string message;
  bool operator==(const OperationError&) const = default;
};

// "progress" of a send target: {bytes_sent, total_bytes}.
struct OperationSendProgress {
  int64_t bytes_sent = 0;
  int64_t total_bytes = 0;
  bool operator==(const OperationSendProgress&) const = default;
};

struct OperationTarget {
  std::string backend_id, target_kind, target_id, peer_id, state, receipt_stage, transport_route;
  std::optional<OperationSendProgress> progress;
  std::optional<OperationError> error;
  bool operator==(const OperationTarget&) const = default;
};

// "receive" of an incoming transfer; its "progress" is
// {bytes_received, total_bytes}, both 0 when absent.
struct OperationReceive {
  std::string state, content_kind, backend_id, peer_id, transport_route;
  int64_t file_count = 0;
  int64_t bytes_received = 0, total_bytes = 0;
  bool operator==(const OperationReceive&) const = default;
};

struct Operation {
  std::string id, request_id, kind, history_id, phase, outcome;
  int64_t created_at_ms = 0, updated_at_ms = 0;
  std::optional<OperationError> error;
  std::vector<OperationTarget> targets;
  std::optional<OperationReceive> receive;
  bool operator==(const Operation&) const = default;
};

// Fails with the jsonutil error of the first member of the wrong type
// ("json: field \"id\" must be a string", "json: expected an object", ...).
Result<Operation> DecodeOperation(const nlohmann::json& j);

}  // namespace kivo::api
