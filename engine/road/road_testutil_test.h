// Test doubles of the road's neighbours: an in-memory content store with
// real reference counts, a pipeline that passes content through, a history
// that numbers items, and a sync backend that registers one device target.
#pragma once

#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/content/original_image.h"
#include "engine/engine.h"
#include "engine/engine_testutil_test.h"
#include "engine/road/road.h"
#include "internal/base/mutex.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::engine::road::testing {

// Keeps two linked maps: leases_ owns each object by lease id, and refs_ counts its references by
// raw address. A lease holds one of those references, and so does each caller that retained,
// adopted or was given one; the entry in refs_ goes when the count reaches zero. MemReceiveStore,
// PassPipeline and CountingHistory work on the same instance in a Rig, so a reference leaked or
// dropped twice by any of them shows up in Live() or in unrefHeld's assertion.
class MemContent final : public ContentPort {
 public:
  // Imports content under a new lease of instance `inst`.
  std::string Import(const std::string& inst, ContentObj obj) {
    base::MutexLock l(mu_);
    // The object's id and the lease id are drawn separately, so one object can sit under several
    // leases (see AddLease) and still be recognised by its own id.
    obj.id = inst + "-" + cryptoutil::RandHex(8);
    auto c = std::make_shared<const ContentObj>(std::move(obj));
    std::string lease = inst + "-" + cryptoutil::RandHex(8);
    leases_[lease] = c;
    refs_[c.get()] = 1;
    return lease;
  }
  // Builds a one-part text/plain object and imports it. It takes no lock itself because Import
  // does.
  std::string Text(const std::string& inst, std::string text, std::string copy_id = "") {
    ContentObj o;
    o.copy_id = std::move(copy_id);
    PartRec p;
    // The size is read here, before the next statement moves the text away; o.total then repeats
    // it, so "hello" gives a part of 5 bytes and a total of 5.
    p.desc = PartDescriptor{"representation", "text/plain", "", static_cast<int64_t>(text.size())};
    p.data = std::make_shared<const std::string>(std::move(text));
    o.total = p.desc.size;
    o.parts.push_back(std::move(p));
    return Import(inst, std::move(o));
  }
  // Registers content with one reference for the caller and no lease.
  ContentPtr Adopt(ContentObj obj) {
    base::MutexLock l(mu_);
    obj.id = "content-" + cryptoutil::RandHex(8);
    auto c = std::make_shared<const ContentObj>(std::move(obj));
    refs_[c.get()] = 1;
    return c;
  }
  // Releasing an unknown or already released lease does nothing, so a second release cannot lower
  // the count twice. Content that others still reference stays counted after its lease is gone.
  void Release(const std::string& lease) {
    base::MutexLock l(mu_);
    auto it = leases_.find(lease);
    if (it == leases_.end()) return;
    // The count drops before the lease is erased, because the map entry may hold the last pointer
    // to the object and `it` is invalid after the erase.
    unrefHeld(it->second.get());
    leases_.erase(it);
    // Remembering the id lets Gone tell a lease that was released from one that was never issued;
    // FindLease returns null for both.
    gone_.insert(lease);
  }
  ContentPtr FindLease(std::string_view id, bool retain) override {
    base::MutexLock l(mu_);
    auto it = leases_.find(std::string(id));
    if (it == leases_.end()) return nullptr;
    // With `retain`, the caller gets a counted reference and owes one Unref. Without it, the
    // returned pointer keeps the memory alive but is not counted in refs_.
    if (retain) ++refs_[it->second.get()];
    return it->second;
  }
  bool Gone(std::string_view id) override {
    base::MutexLock l(mu_);
    return gone_.count(std::string(id)) != 0;
  }
  // Puts another lease on content that is already held. The new lease adds its own reference, so
  // content with one lease and this one reads 2 in Refs.
  void AddLease(const std::string& id, const ContentPtr& c) override {
    base::MutexLock l(mu_);
    ++refs_[c.get()];
    leases_[id] = c;
  }
  void Ref(const ContentPtr& c) override {
    base::MutexLock l(mu_);
    ++refs_[c.get()];
  }
  Result<std::string> ImportText(std::string_view inst, std::string text) override {
    // Counts just the imports made through the port; a test that calls Text or Import directly
    // leaves this number unchanged.
    ++imports;
    return Text(std::string(inst), std::move(text));
  }
  void ReleaseContent(std::string_view lease) override { Release(std::string(lease)); }
  std::atomic<int> imports{0};
  void Unref(const ContentPtr& c) override {
    base::MutexLock l(mu_);
    unrefHeld(c.get());
  }
  // Returns -1 when the lease is not held, which keeps a released or unknown lease apart from a
  // real count.
  int Refs(const std::string& lease) {
    base::MutexLock l(mu_);
    auto it = leases_.find(lease);
    return it == leases_.end() ? -1 : refs_[it->second.get()];
  }
  // Content objects still referenced.
  size_t Live() {
    base::MutexLock l(mu_);
    return refs_.size();
  }

