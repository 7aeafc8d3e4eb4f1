// Test doubles of the road's neighbours: an in-memory content store with
// real reference counts, a pipeline that passes content through, a history
// that numbers items, and a sync backend that registers one device target.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/road/road.h"
#include "internal/base/mutex.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::engine::road::testing {

class MemContent final : public ContentPort {
 public:
  // Imports content under a new lease of instance `inst`.
  std::string Import(const std::string& inst, ContentObj obj) {
    base::MutexLock l(mu_);
    obj.id = inst + "-" + cryptoutil::RandHex(8);
    auto c = std::make_shared<const ContentObj>(std::move(obj));
    std::string lease = inst + "-" + cryptoutil::RandHex(8);
    leases_[lease] = c;
    refs_[c.get()] = 1;
    return lease;
  }
  std::string Text(const std::string& inst, std::string text, std::string copy_id = "") {
    ContentObj o;
    o.copy_id = std::move(copy_id);
    PartRec p;
    p.desc = PartDescriptor{"representation", "text/plain", "", static_cast<int64_t>(text.size())};
    p.data = std::move(text);
    o.total = p.desc.size;
    o.parts.push_back(std::move(p));
    return Import(inst, std::move(o));
  }
  void Release(const std::string& lease) {
    base::MutexLock l(mu_);
    auto it = leases_.find(lease);
    if (it == leases_.end()) return;
    unrefHeld(it->second.get());
    leases_.erase(it);
    gone_.insert(lease);
  }
  ContentPtr FindLease(std::string_view id, bool retain) override {
    base::MutexLock l(mu_);
    auto it = leases_.find(std::string(id));
    if (it == leases_.end()) return nullptr;
    if (retain) ++refs_[it->second.get()];
    return it->second;
  }
  bool Gone(std::string_view id) override {
    base::MutexLock l(mu_);
    return gone_.count(std::string(id)) != 0;
  }
  void AddLease(const std::string& id, const ContentPtr& c) override {
    base::MutexLock l(mu_);
    ++refs_[c.get()];
    leases_[id] = c;
  }
  void Ref(const ContentPtr& c) override {
    base::MutexLock l(mu_);
    ++refs_[c.get()];
  }
  void Unref(const ContentPtr& c) override {
    base::MutexLock l(mu_);
    unrefHeld(c.get());
  }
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

class PassPipeline final : public PipelinePort {
 public:
  Result<Processed> ProcessContent(const runtime::Context& ctx, std::string_view, ContentPtr c,
                                   std::string_view) override {
    if (auto err = ctx.Err()) {
      content->Unref(c);
      return Fail(CtxErr(*err));
    }
    Processed p;
    p.c = std::move(c);
    p.item_type = "text";
    p.policy.persist = persist;
    return p;
  }
  void NotifyObservers(std::string_view kind, const std::vector<std::string>& ids) override {
    base::MutexLock l(mu);
    for (const auto& id : ids) notified.push_back(std::string(kind) + ":" + id);
  }
  std::shared_ptr<ContentPort> content;
  bool persist = true;
  base::Mutex mu;
  std::vector<std::string> notified GUARDED_BY(mu);
};

class CountingHistory final : public HistoryPort {
 public:
  Result<std::string> PersistHistory(const runtime::Context&, const Processed&, bool) override {
    return "h" + std::to_string(++items);
  }
  Result<ContentPtr> LoadHistoryContentFor(std::string_view, bool) override {
    return Fail(NewErr(kNotFound, "no such history item"));
  }
  std::atomic<int> items{0};
};

// Registers one device target per submit and reports it delivered at once.
class TestBackend final : public SyncBackend {
 public:
  explicit TestBackend(std::string id, bool deliver = true) : id_(std::move(id)), deliver_(deliver) {}
  std::string ID() const override { return id_; }
  std::string Kind() const override { return "test"; }
  Result<bool> Submit(const runtime::Context&, BackendHost& host, BackendView view) override {
    ++submits;
    TargetKey k{id_, "device", "peer1", false};
    if (auto s = host.Register({k}); !s) return Fail(s.error());
    if (deliver_) host.Report(k, kTargetSucceeded, std::nullopt);
    last_total = view.total;
    return true;
  }
  std::atomic<int> submits{0};
  std::atomic<int64_t> last_total{0};

 private:
  std::string id_;
  bool deliver_;
};

struct Rig {
  fsutil::testing::TestDir dir;
  std::shared_ptr<MemContent> content = std::make_shared<MemContent>();
  std::shared_ptr<PassPipeline> pipeline = std::make_shared<PassPipeline>();
  std::shared_ptr<CountingHistory> history = std::make_shared<CountingHistory>();
  Road* road = nullptr;
  std::unique_ptr<Engine> e;
  std::vector<DiagnosticRecord> diags;
  base::Mutex diag_mu;

  explicit Rig(std::vector<std::shared_ptr<SyncBackend>> backends = {}, runtime::Clock* clock = nullptr) {
    pipeline->content = content;
    Options o;
    o.data_dir = dir.path();
    o.extra_backends = std::move(backends);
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
    NewSeams seams;
    seams.clock = clock;
    auto r = NewRoadSlot(RoadDeps{content, pipeline, history});
    road = r.get();
    seams.slots.road = std::move(r);
    auto made = Engine::New(runtime::Context::Background(), std::move(o), std::move(seams));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Text());
    if (made) e = std::move(*made);
    if (e) road->Attach(*e);
    if (e) EXPECT_TRUE(e->Start(runtime::Context::Background()).has_value());
  }
  ~Rig() {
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
  const std::string& inst() { return e->instance_id(); }
};

inline runtime::Context Bg() { return runtime::Context::Background(); }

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
