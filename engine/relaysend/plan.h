// Relay send planning: per target device, whether its relay mailbox can
// take the content and under which limit, recorded as a RelayPlan; and the
// small helpers the relay sends share (the wire clip header, the text-only
// test).
//
// Planning reads the coordinator, the store and the binding policies only
// through PlanningPort, so that the coordinator and the peer backend can be
// wired in without this folder knowing them.
//
// Thread-safety: pure functions over the port; plans are values.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/relaysend/payload.h"
#include "engine/settings.h"
#include "engine/state_records.h"

namespace kivo::engine::relaysend {

inline constexpr std::string_view kMsgNeedsNewerVersion =
    "the receiving device needs a newer version to receive original images";
inline constexpr std::string_view kMsgOfflineTooLarge = "content exceeds relay size limit while peer is offline";

class PlanningPort {
 public:
  virtual ~PlanningPort() = default;
  struct Snapshot {
    std::shared_ptr<relayclient::Client> client;  // the primary relay client
    int64_t max_bytes = 0;                        // the coordinator's relay limit
  };
  // Empty when there is no coordinator or it is not active.
  virtual std::optional<Snapshot> SnapshotClient() = 0;
  struct Directory {
    std::vector<std::string> trusted;
    bool in_force = false;  // fleet mode
  };
  // The cloud relay directory without refreshing; empty when none.
  virtual std::optional<Directory> RelayDirectory() = 0;
  // Non-revoked devices in the store's order.
  virtual Result<std::vector<store::Device>> Devices() = 0;
  // The device's binding on this backend.
  virtual std::optional<store::Binding> InstanceBinding(const std::string& device_id) = 0;
  virtual std::optional<store::RelayRoute> RelayRoute(const std::string& device_id) = 0;
  // The coordinator's route check for (client, trusted list, fleet mode).
  virtual bool RelayRouteAllowed(const relayclient::Client& client, const std::vector<std::string>& trusted,
                                 bool fleet, const store::RelayRoute& route) = 0;
  // This backend's plug-in id and this device's id.
  virtual std::string BackendID() = 0;
  virtual std::string DeviceID() = 0;
};

// Plans the relay deliveries of `view`; devices whose flag is set in
// `leave_out` get none. Only a manual send whose targets were all too
// large fails ("limit_exceeded"), and only when nothing was planned.
Result<std::vector<RelayPlan>> PlanRelayFallbacks(PlanningPort& port, const std::map<std::string, bool>* leave_out,
                                                  const road::BackendView& view);

// The clip header for a view (its `parts` are the send set).
wire::Clip WireClipOf(const road::BackendView& view, const std::string& device_id);

// Every part a "representation" whose MIME type is a "text/" type.
bool IsTextOnlySendSet(const std::vector<road::PartRec>& parts);

}  // namespace kivo::engine::relaysend