 private:
  // The caller holds mu_. A pointer without an entry fails the test and returns from this helper
  // alone, so the caller goes on. Erasing at zero is what makes the size of refs_ the number of
  // live objects.
  void unrefHeld(const ContentObj* c) REQUIRES(mu_) {
    auto it = refs_.find(c);
    ASSERT_NE(it, refs_.end()) << "unref of content with no reference";
    if (--it->second == 0) refs_.erase(it);
  }
  base::Mutex mu_;
  std::map<std::string, ContentPtr> leases_ GUARDED_BY(mu_);
  std::map<const ContentObj*, int> refs_ GUARDED_BY(mu_);
  std::set<std::string> gone_ GUARDED_BY(mu_);
};

// Trusted devices with authorized bindings, switchable per test.
class TestDevices final : public DevicePort {
 public:
  // Returns a known device whatever its trust value, so the caller has to check `trust` itself; an
  // id that was not Set gives kNotFound.
  Result<Device> LoadDevice(std::string_view id) override {
    base::MutexLock l(mu);
    auto it = trust.find(std::string(id));
    if (it == trust.end()) return Fail(NewErr(kNotFound, "no such device"));
    Device d;
    d.id = std::string(id);
    d.trust = it->second;
    return d;
  }
  // An unknown device is a plain false here, not the error LoadDevice gives, and any trust value
  // other than exactly "trusted" is refused too.
  Result<bool> AllowedPeerOn(std::string_view, std::string_view device) override {
    base::MutexLock l(mu);
    auto it = trust.find(std::string(device));
    return it != trust.end() && it->second == "trusted";
  }
  Result<bool> ChannelAllowed(std::string_view, std::string_view) override { return false; }
  // The same answer goes to every instance and device. It stays empty until a test fills
  // `directions`.
  Result<std::optional<Directions>> InstanceBinding(std::string_view, std::string_view) override {
    base::MutexLock l(mu);
    return directions;
  }
  void Set(const std::string& id, const std::string& t) {
    base::MutexLock l(mu);
    trust[id] = t;
  }
  base::Mutex mu;
  std::map<std::string, std::string> trust GUARDED_BY(mu);
  std::optional<Directions> directions GUARDED_BY(mu);
};

