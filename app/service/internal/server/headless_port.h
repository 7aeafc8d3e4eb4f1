// HeadlessPort: what the headless routes (routes_headless.cc) need: the
// capabilities, submissions, operations, received content and temporary
// transfers, with the engine's records carried in their JSON form. See
// port_types.h for the rules every port keeps.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/service/internal/server/port_types.h"
#include "internal/clip/snapshot.h"
#include "internal/localapi/records_service.h"

namespace kivo::server {

class HeadlessPort {
 public:
  virtual ~HeadlessPort() = default;

  // Every operation is optional; kHeadlessBackend covers the capabilities,
  // submissions, received content and single operations.
  virtual bool Offers(OptionalSet) const { return false; }
  virtual Result<nlohmann::json> Capabilities(const Ctx& ctx);
  // The route decodes the request's snapshot once, into `snapshot`;
  // `in.snapshot` is left null.
  virtual Result<nlohmann::json> Submit(const Ctx& ctx, const api::SubmitInput& in, clip::Snapshot snapshot);
  virtual Result<nlohmann::json> Submission(const Ctx& ctx, const std::string& request_id);
  virtual kivo::Status CancelSubmission(const Ctx& ctx, const std::string& request_id);
  virtual Result<nlohmann::json> Operation(const Ctx& ctx, const std::string& operation_id);
  // A JSON array of Operation (operations lister).
  virtual Result<nlohmann::json> Operations(const Ctx& ctx, const api::OperationsFilter& f);
  virtual kivo::Status DiscardReceive(const Ctx& ctx, const std::string& operation_id);
  // A JSON array of ReceivedContent.
  virtual Result<nlohmann::json> Received(const Ctx& ctx);
  virtual kivo::Status DismissReceived(const Ctx& ctx, const std::string& receipt_id);
  virtual Result<HistoryContent> ReceivedContent(const Ctx& ctx, const std::string& receipt_id, int part);

  // --- temporary transfers ---
  virtual Result<nlohmann::json> StartTransfer(const Ctx& ctx, const nlohmann::json& snapshot);
  virtual Result<nlohmann::json> Transfer(const Ctx& ctx, const std::string& transfer_id);
  virtual kivo::Status CancelTransfer(const Ctx& ctx, const std::string& transfer_id);
  virtual Result<nlohmann::json> Receive(const Ctx& ctx, const std::string& source);
};

}  // namespace kivo::server
