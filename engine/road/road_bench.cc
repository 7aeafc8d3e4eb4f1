// road_bench [data dir] [observations]: the clipboard road's main path.
//
// Each observation is a new 1 KB text copy: the adapter imports it (an
// in-memory content store stands in for the content store component, not
// built yet) and observes it; the road decides, runs the submission
// (a pass-through pipeline), commits the item into the engine's real SQLite
// history database, and dispatches it to two sync backends that register a
// target and report it delivered. Measured: the ObserveClipboard call, end
// to end, and the sustained rate. A second run measures observations while
// a 64 MiB item is being committed through the same history database.
//
// With ROAD_BENCH_NO_AUDIT set in the environment the engine runs without
// its audit trail, to show what the trail's writes cost beside the road.
// With ROAD_BENCH_NO_LARGE set the 64 MiB run is left out (for runs under
// callgrind, which count instructions rather than time).
// The last line says how many audit records the recorder had to drop (the
// road's lane keeps them all) and how long Close took to write what was
// still queued.
//
// One JSON object per line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/road/road.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/store/store.h"

namespace kivo::engine::road {
namespace {

class Content final : public ContentPort {
 public:
  std::string Text(const std::string& inst, std::string text) {
    ContentObj o;
    PartRec p;
    p.desc = PartDescriptor{"representation", "text/plain", "", static_cast<int64_t>(text.size())};
    p.data = std::make_shared<const std::string>(std::move(text));
    o.total = p.desc.size;
    o.parts.push_back(std::move(p));
    base::MutexLock l(mu_);
    o.id = inst + "-" + cryptoutil::RandHex(8);
    std::string lease = inst + "-" + cryptoutil::RandHex(8);
    auto c = std::make_shared<const ContentObj>(std::move(o));
    leases_[lease] = c;
    refs_[c.get()] = 1;
    return lease;
  }
  void Release(const std::string& lease) {
    base::MutexLock l(mu_);
    auto it = leases_.find(lease);
    if (it == leases_.end()) return;
    unrefHeld(it->second.get());
    leases_.erase(it);
  }
  ContentPtr FindLease(std::string_view id, bool retain) override {
    base::MutexLock l(mu_);
    auto it = leases_.find(std::string(id));
    if (it == leases_.end()) return nullptr;
    if (retain) ++refs_[it->second.get()];
    return it->second;
  }
  bool Gone(std::string_view) override { return false; }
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
    return Text(std::string(inst), std::move(text));
  }
  void ReleaseContent(std::string_view lease) override { Release(std::string(lease)); }
  void Unref(const ContentPtr& c) override {
    base::MutexLock l(mu_);
    unrefHeld(c.get());
  }