// De-duplication rows and a stored-bytes budget in memory.
class MemReceiveStore final : public ReceiveStorePort {
 public:
  explicit MemReceiveStore(std::shared_ptr<MemContent> c) : content_(std::move(c)) {}
  // Fills in `seen` alone and leaves the other flags at their defaults; both time arguments are
  // ignored, so rows do not expire.
  Result<DedupFlags> LookupOrdinaryReceiveDedup(const DedupKey& key, int64_t, int64_t) override {
    base::MutexLock l(mu);
    DedupFlags f;
    f.seen = rows.count(key) != 0;
    return f;
  }
  // Has three successful answers: empty for no row, false for a row not yet committed, true for a
  // committed one. The row is checked first, so a key left in `committed` after DeleteDedup still
  // reads as absent.
  Result<std::optional<bool>> LookupDedup(const DedupKey& key, int64_t, int64_t) override {
    base::MutexLock l(mu);
    if (lookup_fails) return Fail(NewErr(kUnavailable, "the history database failed"));
    if (rows.count(key) == 0) return std::optional<bool>();
    return std::optional<bool>(committed.count(key) != 0);
  }
  // Putting the same key again leaves one row but replaces its signature with the latest.
  Status PutDedup(const DedupKey& key, std::string_view relay_signature, int64_t) override {
    base::MutexLock l(mu);
    rows.insert(key);
    signatures[key] = std::string(relay_signature);
    return Ok();
  }
  Status DeleteDedup(const DedupKey& key) override {
    base::MutexLock l(mu);
    rows.erase(key);
    return Ok();
  }
  bool ReserveStored(int64_t bytes) override {
    base::MutexLock l(mu);
    // Counted before the budget check, so refused reservations are included.
    ++reserve_calls;
    // The budget may be filled exactly. With budget 100 and 60 stored, a request for 40 passes and
    // brings the total to 100, while one for 50 is refused and leaves 60.
    if (stored + bytes > budget) return false;
    stored += bytes;
    return true;
  }
  void ReleaseStored(int64_t bytes) override {
    base::MutexLock l(mu);
    stored -= bytes;
  }
  ContentPtr Register(ContentObj obj) override { return content_->Adopt(std::move(obj)); }
  // The content store's own format check, without a container check (so
  // JPEG and TIFF pass it when well formed).
  Status CheckOriginalImage(const runtime::Context& ctx, int fd, std::string_view mime, int64_t size) override {
    // The descriptor's offset may be anywhere after the image was written, and the reader starts
    // from the current offset, so it is rewound first.
    if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(NewErr(kUnavailable, "cannot read the received image"));
    wire::FdReader r(fd);
    return content::ValidateOriginalImage(ctx, r, mime, size, nullptr);
  }
  Result<uint64_t> NextSendSequence(const runtime::Context&) override {
    base::MutexLock l(mu);
    // A failure uses up no number: after 1 and 2, a failed call is followed by 3 once seq_fails is
    // cleared. The first number given is 1.
    if (seq_fails) return Fail(NewErr(kUnavailable, "the history database failed"));
    return ++send_seq;
  }
  uint64_t send_seq GUARDED_BY(mu) = 0;
  bool seq_fails GUARDED_BY(mu) = false;
  base::Mutex mu;
  std::set<DedupKey> rows GUARDED_BY(mu);
  std::map<DedupKey, std::string> signatures GUARDED_BY(mu);  // relay signature of each row put
  std::set<DedupKey> committed GUARDED_BY(mu);                 // rows marked committed to history
  bool lookup_fails GUARDED_BY(mu) = false;
  int64_t stored GUARDED_BY(mu) = 0;
  // Large enough that ordinary tests do not reach it; a test of the limit lowers it. The shift is
  // done on int64_t because 1 << 40 does not fit a 32-bit int.
  int64_t budget GUARDED_BY(mu) = int64_t{1} << 40;
  int reserve_calls GUARDED_BY(mu) = 0;

 private:
  std::shared_ptr<MemContent> content_;
};

