// The clipboard road's remaining ports, joined to the real components:
//
//   RoadPipeline  road::PipelinePort over the plug-in registry's pipeline:
//                 a clip runs through the registered processors as a
//                 registry ContentObject; its origin kind and expiry go on
//                 the bridge for the commit. Without a registry (another
//                 plug-in slot was given) the pipeline runs with no
//                 processors: the clip is described and kept unchanged.
//   RoadHistory   road::HistoryPort over the content slot's history: a
//                 processed clip becomes a HistoryCommit read from the
//                 content store's object (in-memory bytes, or the stored
//                 file opened with its checks); stored items come back as
//                 content objects; sync outcomes go to the store's rows and
//                 are published as history changes.
//   RoadDevices   road::DevicePort over the engine's device slot.
//   RoadFiles     road::FilesPort over the content store: directory
//                 snapshots of a selection, and the keeping of received
//                 files: in the host's own storage when it offers one (a
//                 directory tree then keeps the host's references of its
//                 roots), else in the file cache (reserved at admission,
//                 promoted at delivery).
//
// The road holds the commit gate itself while it persists, so RoadHistory
// commits through the slot, not through Engine::CommitHistory (which would
// take the gate again).
//
// Thread-safety: every method may be called from any thread with no engine
// or road lock held. The slots they reach are the engine's and are used
// only while the engine is open.
#pragma once

#include <functional>
#include <memory>

#include "engine/components/content_bridge.h"
#include "engine/content/directory_view.h"
#include "engine/content/file_cache.h"
#include "engine/content/received_files.h"
#include "engine/registry/registry.h"
#include "engine/road/ports.h"
#include "engine/slots.h"

namespace kivo::engine::components {

class RealContentSlot;

class RoadPipeline final : public road::PipelinePort {
 public:
  // `registry` answers null when the plug-in slot is not the registry.
  RoadPipeline(std::shared_ptr<ContentBridge> bridge, std::shared_ptr<road::ContentPort> content,
               std::function<registry::Registry*()> registry, runtime::Clock& clock)
      : bridge_(std::move(bridge)), content_(std::move(content)), registry_(std::move(registry)), clock_(clock) {}
  Result<road::Processed> ProcessContent(const runtime::Context& ctx, std::string_view event_kind, road::ContentPtr c,
                                         const road::ClipSource& source) override;
  void NotifyObservers(std::string_view kind, const std::vector<std::string>& ids) override;
  void EnqueueCommitEnrichment(int64_t audit_gen, std::string_view history_id, std::string_view kind,
                               const std::vector<std::string>& tags) override;
  // The cue reads the pipeline's item kept on the processed clip.
  void PublishCue(std::string_view history_id, const road::Processed& p) override;

 private:
  std::shared_ptr<ContentBridge> bridge_;
  std::shared_ptr<road::ContentPort> content_;
  std::function<registry::Registry*()> registry_;
  runtime::Clock& clock_;
};

class RoadHistory final : public road::HistoryPort {
 public:
  RoadHistory(std::shared_ptr<ContentBridge> bridge, RealContentSlot& slot) : bridge_(std::move(bridge)), slot_(slot) {}
  Result<std::string> PersistHistory(const runtime::Context& ctx, const road::Processed& p, bool received) override;
  Result<road::ContentPtr> LoadHistoryContentFor(std::string_view history_id, bool sync_check) override;
  Status SetSyncState(std::string_view history_id, std::string_view state,
                      const std::map<std::string, BackendSync>& backends,
                      const std::vector<TargetSync>& targets) override;
  void RollbackReceivedHistory(std::string_view history_id, const road::DedupKey& key) override;

 private:
  std::shared_ptr<ContentBridge> bridge_;
  RealContentSlot& slot_;
};

class RoadDevices final : public road::DevicePort {
 public:
  explicit RoadDevices(DeviceSlot& devices) : devices_(devices) {}
  Result<Device> LoadDevice(std::string_view id) override { return devices_.Get(id); }
  // A trusted device whose binding on `backend` is authorized and not paused.
  Result<bool> AllowedPeerOn(std::string_view backend, std::string_view device) override;
  Result<bool> ChannelAllowed(std::string_view backend, std::string_view channel) override {
    return devices_.ChannelAllowed(backend, channel);
  }
  // The binding's normalised directions.
  Result<std::optional<Directions>> InstanceBinding(std::string_view device, std::string_view backend) override;

 private:
  DeviceSlot& devices_;
};

class RoadFiles final : public road::FilesPort {
 public:
  // The host's storage of received files and directory trees; empty
  // functions: received files go to the file cache.
  struct HostStorage {
    content::StoreReceivedFileFn file;
    content::StoreReceivedDirectoryFn directory;
  };
  // `cache` answers null while no file cache is open.
  RoadFiles(std::shared_ptr<ContentBridge> bridge, StoreSource store, std::function<content::FileCache*()> cache,
            HostStorage host = {})
      : bridge_(std::move(bridge)), store_(std::move(store)), cache_(std::move(cache)), host_(std::move(host)) {}
  Result<road::ContentPtr> PrepareDirectory(const runtime::Context& ctx, const road::ContentPtr& sel,
                                            const SnapshotSettings& settings,
                                            const std::function<void(std::string_view)>& set_stage) override;
  // Without an open file cache nothing can be reserved: received files
  // could not be kept.
  bool ReserveCachedFiles(int64_t bytes) override;
  void CancelCachedFiles(int64_t bytes) override;
  Status KeepReceivedFiles(const runtime::Context& ctx, const road::ContentPtr& c, int64_t& promoted) override;

 private:
  std::shared_ptr<ContentBridge> bridge_;
  StoreSource store_;
  std::function<content::FileCache*()> cache_;
  HostStorage host_;
};

}  // namespace kivo::engine::components
