// The road's ports to its neighbours that are built elsewhere: the plug-in
// pipeline and the history store. Each is as narrow as what the road calls
// of it, named after those calls.
//
// Thread-safety: implementations accept calls from any thread, with no
// engine or road lock held, and never call back into the road.
#pragma once

#include <functional>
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

// What one processor did to a clip, for the audit trail.
struct ProcessorAudit {
  std::string plugin_id, stage;  // stage: "guard" or another
  int64_t duration_ms = 0;
  std::optional<Error> err;
  bool timed_out = false;
  bool block_sync = false;
  bool persist_after = false, sync_before = false, sync_after = false;
  int64_t expire_seconds = 0;
  std::string reason_code;
};

// One clip after the processor pipeline.
struct Processed {
  ContentPtr c;           // one reference, owned by whoever holds the record
  std::string item_type;  // "text", "image", "files", "directory", ...
  PipelinePolicy policy;
  bool blocked = false;
  bool cross_network_file_blocked = false;
  // Set by the submission when preparing a directory failed and the run
  // went on with the selection itself; read by dispatch.
  std::optional<Error> directory_preparation_err;
  // The history item the submission stored this content as, set before
  // dispatch (empty: not stored); a dispatch host checks it still exists.
  std::string history_id;
  // The summary sync state the item is written with; empty: "not_requested".
  // A submission meant to sync writes "pending" in the item's own
  // transaction (see SyncIntended).
  std::string sync_state;
  // The pipeline's own record of the clip, opaque to the road and handed
  // back to the pipeline port with PublishCue.
  std::shared_ptr<const void> detail;
  // The processors' records, in pipeline order.
  std::vector<ProcessorAudit> audit_recs;
  // --- received ---
  // Set by a delivery before the item is persisted: where the clip came
  // from (the sending device, or the channel's backend) and the transfer's
  // de-duplication record, written in the item's own transaction so that a
  // repeat of a committed transfer is known as one.
  std::optional<HistoryOrigin> received_origin;
  std::optional<DedupRecord> received_dedup;
};

// Where a clip entering the pipeline comes from: the kind ("explicit",
// "local_system", "action" or "remote"), the sending device of a received
// clip, and the plug-in whose action produced it. Processors see it, and a
// committed item keeps it as its origin.
struct ClipSource {
  std::string kind;
  std::string device_id;
  std::string plugin_id;
  bool operator==(const ClipSource&) const = default;
};

class PipelinePort {
 public:
  virtual ~PipelinePort() = default;
  // Runs every enabled processor subscribed to `event_kind` over `c`, whose
  // reference it takes over. Fails only with the context's error, and then
  // gives the reference back itself.
  virtual Result<Processed> ProcessContent(const runtime::Context& ctx, std::string_view event_kind, ContentPtr c,
                                           const ClipSource& source) = 0;
  // Offers `ids` to the observers of `kind`; never waits, never fails.
  virtual void NotifyObservers(std::string_view kind, const std::vector<std::string>& ids) = 0;
  // A new history item: queues its on-commit enrichment (`kind`: "text",
  // "image", "files", "directory" or "directory_reference"), and offers it
  // to the Action Cue. Neither waits nor fails; the defaults, for a
  // pipeline without enrichers or cue, do nothing.
  virtual void EnqueueCommitEnrichment(int64_t audit_gen, std::string_view history_id, std::string_view kind,
                                       const std::vector<std::string>& tags);
  virtual void PublishCue(std::string_view history_id, const Processed& p);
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
    std::string transport_route;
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
  // `relay_signature`: the relay envelope's signature of a relay receive
  // ("" for any other).
  // The recent row of exactly `key`: none, or whether it is marked
  // committed to history. The default, for a store that cannot tell:
  // "unavailable".
  virtual Result<std::optional<bool>> LookupDedup(const DedupKey& key, int64_t now_ms, int64_t ttl_ms);
  virtual Status PutDedup(const DedupKey& key, std::string_view relay_signature, int64_t now_ms) = 0;
  virtual Status DeleteDedup(const DedupKey& key) = 0;
  // Adds `bytes` to the stored bytes when they fit the budget.
  virtual bool ReserveStored(int64_t bytes) = 0;
  // The same for content that is committed on delivery, once no received
  // entry is left to give way: the history that the commit would evict
  // counts as room (nothing is evicted here). The default, for a store
  // without history: ReserveStored.
  virtual bool ReserveForCommit(int64_t bytes) { return ReserveStored(bytes); }
  virtual void ReleaseStored(int64_t bytes) = 0;
  // Registers assembled content; one reference for the caller.
  virtual ContentPtr Register(ContentObj obj) = 0;
  // The content store's format check of a received original image of
  // `size` bytes, read from the open file `fd` (the caller's; read from its
  // start, never closed here). The default, for a store that has no check:
  // "unavailable".
  virtual Status CheckOriginalImage(const runtime::Context& ctx, int fd, std::string_view mime, int64_t size);
  // The next send sequence number of this device (1, 2, ...), taken once
  // per dispatch that a peer-session backend takes part in. The default,
  // for a store that keeps none: "unavailable".
  virtual Result<uint64_t> NextSendSequence(const runtime::Context& ctx);
};

// The content store's file work: directory snapshots of a selection before
// it is sent, and the file cache that keeps received files beyond the
// content that brought them. Without this port (RoadDeps::files null) no
// snapshot can be made ("unavailable") and received files stay with their
// content object.
class FilesPort {
 public:
  virtual ~FilesPort() = default;
  // What a snapshot needs of the settings, copied under the engine's lock.
  struct SnapshotSettings {
    bool sync_enabled = false;
    bool sync_files = false;
    bool backend_takes_files = false;
    int64_t cross_network_file_max_bytes = 0;
    int64_t max_file_bytes = 0;
    int64_t max_total_bytes = 0;
  };
  // Packs the directories and files that `sel` references into new content
  // with a manifest (one reference for the caller). `set_stage` is told
  // "scanning", then "preparing". Files over the cross-network limit fail
  // with "limit_exceeded" "files exceed the cross-network file limit".
  virtual Result<ContentPtr> PrepareDirectory(const runtime::Context& ctx, const ContentPtr& sel,
                                              const SnapshotSettings& settings,
                                              const std::function<void(std::string_view)>& set_stage) = 0;
  // Admits `bytes` of received files into the file cache before they are
  // staged; false when the cache cannot take them now.
  virtual bool ReserveCachedFiles(int64_t bytes) = 0;
  virtual void CancelCachedFiles(int64_t bytes) = 0;
  // Keeps the received files of registered content `c` (promoted into the
  // file cache); returns the bytes promoted, also when a later file failed
  // (`promoted` is then set and the error returned).
  virtual Status KeepReceivedFiles(const runtime::Context& ctx, const ContentPtr& c, int64_t& promoted) = 0;
};

// The error value a snapshot fails with when files are too large to cross
// networks (compared by code and message).
bool IsCrossNetworkLimit(const Error& e);

}  // namespace kivo::engine::road