// Hands content on unchanged as a "text" item and logs what the road asks of it. `content` has to
// be set before the first run, since a cancelled run gives its reference back through it; Rig does
// this.
class PassPipeline final : public PipelinePort {
 public:
  // Takes over the caller's reference to `c`. On success it moves into the returned Processed,
  // whose holder then owes the Unref; on a cancelled context it is released here, so the caller
  // must not release it again.
  Result<Processed> ProcessContent(const runtime::Context& ctx, std::string_view, ContentPtr c,
                                   const ClipSource& source) override {
    {
      base::MutexLock l(mu);
      // Logged before the context is checked, so cancelled runs appear in `sources` as well.
      sources.push_back(source);
    }
    if (auto err = ctx.Err()) {
      content->Unref(c);
      return Fail(CtxErr(*err));
    }
    Processed p;
    p.c = std::move(c);
    p.item_type = "text";
    p.policy.persist = persist;
    p.audit_recs = audit_recs;
    return p;
  }
  // Writes one entry per id: a kind "k" with ids a and b adds "k:a" and "k:b", and an empty list
  // adds nothing.
  void NotifyObservers(std::string_view kind, const std::vector<std::string>& ids) override {
    base::MutexLock l(mu);
    for (const auto& id : ids) notified.push_back(std::string(kind) + ":" + id);
  }
  void EnqueueCommitEnrichment(int64_t, std::string_view id, std::string_view kind,
                               const std::vector<std::string>&) override {
    base::MutexLock l(mu);
    enriched.push_back(std::string(kind) + ":" + std::string(id));
  }
  void PublishCue(std::string_view id, const Processed&) override {
    base::MutexLock l(mu);
    cued.push_back(std::string(id));
  }
  std::shared_ptr<ContentPort> content;
  bool persist = true;
  std::vector<ProcessorAudit> audit_recs;  // set before use
  base::Mutex mu;
  std::vector<std::string> notified GUARDED_BY(mu);
  std::vector<std::string> enriched GUARDED_BY(mu);
  std::vector<std::string> cued GUARDED_BY(mu);
  std::vector<ClipSource> sources GUARDED_BY(mu);  // of every clip run, in order
};

// Numbers commits h1, h2 and so on without keeping their content. What can be loaded comes from
// `stored`, which tests fill through Store, so an id returned by PersistHistory is not found by
// LoadHistoryContentFor unless a test stores it too.
class CountingHistory final : public HistoryPort {
 public:
  Result<std::string> PersistHistory(const runtime::Context&, const Processed& p, bool) override {
    {
      base::MutexLock l(mu);
      if (p.received_dedup) dedups.push_back(*p.received_dedup);
      persisted_states.push_back(p.sync_state);
    }
    // Runs with mu released, so the hook may call methods that lock it, such as PersistedStates.
    // The commit is already recorded by then, but its number is not yet taken.
    if (on_persist) on_persist();
    return "h" + std::to_string(++items);
  }
  // The sync state each commit wrote with its item, in order.
  std::vector<std::string> persisted_states GUARDED_BY(mu);
  std::vector<std::string> PersistedStates() {
    base::MutexLock l(mu);
    return persisted_states;
  }
  // Runs inside each commit (set before use): a test's move mid-delivery.
  std::function<void()> on_persist;
  // The de-duplication record of each received commit, in order.
  std::vector<DedupRecord> dedups GUARDED_BY(mu);
  // A fresh object with one reference for the caller, as the history store
  // rebuilds one from its rows.
  Result<ContentPtr> LoadHistoryContentFor(std::string_view id, bool) override {
    ContentObj obj;
    {
      base::MutexLock l(mu);
      auto it = stored.find(std::string(id));
      if (it == stored.end()) return Fail(NewErr(kNotFound, "no such history item"));
      // Copied under the lock so the stored object stays as it was. Adopt then runs outside the
      // lock and gives each load a new id and its own count, so two loads of one item are two
      // separate objects.
      obj = it->second;
    }
    return content->Adopt(std::move(obj));
  }
  Result<bool> HistorySyncBlocked(std::string_view id) override {
    base::MutexLock l(mu);
    // A missing item is an error even when its id is in `blocked`, so Forget alone is enough to
    // turn the answer into kNotFound.
    if (stored.count(std::string(id)) == 0) return Fail(NewErr(kNotFound, "no such history item"));
    return blocked.count(std::string(id)) != 0;
  }
  void Forget(const std::string& id) {
    base::MutexLock l(mu);
    stored.erase(id);
  }
  std::set<std::string> blocked GUARDED_BY(mu);
  void Store(const std::string& id, ContentObj obj) {
    base::MutexLock l(mu);
    stored[id] = std::move(obj);
  }
  std::shared_ptr<MemContent> content;
  std::map<std::string, ContentObj> stored GUARDED_BY(mu);
  // Counts the call and undoes nothing: `items`, `dedups` and persisted_states keep the rolled
  // back commit.
  void RollbackReceivedHistory(std::string_view, const DedupKey&) override { ++rolled_back; }
  Status SetSyncState(std::string_view id, std::string_view state, const std::map<std::string, BackendSync>& backends,
                      const std::vector<TargetSync>& targets) override {
    // Called before mu is taken, so a hook that blocks here delays this write while other threads
    // can still read the states recorded so far.
    if (on_sync_state) on_sync_state(id);
    base::MutexLock l(mu);
    // The history of states grows by one entry such as "s/2", for state "s" with two targets,
    // while last_targets and last_backends keep just the newest write.
    sync_states[std::string(id)].push_back(std::string(state) + "/" + std::to_string(targets.size()));
    last_targets[std::string(id)] = targets;
    last_backends[std::string(id)] = backends;
    return Ok();
  }
  std::map<std::string, BackendSync> LastBackends(const std::string& id) {
    base::MutexLock l(mu);
    return last_backends[id];
  }
  // Runs as each sync state write begins, before it is kept (set before
  // use): a test's hold on the road's recordings.
  std::function<void(std::string_view id)> on_sync_state;
  // An id with no writes gives an empty list.
  std::vector<std::string> SyncStates(const std::string& id) {
    base::MutexLock l(mu);
    return sync_states[id];
  }
  base::Mutex mu;
  std::map<std::string, std::vector<std::string>> sync_states GUARDED_BY(mu);
  std::map<std::string, std::vector<TargetSync>> last_targets GUARDED_BY(mu);
  std::map<std::string, std::map<std::string, BackendSync>> last_backends GUARDED_BY(mu);
  std::atomic<int> items{0};
  std::atomic<int> rolled_back{0};
};

