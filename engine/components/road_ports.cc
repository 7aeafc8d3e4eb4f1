/*
 * Adapts the clipboard road's ports to the engine's registry, content slot, device slot and file
 * cache, mostly by turning one side's structs into the other's. A clip goes first through
 * ProcessContent, which runs the pipeline and leaves the origin and expiry on the bridge.
 * PersistHistory then reads them back, together with the stored object behind the clip, and
 * commits a history item. The pipeline's result also travels on the processed clip so that
 * PublishCue can use it after the commit. Registry, store and cache are looked up on use and may
 * be null, so callers get an error, a false or no effect while one is absent.
 */
#include "engine/components/road_ports.h"

#include <fmt/format.h>

#include "engine/components/real_slots.h"
#include "engine/content/directory_snapshot.h"
#include "engine/content/received_files.h"
#include "engine/registry/cue.h"
#include "internal/store/store.h"

namespace kivo::engine::components {

namespace {

// A road value as the registry's pipeline reads it. Unref gives the road's
// reference back once (the pipeline does so when it fails).
class PipelineClip final : public registry::ContentObject {
 public:
  PipelineClip(road::ContentPtr c, road::ContentPort& port, std::optional<sourceapp::Application> source)
      : c_(std::move(c)), port_(port), source_(std::move(source)) {
    parts_.reserve(c_->parts.size());
    for (size_t i = 0; i < c_->parts.size(); ++i) {
      const auto& p = c_->parts[i];
      registry::ContentPart out;
      // Ids count from 1 in part order: a clip of two parts gets "p1" and "p2".
      out.id = fmt::format("p{}", i + 1);
      out.kind = p.desc.kind;
      out.mime = p.desc.mime;
      out.name = p.desc.name;
      out.size = p.desc.size;
      out.data = p.data;  // shared, not copied
      out.path = p.path;
      parts_.push_back(std::move(out));
    }
  }
  const std::optional<sourceapp::Application>& SourceApplication() const override { return source_; }
  const std::vector<registry::ContentPart>& Parts() const override { return parts_; }
  void Unref() override {
    // The flag makes a second call harmless; without it one reference would be given back twice.
    // There is no release in a destructor: a clip dropped without Unref leaves the reference with
    // the road, which is what the success path relies on.
    if (released_) return;
    released_ = true;
    port_.Unref(c_);
  }

