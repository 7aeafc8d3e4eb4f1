// DevicesPort: what the pairing, device and channel routes
// (routes_pairing.cc), the binding routes (routes_search.cc) and the
// desktop's channel pairing (routes_desktop.cc) need. See port_types.h for
// the rules every port keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/service/internal/server/port_types.h"
#include "internal/localapi/records_devices.h"

namespace kivo::server {

// The code being shown, if any.
struct ShownCode {
  // Meaningful only while `shown` is true; otherwise it is just a default-built record.
  api::Code code;
  bool shown = false;
};

// The pure operations must be implemented by every concrete port. Those from Offers on are not
// pure, so an implementation may leave them out, and Offers reports no set until it is overridden.
class DevicesPort {
 public:
  virtual ~DevicesPort() = default;

  virtual Result<api::PairResult> Pair(const Ctx& ctx, const std::string& addr) = 0;
  virtual Result<api::PairResult> Join(const Ctx& ctx, const std::string& code) = 0;
  // Both arguments are plain strings, so a call with them swapped still compiles: the candidate's
  // id comes first, then the backend's.
  virtual Result<api::PairResult> PairCandidate(const Ctx& ctx, const std::string& id,
                                                const std::string& backend_id) = 0;
  // Having no code on show is a success with `shown` false, which keeps it apart from an error.
  virtual Result<ShownCode> Code(const Ctx& ctx) = 0;
  virtual Result<api::Code> NewCode(const Ctx& ctx) = 0;
  virtual kivo::Status CancelCode(const Ctx& ctx) = 0;
  virtual Result<std::string> ExportTicket(const Ctx& ctx) = 0;
  virtual Result<std::vector<api::PendingPeer>> Pending(const Ctx& ctx) = 0;
  virtual Result<api::PeerStatus> Approve(const Ctx& ctx, const std::string& id, const api::Approval& approval) = 0;
  virtual kivo::Status Reject(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<api::Candidate>> Candidates(const Ctx& ctx) = 0;
  // Takes the wanted state rather than toggling it, so repeating a call asks for the same result.
  virtual kivo::Status IgnoreCandidate(const Ctx& ctx, const std::string& id, bool ignored) = 0;
  virtual kivo::Status Unpair(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<api::PeerStatus> UpdateChannel(const Ctx& ctx, const std::string& id,
                                                const api::ChannelUpdate& update) = 0;
  // The caller supplies a revision beside the id, as for UnpairAt and RemoveBinding; Unpair takes
  // the id alone.
  virtual kivo::Status RemoveChannel(const Ctx& ctx, const std::string& id, int64_t revision) = 0;

  // --- optional sets ---
  virtual bool Offers(OptionalSet) const { return false; }
  // The Via operations repeat Pair, NewCode, Join and ExportTicket with the backend named by the
  // caller. Overriding one does not change what Offers answers, so the two have to be kept in
  // step.
  virtual Result<api::PairResult> PairVia(const Ctx& ctx, const std::string& addr, const std::string& backend_id);
  virtual Result<api::Code> NewCodeVia(const Ctx& ctx, const std::string& backend_id);
  virtual Result<api::PairResult> JoinVia(const Ctx& ctx, const std::string& code, const std::string& backend_id);
  virtual Result<std::string> ExportTicketVia(const Ctx& ctx, const std::string& backend_id);
  virtual Result<std::vector<api::SyncBackendInfo>> SyncBackends(const Ctx& ctx);
  virtual Result<api::PeerStatus> RenamePeer(const Ctx& ctx, const std::string& id, const api::PeerRename& rename);
  virtual kivo::Status UnpairAt(const Ctx& ctx, const std::string& id, int64_t revision);
  virtual Result<api::PeerStatus> AddChannel(const Ctx& ctx, const api::ChannelAdd& add);
  virtual Result<api::PeerStatus> PairChannel(const Ctx& ctx, const api::ChannelPairRequest& req);

  // --- device bindings ---
  virtual kivo::Status RemoveBinding(const Ctx& ctx, const std::string& id, int64_t revision);
  // The DeviceBinding after the change.
  virtual Result<nlohmann::json> SetBindingSync(const Ctx& ctx, const std::string& id, const api::BindingEdit& edit);
};

}  // namespace kivo::server