// Registers one device target per submit and reports it delivered at once
// (or leaves it queued, for a later Deliver).
class TestBackend final : public SyncBackend {
 public:
  explicit TestBackend(std::string id, bool deliver = true) : id_(std::move(id)), deliver_(deliver) {}
  std::string ID() const override { return id_; }
  std::string Kind() const override { return kind; }
  Result<bool> Submit(const runtime::Context&, std::shared_ptr<BackendHost> host, BackendView view) override {
    // Counted first, so failed and idle submits are included. An error set in fail_with takes
    // precedence over idle.
    ++submits;
    if (fail_with) return Fail(*fail_with);
    if (idle) return false;  // nobody to send to
    // Uses the device id that Rig marks as trusted. Deliver builds the same key again, so the two
    // must be changed together or its report would name a target that was not registered.
    TargetKey k{id_, "device", "peer1", false};
    if (auto s = host->Register({k}); !s) return Fail(s.error());
    if (deliver_) {
      host->Report(k, kTargetSucceeded, std::nullopt);
    } else {
      base::MutexLock l(mu);
      // Holding the host keeps it alive after Submit returns, until Deliver reports to it.
      pending.push_back(host);
    }
    last_total = view.total;
    last_send_seq = view.send_seq;
    return true;
  }
  std::atomic<int> submits{0};
  std::atomic<int64_t> last_total{0};
  std::atomic<uint64_t> last_send_seq{0};
  std::string kind = "test";  // set before use
  std::atomic<bool> idle{false};
  std::optional<Error> fail_with;  // set before use
  // Reports every held target delivered.
  void Deliver() {
    std::vector<std::shared_ptr<BackendHost>> hosts;
    {
      base::MutexLock l(mu);
      // Emptying the list under the lock and reporting outside it lets a report lead to a new
      // Submit, which locks mu, without deadlock. A second Deliver does not report the same hosts
      // again.
      hosts.swap(pending);
    }
    for (auto& h : hosts) h->Report(TargetKey{id_, "device", "peer1", false}, kTargetSucceeded, std::nullopt);
  }
  base::Mutex mu;
  std::vector<std::shared_ptr<BackendHost>> pending GUARDED_BY(mu);