 private:
  void unrefHeld(const ContentObj* c) REQUIRES(mu_) {
    if (--refs_[c] == 0) refs_.erase(c);
  }
  base::Mutex mu_;
  std::map<std::string, ContentPtr> leases_ GUARDED_BY(mu_);
  std::map<const ContentObj*, int> refs_ GUARDED_BY(mu_);
};

class Pipeline final : public PipelinePort {
 public:
  Result<Processed> ProcessContent(const runtime::Context&, std::string_view, ContentPtr c,
                                   const ClipSource&) override {
    Processed p;
    p.c = std::move(c);
    p.item_type = "text";
    return p;
  }
  void NotifyObservers(std::string_view, const std::vector<std::string>&) override {}
};

// Commits into the engine's history database.
class History final : public HistoryPort {
 public:
  Result<std::string> PersistHistory(const runtime::Context&, const Processed& p, bool) override {
    store::HistoryItem it;
    it.ID = "hist-" + cryptoutil::RandHex(8);
    it.Kind = "text";
    it.OriginKind = "local_system";
    it.CreatedMs = it.UpdatedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
    for (const auto& part : p.c->parts) {
      const std::string& d = *part.data;
      it.TotalBytes += static_cast<int64_t>(d.size());
      it.Parts.push_back(store::HistoryPart{"rep", part.desc.mime, "", static_cast<int64_t>(d.size()),
                                            store::Bytes(d.begin(), d.end()), "", "", ""});
    }
    if (db == nullptr) return it.ID;  // the road alone, without the database
    auto r = db->history().InsertHistory(it);
    if (!r) return Fail(r.error());
    return it.ID;
  }
  Result<ContentPtr> LoadHistoryContentFor(std::string_view, bool) override {
    return Fail(NewErr(kNotFound, "no such history item"));
  }
  void RollbackReceivedHistory(std::string_view, const DedupKey&) override {}
  Status SetSyncState(std::string_view, std::string_view, const std::map<std::string, BackendSync>&,
                      const std::vector<TargetSync>&) override {
    return Ok();
  }
  store::Store* db = nullptr;
};

class Backend final : public SyncBackend {
 public:
  explicit Backend(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  std::string Kind() const override { return "test"; }
  Result<bool> Submit(const runtime::Context&, std::shared_ptr<BackendHost> host, BackendView) override {
    TargetKey k{id_, "device", "peer", false};
    if (auto s = host->Register({k}); !s) return Fail(s.error());
    host->Report(k, kTargetSucceeded, std::nullopt);
    return true;
  }

 private:
  std::string id_;
};

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int Run(const std::string& dir, int n, bool with_db) {
  auto content = std::make_shared<Content>();
  auto history = std::make_shared<History>();
  Options o;
  o.data_dir = dir;
  o.extra_backends = {std::make_shared<Backend>("bench.a"), std::make_shared<Backend>("bench.b")};
  o.settings = DefaultSettings();
  o.settings.sync.enabled = true;
  o.settings.sync.automatic = true;
  o.host_capabilities.observe = "available";
  o.host_capabilities.apply = "available";
  if (std::getenv("ROAD_BENCH_NO_AUDIT") != nullptr) {
    o.audit = AuditOptions{};
    o.audit->disabled = true;
  }
  NewSeams seams;
  auto r = NewRoadSlot(RoadDeps{content, std::make_shared<Pipeline>(), history, nullptr, nullptr, nullptr, nullptr});
  Road* road = r.get();
  seams.slots.road = std::move(r);
  auto made = Engine::New(runtime::Context::Background(), std::move(o), std::move(seams));
  if (!made) {
    std::fprintf(stderr, "engine: %s\n", made.error().Text().c_str());
    return 1;
  }
  auto& e = **made;
  road->Attach(e);
  if (with_db) history->db = &e.db();
  auto bg = runtime::Context::Background();
  if (auto s = e.Start(bg); !s) return 1;
  Observation base;
  base.epoch = "bench";
  base.sequence = 1;
  base.mode = "baseline";
  (void)e.ObserveClipboard(bg, base);
  uint64_t seq = 1;
  auto observe_once = [&](int i) -> double {
    std::string text(1024, 'a');
    std::string tag = fmt::format("{:08d}{}", i, cryptoutil::RandHex(4));
    std::copy(tag.begin(), tag.end(), text.begin());
    auto t0 = std::chrono::steady_clock::now();
    std::string lease = content->Text(e.instance_id(), std::move(text));
    Observation ob;
    ob.epoch = "bench";
    ob.sequence = ++seq;
    ob.mode = "change";
    ob.lease_id = lease;
    auto res = e.ObserveClipboard(bg, ob);
    auto t1 = std::chrono::steady_clock::now();
    content->Release(lease);
    if (!res || res->disposition != kDispSubmitted) {
      std::fprintf(stderr, "observe: %s\n", res ? res->disposition.c_str() : res.error().Text().c_str());
    }
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
  };
  for (int i = 0; i < 100; ++i) observe_once(-i - 1);  // warm-up
  std::vector<double> us;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) us.push_back(observe_once(i));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "{\"bench\":\"observe_1k_text_commit_dispatch_2_backends\",\"history\":\"%s\",\"n\":%d,\"median_us\":%.1f,\"p99_us\":%.1f,"
      "\"max_us\":%.1f,\"per_sec\":%.0f,\"target_median_us\":1000,\"target_p99_us\":5000,\"target_per_sec\":1000}\n",
      with_db ? "sqlite" : "none", n, Pct(us, 0.5), Pct(us, 0.99), Pct(us, 1.0), n / secs);

  // Observations while a 64 MiB item is committed.
  if (std::getenv("ROAD_BENCH_NO_LARGE") == nullptr) {
    std::atomic<bool> big_done{false};
    std::string big_lease = content->Text(e.instance_id(), std::string(64 << 20, 'b'));
    double big_ms = 0;
    std::thread big([&] {
      CommitRequest c;
      c.request_id = "big-commit";
      c.lease_id = big_lease;
      c.local_only = true;
      auto t0 = std::chrono::steady_clock::now();
      auto res = e.CommitContent(bg, c);
      big_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!res) std::fprintf(stderr, "big commit: %s\n", res.error().Text().c_str());
      big_done = true;
    });
    std::vector<double> during;
    int i = n;
    while (!big_done.load()) during.push_back(observe_once(++i));
    big.join();
    content->Release(big_lease);
    std::printf(
        "{\"bench\":\"observe_during_64mib_commit\",\"n\":%zu,\"median_us\":%.1f,\"p99_us\":%.1f,"
        "\"big_commit_ms\":%.1f,\"target_median_us\":5000}\n",
        during.size(), Pct(during, 0.5), Pct(during, 0.99), big_ms);
  }
  // What the audit trail kept of all this: records it had to drop, and how
  // long Close takes to write what is still queued.
  const auto avail = e.audit().Availability(bg);
  auto c0 = std::chrono::steady_clock::now();
  (void)e.Close(bg);
  const double close_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();
  std::printf("{\"bench\":\"audit_trail\",\"present\":%s,\"dropped\":%lld,\"close_ms\":%.1f}\n",
              e.audit().present() ? "true" : "false", static_cast<long long>(avail.DroppedCount), close_ms);
  return 0;
}

}  // namespace
}  // namespace kivo::engine::road

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/road-bench-" + kivo::cryptoutil::RandHex(4);
  int n = argc > 2 ? std::atoi(argv[2]) : 5000;
  // "none" as a third argument measures the road without the history database.
  bool with_db = !(argc > 3 && std::string(argv[3]) == "none");
  return kivo::engine::road::Run(dir, n, with_db);
}
