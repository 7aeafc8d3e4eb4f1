#include "engine/components/real_slots.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "engine/components/content_bridge.h"
#include "engine/components/registry_ports.h"
#include "engine/components/road_ports.h"
#include "engine/content/streams.h"
#include "engine/devices/devices.h"
#include "engine/devices/plugin_backend.h"
#include "engine/peer/lan_port.h"
#include "engine/peer/peer_backends.h"
#include "engine/registry/registry.h"
#include "engine/relay/coordinator.h"
#include "engine/relay/engine_host.h"
#include "engine/road/road.h"
#include "engine/search/search_slot.h"
#include "internal/clipboardintegration/imagecapture/imagecapture.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/store/store.h"

namespace kivo::engine::components {

namespace {

Error NotOpen() { return NewErr(kUnavailable, "the history is not open"); }

// A stored part's file read as it is sent, up to the part's size, so a
// large file never sits in memory whole.
class FilePartReader final : public plugin::PartReader {
 public:
  FilePartReader(fsutil::UniqueFd fd, int64_t size) : fd_(std::move(fd)), left_(std::max<int64_t>(size, 0)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (p.empty()) return 0;
    if (left_ == 0 || fd_.get() < 0) return Fail(plugin::kEndOfPart);
    for (;;) {
      const ssize_t n = ::read(fd_.get(), p.data(), static_cast<size_t>(std::min<int64_t>(left_, p.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(NewErr(kUnavailable, "cannot read the file"));
      if (n == 0) return Fail(plugin::kEndOfPart);
      left_ -= n;
      return static_cast<size_t>(n);
    }
  }
  Status Close() override {
    fd_ = fsutil::UniqueFd();
    return Ok();
  }

 private:
  fsutil::UniqueFd fd_;
  int64_t left_;
};

// The engine's storage budget as relay staging reserves from it.
class RelayStagingBudget final : public relaysend::StorageBudget {
 public:
  explicit RelayStagingBudget(content::StorageBudget& b) : b_(b) {}
  bool TryReserve(int64_t bytes) override { return b_.TryReserveStored(bytes); }
  void Release(int64_t bytes) override { b_.ReleaseStored(bytes); }

 private:
  content::StorageBudget& b_;
};

}  // namespace

RealContentSlot::RealContentSlot(runtime::Clock& clock, RealSlotOptions opts)
    : clock_(clock), opts_(std::move(opts)) {
  store_port_.SetResolver(opts_.resolve_file_ref);
}

RealContentSlot::~RealContentSlot() {
  // Content objects still alive release their history holds as they go,
  // while the history and the cache still exist.
  cursors_->Bind(nullptr);
  store_port_.Bind(nullptr);
  store_.reset();
  cache_port_.Bind(nullptr);
  cache_ = content::OpenedFileCache{};
  budget_.Bind(nullptr);
}

void RealContentSlot::BindHost(HistoryHost& host) {
  host_ = &host;
  if (hist_) hist_->BindHost(host);
  maybeMakeStore();
  if (on_bound_) on_bound_(host.InstanceID());
}

Result<std::vector<std::string>> RealContentSlot::OpenHistory(const std::string& data_dir, store::Store& db,
                                                              int64_t budget, const HistoryCleanupSettings& cleanup,
                                                              int64_t now_ms) {
  db_ = &db;
  search_docs_.Bind(db, data_dir + "/history");
  history::Deps d;
  d.clock = &clock_;
  d.cache = &cache_port_;
  d.content = &store_port_;
  d.search = &search_docs_;
  auto h = history::History::Open(data_dir, db, budget, cleanup, d);
  if (!h) return Fail(h.error());
  hist_ = std::move(*h);
  if (host_ != nullptr) hist_->BindHost(*host_);
  auto swept = hist_->SweepExpired(now_ms);
  budget_.Bind(hist_.get());
  cursors_->Bind(hist_.get());
  inbox_ = opts_.inbox_dir.empty() ? data_dir + "/inbox" : opts_.inbox_dir;
  std::error_code ec;
  auto abs = std::filesystem::absolute(inbox_, ec);
  if (!ec) inbox_ = abs.string();
  // Directory views link stored files within the data directory.
  auto data_abs = std::filesystem::absolute(data_dir, ec);
  data_dir_ = ec ? data_dir : data_abs.lexically_normal().string();
  while (data_dir_.size() > 1 && data_dir_.back() == '/') data_dir_.pop_back();
  maybeMakeStore();
  return swept;
}

std::vector<std::string> RealContentSlot::SweepExpired(int64_t now_ms) {
  return hist_ ? hist_->SweepExpired(now_ms) : std::vector<std::string>{};
}

void RealContentSlot::StartupCleanup() {
  if (!hist_) return;
  // One commit-sized chunk: a backlog of aged items (a profile opened after
  // months) must not hold up the start; the periodic sweep takes the rest.
  hist_->CleanupHistory(history::kCommitCleanupBatch);
  (void)hist_->ReserveStored(0, /*evict_received=*/false);
  ReapFileCache();
}

void RealContentSlot::SetCleanupSettingsLocked(const HistoryCleanupSettings& cleanup) {
  if (hist_) hist_->SetCleanup(cleanup);
}

void RealContentSlot::CleanupHistory() {
  if (hist_) hist_->CleanupHistory();
}

void RealContentSlot::EnforceStorageBudget() {
  if (hist_) (void)hist_->ReserveStored(0, /*evict_received=*/false);
}

HistoryOps& RealContentSlot::history_ops() {
  static RefusedHistory not_open(NotOpen());
  if (hist_) return *hist_;
  return not_open;
}

void RealContentSlot::maybeMakeStore() {
  if (store_ || host_ == nullptr || inbox_.empty()) return;
  content::ContentStoreOptions o;
  o.instance = host_->InstanceID();
  o.inbox_dir = inbox_;
  o.data_dir = data_dir_;
  o.budget = &budget_;
  o.max_total_bytes = opts_.max_total_bytes;
  o.wants_file_image = opts_.wants_file_image;
  // GIF, WebP, HEIC and HEIF originals are walked to their last byte by the
  // same check that guards captured images; without it every one is refused.
  o.container_check = [](const runtime::Context&, wire::Reader& r, std::string_view mime, int64_t size) {
    return imagecapture::ValidateComplete(mime, r, size);
  };
  store_ = content::NewContentStore(std::move(o));
  if (cache_.cache) store_->SetCache(cache_.cache.get());
  store_port_.Bind(store_.get());
}

Status RealContentSlot::OpenFileCache(const std::string& dir, store::Store& db) {
  auto opened = content::OpenFileCache(dir, db.history(), clock_);
  if (!opened) return Fail(opened.error());
  cache_ = std::move(*opened);
  cache_port_.Bind(cache_.cache.get());
  if (store_) store_->SetCache(cache_.cache.get());
  return Ok();
}

void RealContentSlot::DeferStartupCleanup() {
  if (cache_.cache) cache_.cache->DeferStartup();
}

void RealContentSlot::ReapFileCache() {
  if (cache_.cache) cache_.cache->Reap();
}

void RealContentSlot::ReconcileClipboardFiles(const std::vector<std::string>& paths) {
  if (!cache_.cache) return;
  // The deferred start-up clean-up is the history's; the cache reaps by
  // itself right after it.
  cache_.cache->ReconcileClipboardFiles(paths, [this] {
    if (!hist_) return;
    hist_->CleanupHistory(history::kCommitCleanupBatch);
    (void)hist_->ReserveStored(0, /*evict_received=*/false);
  });
}

void RealContentSlot::DropAll() {
  if (store_) store_->DropContent();
  if (cache_.cache) cache_.cache->Close();
}

std::unique_ptr<RealContentSlot> NewRealContentSlot(runtime::Clock& clock, RealSlotOptions opts) {
  return std::make_unique<RealContentSlot>(clock, std::move(opts));
}

namespace {

// What the filling of the slots carries from step to step: the real
// components made (or found) so far, and the two late bindings the peer
// slot is given before what they bind exists.
struct SlotFill {
  NewSeams& seams;
  runtime::Clock& clock;
  RealContentSlot* content = nullptr;
  devices::Devices* dev = nullptr;
  registry::Registry* reg = nullptr;
  std::shared_ptr<peer::LANImport> lan_import;
  std::shared_ptr<relay::Fallback> relay_fallback;
};

devices::Devices* FillDevices(NewSeams& seams) {
  if (!seams.slots.devices) {
    auto made = devices::NewDevices();
    devices::Devices* dev = made.get();
    seams.slots.devices = std::move(made);
    return dev;
  }
  return dynamic_cast<devices::Devices*>(seams.slots.devices.get());
}

// --- peers --- The peer sync backend; introductions its sessions carry
// go to the device roster's candidates.
std::unique_ptr<peer::PeerBackends> NewPeers(const SlotFill& f) {
  peer::Deps pd;
  // LAN direct files, imported once the content store below exists.
  pd.lan_import = [lan_import = f.lan_import](const runtime::Context& ctx,
                                              const std::vector<content::FileInput>& files) {
    if (!*lan_import) return Result<road::ContentPtr>(Fail(NewErr(kUnavailable, "the content store is not open")));
    return (*lan_import)(ctx, files);
  };
  pd.relay = f.relay_fallback;
  pd.bind_relay = [relay_fallback = f.relay_fallback](const std::shared_ptr<plugin::Plugin>& p) {
    relay_fallback->BindPeerPlugin(p);
  };
  if (devices::Devices* dev = f.dev; dev != nullptr) {
    pd.introduce = [dev](std::string_view introducer, std::string_view instance,
                         const std::vector<rpc::Candidate>& candidates) {
      std::vector<devices::Devices::Introduced> list;
      list.reserve(candidates.size());
      for (const auto& c : candidates) {
        list.push_back({c.id, c.name, std::vector<uint8_t>(c.address.begin(), c.address.end())});
      }
      return dev->Introduce(introducer, instance, list);
    };
  }
  return peer::NewPeerBackends(std::move(pd));
}

registry::Registry* FillPlugins(const SlotFill& f, const std::string& data_dir) {
  NewSeams& seams = f.seams;
  if (seams.slots.plugins || data_dir.empty()) return dynamic_cast<registry::Registry*>(seams.slots.plugins.get());
  registry::Deps d;
  d.data_dir = data_dir;
  d.clock = &f.clock;
  // --- devices: channel receivers --- A channel backend's plug-in asks
  // the device roster which channel content comes from and hands it in.
  if (devices::Devices* dev = f.dev; dev != nullptr) {
    d.channel_receiver = [dev](const std::string& id, const std::shared_ptr<std::atomic<bool>>& changing) {
      return dev->NewChannelReceiver(id, changing);
    };
  }
  // --- registry: content port --- Actions and enrichment read and write
  // through the content slot (the engine binds the rest of the hooks).
  if (f.content != nullptr) d.enrichment = std::make_shared<RegistryContent>(*f.content);
  auto slot = registry::NewPluginSlot(std::move(d));
  registry::Registry* reg = slot.get();
  seams.slots.plugins = std::move(slot);
  return reg;
}

// --- devices: channel backends --- The running sync backends whose spec
// declares external channels, as the registry holds them.
void ChannelBackendsFrom(devices::Devices& dev, registry::Registry* reg) {
  dev.SetChannelBackends([reg](std::string_view id) -> std::optional<devices::Devices::ChannelBackendRef> {
    for (auto& b : reg->SyncBackends()) {
      if (b.id == id && b.spec.external_channels) {
        return devices::Devices::ChannelBackendRef{b.plugin, b.spec.remote_revocation, b.changing};
      }
    }
    return std::nullopt;
  });
}

peer::LANImport ImportThroughStore(StoreSource store, std::shared_ptr<RoadContent> road_content) {
  return [store, road_content](const runtime::Context& ctx,
                               const std::vector<content::FileInput>& files) -> Result<road::ContentPtr> {
    content::ContentStore* s = store();
    if (s == nullptr) return Fail(NewErr(kUnavailable, "the content store is not open"));
    content::ContentInput in;
    in.Files = files;
    auto handle = s->ImportContent(ctx, in);
    if (!handle) return Fail(handle.error());
    // The road's value keeps its own reference; the import's lease goes.
    road::ContentPtr c = road_content->FindLease(handle->LeaseID, /*retain=*/true);
    (void)s->ReleaseContent(runtime::Context::Background(), handle->LeaseID);
    if (!c) return Fail(NewErr(kUnavailable, "the received files were released before their commit"));
    return c;
  };
}

// --- road: plug-in sync backends --- Every running sync-backend plug-in
// that is not the peer transport receives what dispatch sends.
std::function<std::vector<std::shared_ptr<SyncBackend>>()> PluginBackendsOf(
    registry::Registry* reg, devices::Devices* dev, std::shared_ptr<RoadContent> road_content,
    peer::PeerBackends* peers) {
  return [reg, dev, road_content, peers] {
    // --- peers --- each loaded peer-session backend takes sends too.
    std::vector<std::shared_ptr<SyncBackend>> out;
    if (peers != nullptr) out = peers->SyncBackends();
    for (auto& b : reg->SyncBackends()) {
      if (b.kind == "peer_sessions" && !b.spec.external_channels) continue;
      devices::PluginBackend::Config c;
      c.id = b.id;
      c.kind = b.kind;
      c.plugin = b.plugin;
      c.spec = b.spec;
      c.image_files_as_images = b.image_files_as_images;
      c.changing = b.changing;
      if (dev != nullptr) c.enabled_channels = [dev, id = b.id] { return dev->EnabledChannels(id); };
      c.open = [road_content](const runtime::Context& ctx, const road::ContentPtr& obj,
                              size_t index) -> Result<std::unique_ptr<plugin::PartReader>> {
        if (!obj || index >= obj->parts.size()) return Fail(NotOpen());
        const auto& part = obj->parts[index];
        auto bytes = road_content->ReadPart(ctx, part, part.desc.size);
        if (!bytes) return Fail(bytes.error());
        return std::unique_ptr<plugin::PartReader>(std::make_unique<plugin::BytesPartReader>(std::move(*bytes)));
      };
      out.push_back(std::make_shared<devices::PluginBackend>(std::move(c)));
    }
    return out;
  };
}

// --- peers: part bodies of sends --- read through the content port.
auto PartOpenerOf(std::shared_ptr<RoadContent> road_content) {
  return [road_content](const runtime::Context& ctx,
                        const road::PartRec& part) -> Result<std::unique_ptr<plugin::PartReader>> {
    if (!part.data && !part.path.empty()) {
      if (auto err = ctx.Err()) return Fail(CtxErr(*err));
      const int fd = ::open(part.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Fail(content::SourceErr(ctx, fsutil::ErrnoError("open", errno)));
      return std::unique_ptr<plugin::PartReader>(std::make_unique<FilePartReader>(fsutil::UniqueFd(fd), part.desc.size));
    }
    auto bytes = road_content->ReadPart(ctx, part, part.desc.size);
    if (!bytes) return Fail(bytes.error());
    return std::unique_ptr<plugin::PartReader>(std::make_unique<plugin::BytesPartReader>(std::move(*bytes)));
  };
}

// --- devices: channel content --- into the road's receive admission,
// committed once there as one clip.
void AdmitChannelsThrough(devices::Devices& dev, road::Road* road) {
  dev.SetChannelAdmission([road](Engine& e, const devices::Devices::ChannelDelivery& d) {
    road::ReceiveRequest req;
    req.backend = d.backend;
    req.channel = req.source = req.origin = d.channel;
    req.transfer = d.content->transfer;
    req.view = d.content->view;
    clip::Snapshot snap;
    snap.source_application = d.content->source_application;
    for (const auto& p : d.content->parts) {
      req.parts.push_back({false, static_cast<int64_t>(p.data.size()), p.mime});
      req.total += static_cast<int64_t>(p.data.size());
      snap.parts.push_back(clip::Part{p.mime, p.data, {}, 0, {}});
    }
    auto admitted = road->AdmitReceive(e, req);
    if (admitted.result != road::ReceiveResult::kAdmitted || !admitted.admission) return false;
    (void)admitted.admission->Done(snap, "", true);
    return true;
  });
}

// --- relay --- The relay coordinator; its receives commit through the
// same road as peer receives.
std::unique_ptr<relay::Coordinator> NewRelay(const SlotFill& f, road::Road* road) {
  relay::Options ro;
  auto* peers = dynamic_cast<peer::PeerBackends*>(f.seams.slots.peers.get());
  ro.make_host = [peers, road](PeerHost& h) { return relay::NewEngineHost(h, peers, road); };
  ro.fallback = f.relay_fallback;
  ro.configure_client = f.seams.relay_client_config;
  return std::make_unique<relay::Coordinator>(std::move(ro));
}

road::RoadDeps RoadDepsOf(const SlotFill& f, const ResourcePolicy& res, RoadFiles::HostStorage host_storage,
                          const std::shared_ptr<ContentBridge>& bridge, const StoreSource& store,
                          const std::shared_ptr<RoadContent>& road_content) {
  RealContentSlot* content = f.content;
  registry::Registry* reg = f.reg;
  road::RoadDeps deps;
  deps.content = road_content;
  deps.pipeline = std::make_shared<RoadPipeline>(bridge, road_content, [reg] { return reg; }, f.clock);
  deps.history = std::make_shared<RoadHistory>(bridge, *content);
  deps.devices = std::make_shared<RoadDevices>(*f.seams.slots.devices);
  deps.receive_store = std::make_shared<RoadReceiveStore>(
      bridge, store, [content] { return content->db(); }, content->budget(),
      std::chrono::duration_cast<std::chrono::milliseconds>(res.sync_dedup_ttl).count(),
      static_cast<int>(res.max_sync_dedup_entries));
  // --- road --- directory snapshots and the file cache of received files.
  deps.files = std::make_shared<RoadFiles>(bridge, store, [content] { return content->file_cache(); },
                                           std::move(host_storage));
  if (reg != nullptr) {
    deps.plugin_backends =
        PluginBackendsOf(reg, f.dev, road_content, dynamic_cast<peer::PeerBackends*>(f.seams.slots.peers.get()));
  }
  return deps;
}

void FillRoad(const SlotFill& f, const ResourcePolicy& res, RoadFiles::HostStorage host_storage) {
  NewSeams& seams = f.seams;
  RealContentSlot* content = f.content;
  // The engine's instance id exists only once the engine binds the
  // content slot; the registry prefixes its pipeline item ids with it.
  if (registry::Registry* reg = f.reg; reg != nullptr) {
    content->OnBound([reg](const std::string& id) { reg->BindInstance(id); });
  }
  auto bridge = std::make_shared<ContentBridge>();
  StoreSource store = [content] { return content->content_store(); };
  auto road_content = std::make_shared<RoadContent>(bridge, store);
  *f.lan_import = ImportThroughStore(store, road_content);
  road::RoadDeps deps = RoadDepsOf(f, res, std::move(host_storage), bridge, store, road_content);
  if (auto* peers = dynamic_cast<peer::PeerBackends*>(seams.slots.peers.get())) {
    auto open = PartOpenerOf(road_content);
    peers->SetPartOpener(open);
    f.relay_fallback->SetPartOpener(open);
  }
  if (auto* peers = dynamic_cast<peer::PeerBackends*>(seams.slots.peers.get()); peers != nullptr && !deps.peers) {
    // --- peers: LAN direct --- explicit sends of files to chosen devices.
    deps.peers = peer::NewLANPeerPort(*peers);
  }
  auto road_slot = road::NewRoadSlot(std::move(deps));
  if (f.dev != nullptr) AdmitChannelsThrough(*f.dev, road_slot.get());
  // --- peers: receives --- Clips from peers go through the road's
  // receive admission.
  if (auto* peers = dynamic_cast<peer::PeerBackends*>(seams.slots.peers.get())) peers->SetReceiveRoad(*road_slot);
  if (!seams.slots.relay) seams.slots.relay = NewRelay(f, road_slot.get());
  seams.slots.road = std::move(road_slot);
}

}  // namespace

void FillRealSlots(NewSeams& seams, runtime::Clock& clock, RealSlotOptions opts) {
  const std::string data_dir = opts.data_dir;
  RoadFiles::HostStorage host_storage{opts.store_received_file, opts.store_received_directory};
  auto policy = opts.resources.WithDefaults();
  const ResourcePolicy res = policy ? *policy : DefaultResourcePolicy();
  if (!seams.slots.content) seams.slots.content = NewRealContentSlot(clock, std::move(opts));
  SlotFill f{seams, clock};
  f.content = dynamic_cast<RealContentSlot*>(seams.slots.content.get());
  f.lan_import = std::make_shared<peer::LANImport>();

  if (!seams.slots.search) {
    seams.slots.search = search::NewSearchSlot(f.content != nullptr ? f.content->cursors()
                                                                     : std::make_shared<HistoryCursors>());
  }
  f.dev = FillDevices(seams);
  // The relay coordinator serves the peer backends' relay plans; the peer
  // slot is built first, so the fallback is made here and the coordinator
  // attaches to it.
  f.relay_fallback = std::make_shared<relay::Fallback>();
  if (f.content != nullptr) f.relay_fallback->SetBudget(std::make_shared<RelayStagingBudget>(f.content->budget()));
  if (!seams.slots.peers) seams.slots.peers = NewPeers(f);
  f.reg = FillPlugins(f, data_dir);
  if (f.reg != nullptr && f.dev != nullptr) ChannelBackendsFrom(*f.dev, f.reg);
  if (seams.slots.road || f.content == nullptr) return;
  FillRoad(f, res, std::move(host_storage));
}

}  // namespace kivo::engine::components