 private:
  std::string id_;
  bool deliver_;
};

// Records every span started and how it ended.
class RecordingTracer final : public Tracer {
 public:
  struct Span {
    TraceSpanSpec spec;
    std::optional<TraceSpanFinish> finish;
    // Counts the calls of the end function: 0 is a span still open, and above 1 is a span ended
    // more than once, whose `finish` is the last one given.
    int ends = 0;
  };
  std::optional<runtime::Context> InheritTrace(const runtime::Context&, const runtime::Context&) override {
    return std::nullopt;
  }
  std::pair<std::optional<runtime::Context>, TraceEnd> StartSpan(const runtime::Context&,
                                                                 const TraceSpanSpec& spec) override {
    base::MutexLock l(mu);
    const size_t i = spans.size();
    spans.push_back(Span{spec, std::nullopt, 0});
    // Captures the index and not a pointer, because a later push_back may move the vector's
    // elements. Spans must therefore not be removed while one is open, and the tracer must outlive
    // the end functions it hands out.
    return {std::nullopt, [this, i](const TraceSpanFinish& f) {
              base::MutexLock l(mu);
              spans[i].finish = f;
              ++spans[i].ends;
            }};
  }
  std::string TraceParent(const runtime::Context&) override { return ""; }
  // The spans named `name`, in start order.
  std::vector<Span> Named(std::string_view name) {
    base::MutexLock l(mu);
    std::vector<Span> out;
    for (const auto& s : spans) {
      if (s.spec.name == name) out.push_back(s);
    }
    return out;
  }
  base::Mutex mu;
  std::vector<Span> spans GUARDED_BY(mu);
};

// Builds a started engine around the real road with the doubles above in place of its neighbours.
// The shared pointers stay here so a test can set up and inspect the same objects the road uses.
// The engine's callbacks capture `this`, so a Rig has to stay at one address.
struct Rig {
  fsutil::testing::TestDir dir;
  std::shared_ptr<MemContent> content = std::make_shared<MemContent>();
  std::shared_ptr<PassPipeline> pipeline = std::make_shared<PassPipeline>();
  std::shared_ptr<CountingHistory> history = std::make_shared<CountingHistory>();
  std::shared_ptr<TestDevices> devices = std::make_shared<TestDevices>();
  std::shared_ptr<MemReceiveStore> store = std::make_shared<MemReceiveStore>(content);
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
  // Not owned: the slot itself is moved into the seams that Engine::New takes.
  Road* road = nullptr;
  std::unique_ptr<Engine> e;
  base::Mutex diag_mu;
  std::vector<DiagnosticRecord> diags GUARDED_BY(diag_mu);
  std::vector<ProductEvent> products GUARDED_BY(diag_mu);