 private:
  road::ContentPtr c_;
  road::ContentPort& port_;
  std::optional<sourceapp::Application> source_;
  std::vector<registry::ContentPart> parts_;
  bool released_ = false;
};

}  // namespace

Result<road::Processed> RoadPipeline::ProcessContent(const runtime::Context& ctx, std::string_view event_kind,
                                                     road::ContentPtr c, const road::ClipSource& from) {
  // Nothing was taken yet, so this failure has no reference to give back.
  if (!c) return Fail(NewErr(kInvalidArgument, "no content to process"));
  std::optional<sourceapp::Application> source;
  // The stored object's source is preferred, and cloned so the clip has its own. The encoded form
  // on the value is decoded only when the bridge knows no real object for it.
  if (auto real = bridge_->Real(c)) {
    source = sourceapp::Clone(real->source);
  } else if (c && !c->source.empty()) {
    source = sourceapp::Decode(c->source);
  }
  // The clip gets its own copy of the pointer, since c itself is moved into the result further
  // down.
  PipelineClip clip(c, *content_, std::move(source));
  const registry::PipelineOrigin origin{from.kind, from.device_id, from.plugin_id};
  // A placeholder that both branches below overwrite.
  Result<registry::ProcessedContent> out = Fail(NewErr(kInternal, "not processed"));
  if (registry::Registry* reg = registry_()) {
    out = reg->ProcessContent(ctx, std::string(event_kind), &clip, origin);
  } else {
    registry::PipelineEnv env{"", &clock_, nullptr};
    out = registry::ProcessContent(ctx, env, std::string(event_kind), &clip, origin, {});
  }
  // On failure the pipeline gave the reference back through the clip.
  if (!out) return Fail(out.error());
  road::Processed p;
  // On success the clip never calls Unref, so the one reference passes to the caller with this
  // value.
  p.c = std::move(c);
  p.item_type = out->item.type;
  p.policy.persist = out->policy.persist;
  p.policy.sync = out->policy.sync;
  p.policy.tags = out->policy.tags;
  p.blocked = out->blocked;
  p.cross_network_file_blocked = out->cross_network_file_blocked;
  for (const auto& r : out->audit_recs) {
    p.audit_recs.push_back(road::ProcessorAudit{r.plugin_id, r.stage, r.duration_ms, r.err, r.timed_out, r.block_sync,
                                                r.persist_after, r.sync_before, r.sync_after, r.expire_seconds,
                                                r.reason_code});
  }
  // Must be set before PersistHistory runs, which reads the origin and expiry from here and not
  // from the processed clip. The division turns the duration into a count: 90 seconds is stored as
  // 90000.
  bridge_->SetMeta(p.c, ClipMeta{from.kind, out->policy.expire_after / std::chrono::milliseconds(1), from.plugin_id});
  // What the cue matches on, without the content reference (given back
  // above). A cue reads only the text's window: the kept copy holds that
  // much (and the size), not a large text beside the commit's own.
  auto kept = std::make_shared<registry::ProcessedContent>();
  kept->item = std::move(out->item);
  // The size is settled before the text is cut. With no reported size, a 300,000 byte text still
  // counts as 300,000 although only its window is kept; the other order would record the window's
  // length.
  kept->size_bytes = out->size_bytes > 0 ? out->size_bytes : static_cast<int64_t>(kept->item.text.size());
  kept->item.text = std::string(registry::CueTextWindow(kept->item.text));
  kept->policy = out->policy;
  // The detail is stored without its type. PublishCue casts it back, so both must agree on
  // registry::ProcessedContent.
  p.detail = std::move(kept);
  return p;
}

void RoadPipeline::EnqueueCommitEnrichment(int64_t audit_gen, std::string_view history_id, std::string_view kind,
                                           const std::vector<std::string>& tags) {
  if (registry::Registry* reg = registry_()) {
    reg->EnqueueCommitEnrichment(audit_gen, std::string(history_id), std::string(kind), tags);
  }
}

void RoadPipeline::PublishCue(std::string_view history_id, const road::Processed& p) {
  registry::Registry* reg = registry_();
  // A processed clip without a detail has nothing for a cue to match on and is skipped silently.
  if (reg == nullptr || !p.detail) return;
  reg->PublishCue(std::string(history_id), *static_cast<const registry::ProcessedContent*>(p.detail.get()));
}

void RoadPipeline::NotifyObservers(std::string_view kind, const std::vector<std::string>& ids) {
  registry::Registry* reg = registry_();
  if (reg == nullptr) return;
  reg->NotifyItems(kind, ids);
}

Result<std::string> RoadHistory::PersistHistory(const runtime::Context& ctx, const road::Processed& p, bool received) {
  auto real = bridge_->Real(p.c);
  content::ContentStore* store = slot_.content_store();
  if (!real || store == nullptr) {
    return Fail(NewErr(kUnavailable, "the content is not held by the content store"));
  }
  HistoryCommit hc;
  hc.source_application = sourceapp::Clone(real->source);
  hc.total_bytes = real->total;
  {
    // The owned byte count is read under the store's lock, and the scope ends so that the lock is
    // not held during the commit.
    base::MutexLock l(store->mu());
    hc.owned_bytes = real->owned;
  }
  hc.item_type = p.item_type;
  const ClipMeta meta = bridge_->Meta(p.c);
  if (received) {
    // Without a recorded origin the item is still marked as remote, with an empty device id.
    hc.origin = p.received_origin.value_or(HistoryOrigin{"remote_device", "", ""});
    hc.dedup = p.received_dedup;
  } else {
    // An action's item names the plug-in that made it.
    if (meta.origin_kind == "action") {
      hc.origin = HistoryOrigin{"action", "", meta.plugin_id};
    } else {
      // Kinds other than "explicit", an empty one included, fall back to "local_system".
      hc.origin.kind = meta.origin_kind == "explicit" ? "explicit" : "local_system";
    }
  }
  // A blocked clip is still committed, but never marked for sync, whatever its policy says.
  hc.sync = p.policy.sync && !p.blocked;
  // A received item keeps the commit's default sync state.
  if (!received) hc.sync_state = p.sync_state;
  hc.tags = p.policy.tags;
  hc.expire_after_ms = meta.expire_after_ms;
  hc.parts.reserve(real->parts.size());
  for (const auto& part : real->parts) {
    CommitPart cp;
    cp.kind = part.desc.Kind;
    cp.mime = part.desc.MIME;
    cp.name = part.desc.Name;
    cp.size = part.desc.Size;
    cp.sha256 = part.sha256;
    cp.cache_id = part.cache;
    // A stored directory tree keeps the host references of its roots.
    cp.roots = part.tree_roots;
    cp.bytes = part.data;
    // Only a part still read from a source, with no path of its own, can carry a persistent
    // reference. For other kinds of source the cast gives null and the reference and version stay
    // unset.
    if (part.src && part.path.empty()) {
      if (auto* lent = dynamic_cast<content::PersistentFileSource*>(part.src.get())) {
        cp.persistent_ref = lent->PersistentRef();
        cp.version = part.meta.Version;
      }
    }
    // The part's bytes wherever they are, with the store's checks of a lent
    // or stored file (the commit runs while the road holds the object).
    cp.open = [store, part](const runtime::Context& octx) -> Result<std::unique_ptr<PartByteReader>> {
      // The opener owns a copy of the part but only a bare pointer to the store, so it must not be
      // called once the store is gone.
      auto r = store->OpenPart(octx, part);
      if (!r) return Fail(r.error());
      return std::unique_ptr<PartByteReader>(std::make_unique<PartStream>(std::move(*r)));
    };
    hc.parts.push_back(std::move(cp));
  }
  auto res = slot_.history_ops().Commit(ctx, hc);
  if (!res) return Fail(res.error());
  return res->history_id;
}

Result<road::ContentPtr> RoadHistory::LoadHistoryContentFor(std::string_view history_id, bool sync_check) {
  content::ContentStore* store = slot_.content_store();
  if (store == nullptr) return Fail(NewErr(kUnavailable, "the content store is not open"));
  // Retain hands out a lease. The object is then looked up with a reference of its own before the
  // lease is released; releasing first could drop the last reference and lose the content.
  auto h = slot_.history_ops().Retain(history_id, sync_check);
  if (!h) return Fail(h.error());
  // The road keeps a reference, not the lease.
  auto real = store->FindLease(h->lease_id, /*retain=*/true);
  (void)store->ReleaseContent(runtime::Context::Background(), h->lease_id);
  // Checked after the release, so the lease is given back on this path too.
  if (!real) return Fail(NewErr(kResourceExpired, "the stored content is gone"));
  return bridge_->Wrap(real);
}

Status RoadHistory::SetSyncState(std::string_view history_id, std::string_view state,
                                 const std::map<std::string, BackendSync>& backends,
                                 const std::vector<TargetSync>& targets) {
  store::Store* db = slot_.db();
  if (db == nullptr) return Fail(NewErr(kUnavailable, "the history store is not open"));
  std::map<std::string, store::BackendSync> rows;
  for (const auto& [id, b] : backends) rows[id] = store::BackendSync{b.state, b.disposition, b.error_code};
  std::vector<store::TargetSync> ts;
  ts.reserve(targets.size());
  for (const auto& t : targets) {
    ts.push_back(store::TargetSync{t.backend, t.kind, t.id, t.state, t.receipt_stage, t.transport_route, t.error_code,
                                     t.updated_ms});
  }
  // The store is written first and the host told only on success, so listeners are not sent to
  // read a change that was not saved.
  auto r = db->history().SetSyncState(history_id, state, rows, ts, slot_.clock().NowMs());
  if (!r) return Fail(r.error());
  if (HistoryHost* host = slot_.host()) host->HistoryChanged({std::string(history_id)});
  return Ok();
}

void RoadHistory::RollbackReceivedHistory(std::string_view history_id, const road::DedupKey& key) {
  DedupRecord d;
  d.source = key.source;
  d.transfer = key.transfer;
  d.view = key.view;
  slot_.history_ops().RollbackReceived(history_id, d);
}

Result<bool> RoadDevices::AllowedPeerOn(std::string_view backend, std::string_view device) {
  return devices_.AllowedPeerOn(backend, device);
}

Result<std::optional<road::DevicePort::Directions>> RoadDevices::InstanceBinding(std::string_view device,
                                                                                std::string_view backend) {
  auto b = devices_.InstanceBinding(device, backend);
  if (!b) return Fail(b.error());
  // No binding is a normal answer, an empty optional, and distinct from the failed lookup above.
  if (!*b) return std::optional<Directions>();
  const auto& p = (*b)->policy;
  return std::optional<Directions>(Directions{p.text, p.images, p.files});
}

Result<road::ContentPtr> RoadFiles::PrepareDirectory(const runtime::Context& ctx, const road::ContentPtr& sel,
                                                     const SnapshotSettings& s,
                                                     const std::function<void(std::string_view)>& set_stage) {
  content::ContentStore* cs = store_();
  auto real = bridge_->Real(sel);
  // Both are dereferenced below, so this check has to come first.
  if (cs == nullptr || !real) return Fail(NewErr(kUnavailable, "the selection is not in the content store"));
  // Copied field by field between two separate types: a setting added to one reaches the snapshot
  // only if it is also copied here.
  content::SnapshotSettings ss;
  ss.sync_enabled = s.sync_enabled;
  ss.sync_files = s.sync_files;
  ss.backend_takes_files = s.backend_takes_files;
  ss.cross_network_file_max_bytes = s.cross_network_file_max_bytes;
  ss.max_file_bytes = s.max_file_bytes;
  ss.max_total_bytes = s.max_total_bytes;
  auto made = content::PrepareDirectory(ctx, *cs, *real, ss, set_stage);
  if (!made) return Fail(made.error());
  // The snapshot's one reference passes to the road with its value.
  return bridge_->Wrap(*made);
}

bool RoadFiles::ReserveCachedFiles(int64_t bytes) {
  content::FileCache* c = cache_();
  return c != nullptr && c->Reserve(bytes);
}

void RoadFiles::CancelCachedFiles(int64_t bytes) {
  // With no cache open, ReserveCachedFiles has refused, so there is nothing to cancel.
  if (content::FileCache* c = cache_()) c->Cancel(bytes);
}

Status RoadFiles::KeepReceivedFiles(const runtime::Context& ctx, const road::ContentPtr& c, int64_t& promoted) {
  // Reset before the early return, so the caller never reads a stale amount.
  promoted = 0;
  content::ContentStore* cs = store_();
  auto real = bridge_->Real(c);
  if (cs == nullptr || !real) return Fail(NewErr(kUnavailable, "cannot retain received file"));
  auto st = content::FinalizeReceivedFiles(ctx, *cs, real, cache_(), host_.file,
                                           content::DirectoryHooks(*cs, host_.directory));
  // Promotion used up the reservation of every file now in the cache.
  base::MutexLock l(cs->mu());
  // Counted even when finalizing failed, because some files may have been promoted before the
  // failure. Parts of 5, 6 and 7 bytes of which the first two have a cache id give 11; a part
  // without one adds nothing.
  for (const auto& p : real->parts) {
    if (!p.cache.empty()) promoted += p.desc.Size;
  }
  return st;
}

}  // namespace kivo::engine::components
