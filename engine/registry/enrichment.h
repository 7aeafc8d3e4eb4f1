// Enrichers and the enrichment scheduler.
//
// PipelineEnricher is the registry's record of one enricher: its own copy of
// the declaration, a one-slot gate, and the cancel functions of its running
// enrichments (so a live stop or replacement can cancel them).
//
// The scheduler keeps two FIFO queues of tasks keyed by (history id,
// enricher): a priority queue for callers' requests (128 new tasks; the
// oldest is dropped to make room) and a background queue for commits (256,
// likewise). One loop takes tasks, priority first, and runs at most two at
// once on worker threads; each run is `run` (the enrichment run). Queues
// live only while the scheduler runs; stop drops them, cancels the running
// enrichments and waits for them.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/registry/call_worker.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wait_group.h"
#include "plugin/plugin.h"

namespace kivo::engine::registry {

class PipelineEnricher {
 public:
  PipelineEnricher(std::shared_ptr<plugin::Plugin> owner, plugin::Enricher* enricher, const plugin::Spec& spec);

  const std::string& id() const { return id_; }
  const std::string& version() const { return version_; }
  const plugin::EnricherSpec& spec() const { return spec_; }
  plugin::Enricher& plugin() const { return *enricher_; }
  Gate& gate() const { return *gate_; }

  bool Matches(std::string_view item_type, const std::vector<std::string>& tags, std::string_view trigger) const;
  uint64_t Track(runtime::CancelFunc cancel);
  void Untrack(uint64_t seq);
  void CancelAll();

 private:
  const std::shared_ptr<plugin::Plugin> owner_;
  plugin::Enricher* const enricher_;
  const std::string id_, version_;
  const plugin::EnricherSpec spec_;
  const std::shared_ptr<Gate> gate_;
  base::Mutex mu_;
  std::map<uint64_t, runtime::CancelFunc> active_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
};

struct EnrichTask {
  std::string history_id, plugin_id, trigger;
  bool force = false;
  int64_t audit_gen = 0;
};

inline constexpr size_t kPriorityQueueCap = 128;
inline constexpr size_t kBackgroundQueueCap = 256;
inline constexpr int kMaxRunningEnrichments = 2;

class EnrichmentScheduler {
 public:
  using RunFn = std::function<void(const runtime::Context&, const EnrichTask&)>;
  explicit EnrichmentScheduler(RunFn run);
  ~EnrichmentScheduler();
  EnrichmentScheduler(const EnrichmentScheduler&) = delete;
  EnrichmentScheduler& operator=(const EnrichmentScheduler&) = delete;

  void Start(const runtime::Context& run_ctx);
  void Stop();
  void Enqueue(EnrichTask task, bool priority);

  // For tests: the queued tasks, priority queue first.
  std::vector<EnrichTask> QueuedForTest() const;

 private:
  void Loop(const runtime::Context& ctx);
  bool Pop(EnrichTask& out);

  const RunFn run_;
  mutable base::Mutex mu_;
  std::deque<EnrichTask> prio_ GUARDED_BY(mu_);
  std::deque<EnrichTask> bg_ GUARDED_BY(mu_);
  std::set<std::pair<std::string, std::string>> queued_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  base::CondVar wake_cv_;
  int free_slots_ GUARDED_BY(mu_) = kMaxRunningEnrichments;
  runtime::CancelFunc cancel_ GUARDED_BY(mu_);
  runtime::WaitGroup wg_;
};

}  // namespace kivo::engine::registry