  // `more` adds the ports a test needs beyond the defaults (files, peers).
  // `audit`: the trail's options (absent: the defaults).
  explicit Rig(std::vector<std::shared_ptr<SyncBackend>> backends = {}, runtime::Clock* clock = nullptr,
               ResourcePolicy resources = {}, const std::function<void(RoadDeps&)>& more = {},
               std::optional<AuditOptions> audit = std::nullopt) {
    pipeline->content = content;
    history->content = content;
    Options o;
    o.data_dir = dir.path();
    o.extra_backends = std::move(backends);
    o.resources = resources;
    o.audit = std::move(audit);
    o.settings = DefaultSettings();
    o.settings.sync.enabled = true;
    o.settings.sync.automatic = true;
    o.host_capabilities.apply = "available";
    o.host_capabilities.observe = "available";
    o.host_capabilities.write_formats = {"text/plain"};
    o.diagnostics = [this](const runtime::Context&, const DiagnosticRecord& d) {
      base::MutexLock l(diag_mu);
      diags.push_back(d);
    };
    o.tracer = tracer;
    o.product_events = [this](const runtime::Context&, const ProductEvent& ev) {
      base::MutexLock l(diag_mu);
      products.push_back(ev);
    };
    NewSeams seams;
    seams.clock = clock;
    std::vector<std::string> ids;
    // Read from o.extra_backends because `backends` has been moved from, and before `o` is moved
    // into the engine. Every backend needs its id in this list for the plugins double.
    for (const auto& b : o.extra_backends) ids.push_back(b->ID());
    seams.slots.plugins = std::make_unique<engine::testing::BackendPlugins>(ids);
    devices->Set("peer1", "trusted");
    RoadDeps deps{content, pipeline, history, devices, store, nullptr, nullptr};
    // Runs after the defaults are filled in, so it can replace them as well as add ports.
    if (more) more(deps);
    auto r = NewRoadSlot(std::move(deps));
    // The pointer is taken before the slot is moved away, because `r` is null afterwards.
    road = r.get();
    seams.slots.road = std::move(r);
    auto made = Engine::New(runtime::Context::Background(), std::move(o), std::move(seams));
    // EXPECT and not ASSERT, since ASSERT returns a value-less `return`, which a constructor
    // helper cannot report onward; a failed New leaves `e` null and the steps below are skipped.
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Text());
    if (made) e = std::move(*made);
    // The road is attached before Start, so it knows its engine by the time the engine runs.
    if (e) road->Attach(*e);
    if (e) {
      EXPECT_TRUE(e->Start(runtime::Context::Background()).has_value());
    }
  }
  ~Rig() {
    // Closed in the destructor's body, while diag_mu and the lists the callbacks write to still
    // exist. They are declared after `e` and so are destroyed before it.
    if (e) (void)e->Close(runtime::Context::Background());
  }
  std::vector<DiagnosticRecord> Diags(std::string_view stage) {
    base::MutexLock l(diag_mu);
    std::vector<DiagnosticRecord> out;
    for (const auto& d : diags) {
      if (d.stage == stage) out.push_back(d);
    }
    return out;
  }
  std::vector<ProductEvent> Products() {
    base::MutexLock l(diag_mu);
    return products;
  }
  // Needs an engine, so it must not be called when Engine::New failed.
  const std::string& inst() { return e->instance_id(); }
};

using engine::testing::Bg;

// The "operations" changes `sub` heard since revision `seen` up to the
// engine's current one (`seen` moves on to it), each as the objects it
// names ("type:id", comma-separated); other kinds are passed over.
inline std::vector<std::string> OperationEvents(Engine& e, StateSubscription& sub, uint64_t& seen) {
  // Read once, so changes made while the loop runs do not extend it. With `seen` already at this
  // revision the loop is skipped and Next is not called.
  const uint64_t until = e.GetState(Bg())->revision;
  std::vector<std::string> out;
  while (seen < until) {
    auto ev = sub.Next(Bg());
    if (!ev) {
      ADD_FAILURE() << "the stream ended at revision " << seen << ": " << ev.error().Text();
      break;
    }
    // Advanced before the kind is checked, so passed-over events count towards `until` as well;
    // otherwise the loop would ask for events past the last one.
    seen = ev->revision;
    if (ev->kind != kEventOperations) continue;
    std::string named;
    // Objects of type "t" with ids 1 and 2 become "t:1,t:2". An operations event that names no
    // object still adds an empty string, so the number of entries equals the number of such
    // events.
    for (const ObjectRef& o : ev->objects) named += (named.empty() ? "" : ",") + o.type + ":" + o.id;
    out.push_back(std::move(named));
  }
  return out;
}

// Builds an observation from the given fields and leaves the rest at their defaults. The lease is
// passed as an id and takes no reference, so the test still has to hold it in MemContent.
inline Observation Obs(std::string epoch, uint64_t seq, std::string mode, std::string lease = "",
                       std::string copy = "") {
  Observation o;
  o.epoch = std::move(epoch);
  o.sequence = seq;
  o.mode = std::move(mode);
  o.lease_id = std::move(lease);
  o.copy_id = std::move(copy);
  return o;
}

}  // namespace kivo::engine::road::testing
