// The road's ports to its neighbours that are built elsewhere: the plug-in
// pipeline and the history store. Each is as narrow as what the road calls
// of it, named after those calls.
//
// Thread-safety: implementations accept calls from any thread, with no
// engine or road lock held, and never call back into the road.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/history_records.h"
#include "engine/road/content.h"
#include "engine/road/receive.h"
#include "engine/state_records.h"
#include "internal/runtime/context.h"

namespace kivo::engine::road {

// The pipeline's verdict on a clip.
struct PipelinePolicy {
  bool persist = true;
  bool sync = true;
  std::vector<std::string> tags;
};

// One clip after the processor pipeline.
struct Processed {
  ContentPtr c;           // one reference, owned by whoever holds the record
  std::string item_type;  // "text", "image", "files", "directory", ...
  PipelinePolicy policy;
  bool blocked = false;
  bool cross_network_file_blocked = false;
  // --- received ---
  // Set by a delivery before the item is persisted: where the clip came
  // from (the sending device, or the channel's backend) and the transfer's
  // de-duplication record, written in the item's own transaction so that a
  // repeat of a committed transfer is known as one.
  std::optional<HistoryOrigin> received_origin;
  std::optional<DedupRecord> received_dedup;
};

class PipelinePort {
 public:
  virtual ~PipelinePort() = default;
  // Runs every enabled processor subscribed to `event_kind` over `c`, whose
  // reference it takes over. Fails only with the context's error, and then
  // gives the reference back itself.
  virtual Result<Processed> ProcessContent(const runtime::Context& ctx, std::string_view event_kind, ContentPtr c,
                                           std::string_view source_kind) = 0;
  // Offers `ids` to the observers of `kind`; never waits, never fails.
  virtual void NotifyObservers(std::string_view kind, const std::vector<std::string>& ids) = 0;
};

class HistoryPort {
 public:
  virtual ~HistoryPort() = default;
  // Writes the item (received marks content from another device); returns
  // its history id.
  virtual Result<std::string> PersistHistory(const runtime::Context& ctx, const Processed& p, bool received) = 0;
  // A new content object rebuilt from a stored item (one reference for the
  // caller); with `sync_check`, an item that may not sync is "sync_disabled".
  virtual Result<ContentPtr> LoadHistoryContentFor(std::string_view history_id, bool sync_check) = 0;
  // One item's sync outcome: the summary, one row per backend (replacing
  // the item's backend rows) and the targets of this send (inserted or
  // updating the rows of the same target).
  struct BackendSync {
    std::string state;
    std::string disposition;
    std::string error_code;
    bool operator==(const BackendSync&) const = default;
  };
  struct TargetSync {
    std::string backend, kind, id, state, receipt_stage, error_code;
    int64_t updated_ms = 0;
    bool operator==(const TargetSync&) const = default;
  };
  virtual Status SetSyncState(std::string_view history_id, std::string_view state,
                              const std::map<std::string, BackendSync>& backends,
                              const std::vector<TargetSync>& targets) = 0;
  // Removes a received item again together with its de-duplication row.
  virtual void RollbackReceivedHistory(std::string_view history_id, const DedupKey& key) = 0;
  // Whether the stored item is marked as blocked from syncing; a missing or
  // expired item is the store's error ("not_found", "no such history
  // item"). The default, for a store that cannot tell: "unavailable".
  virtual Result<bool> HistorySyncBlocked(std::string_view history_id);
};

// The device roster and bindings.
class DevicePort {
 public:
  virtual ~DevicePort() = default;
  // The stored device, revoked ones included; an error when none is stored.
  virtual Result<Device> LoadDevice(std::string_view id) = 0;
  // The device is trusted and its binding on `backend` is authorized.
  virtual Result<bool> AllowedPeerOn(std::string_view backend, std::string_view device) = 0;
  // The channel exists, is enabled and belongs to `backend`.
  virtual Result<bool> ChannelAllowed(std::string_view backend, std::string_view channel) = 0;
  // The receive directions of the device's binding on `backend` ("" counts
  // as "bidirectional"); none when no binding exists.
  struct Directions {
    std::string text, images, files;
  };
  virtual Result<std::optional<Directions>> InstanceBinding(std::string_view device, std::string_view backend) = 0;
};

// The history store's de-duplication rows and the stored-bytes budget.
class ReceiveStorePort {
 public:
  virtual ~ReceiveStorePort() = default;
  struct DedupFlags {
    bool seen = false;
    bool committed = false;
    bool hedge_only = false;
  };
  virtual Result<DedupFlags> LookupOrdinaryReceiveDedup(const DedupKey& key, int64_t now_ms, int64_t ttl_ms) = 0;
  virtual Status PutDedup(const DedupKey& key, int64_t now_ms) = 0;
  virtual Status DeleteDedup(const DedupKey& key) = 0;
  // Adds `bytes` to the stored bytes when they fit the budget.
  virtual bool ReserveStored(int64_t bytes) = 0;
  virtual void ReleaseStored(int64_t bytes) = 0;
  // Registers assembled content; one reference for the caller.
  virtual ContentPtr Register(ContentObj obj) = 0;
  // The next send sequence number of this device (1, 2, ...), taken once
  // per dispatch that a peer-session backend takes part in. The default,
  // for a store that keeps none: "unavailable".
  virtual Result<uint64_t> NextSendSequence(const runtime::Context& ctx);
};

}  // namespace kivo::engine::road
