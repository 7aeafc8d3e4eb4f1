/*
 * Decides whether an enricher applies to an item, and queues and runs enrichment tasks. Enqueue
 * files a task under its (history id, plug-in id) key, Loop takes it through Pop once a slot is
 * free, and a worker passes it to run_. mu_ guards the queues, the key set and the slot count, and
 * queued_ holds exactly the keys waiting in the two queues. Start must come before Enqueue, which
 * otherwise drops the task silently.
 */
#include "engine/registry/enrichment.h"

#include <algorithm>

namespace kivo::engine::registry {

PipelineEnricher::PipelineEnricher(std::shared_ptr<plugin::Plugin> owner, plugin::Enricher* enricher,
                                   const plugin::Spec& spec)
    : owner_(std::move(owner)),
      enricher_(enricher),
      id_(spec.id),
      version_(spec.version),
      spec_(spec.enricher.value_or(plugin::EnricherSpec{})),
      gate_(std::make_shared<Gate>()) {}

bool PipelineEnricher::Matches(std::string_view item_type, const std::vector<std::string>& tags,
                               std::string_view trigger) const {
  auto has = [](const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  if (!has(spec_.triggers, trigger) || !has(spec_.accepts, item_type)) return false;
  // Every required tag must be present; with none required this is true.
  return std::all_of(spec_.required_tags.begin(), spec_.required_tags.end(),
                     [&](const std::string& t) { return has(tags, t); });
}

uint64_t PipelineEnricher::Track(runtime::CancelFunc cancel) {
  base::MutexLock l(mu_);
  // Numbers start at 1, so 0 is never handed out.
  active_[++next_seq_] = std::move(cancel);
  return next_seq_;
}

void PipelineEnricher::Untrack(uint64_t seq) {
  base::MutexLock l(mu_);
  active_.erase(seq);
}

void PipelineEnricher::CancelAll() {
  std::vector<runtime::CancelFunc> fns;
  {
    base::MutexLock l(mu_);
    for (auto& [seq, fn] : active_) fns.push_back(fn);
  }
  // Called on copies after mu_ is released, so a cancel function that leads to Untrack does not
  // deadlock. Entries stay until their run untracks them.
  for (auto& fn : fns) fn();
}

EnrichmentScheduler::EnrichmentScheduler(RunFn run) : run_(std::move(run)) {}

EnrichmentScheduler::~EnrichmentScheduler() { Stop(); }

void EnrichmentScheduler::Enqueue(EnrichTask task, bool priority) {
  base::MutexLock l(mu_);
  if (!running_) return;
  // The key copies both ids, because task is moved away before the key is inserted.
  auto key = std::make_pair(task.history_id, task.plugin_id);
  auto same = [&](const EnrichTask& t) { return t.history_id == key.first && t.plugin_id == key.second; };
  if (queued_.contains(key)) {
    if (!priority) return;
    // A priority request moves a waiting background task over, with the new request's fields. This
    // move skips the cap check, so prio_ can grow past 128.
    if (auto it = std::find_if(bg_.begin(), bg_.end(), same); it != bg_.end()) {
      bg_.erase(it);
      prio_.push_back(task);
    }
    if (task.force) {
      // The key is queued and no longer in bg_, so the search must succeed. A repeat without force
      // leaves a task already in prio_ as it was.
      auto it = std::find_if(prio_.begin(), prio_.end(), same);
      it->force = true;
      it->trigger = task.trigger;
    }
    return;
  }
  auto& q = priority ? prio_ : bg_;
  size_t cap = priority ? kPriorityQueueCap : kBackgroundQueueCap;
  if (q.size() >= cap) {
    // The oldest task makes room: under a flood the newest requests win.
    queued_.erase({q.front().history_id, q.front().plugin_id});
    q.pop_front();
  }
  q.push_back(std::move(task));
  queued_.insert(key);
  wake_cv_.SignalAll();
}

bool EnrichmentScheduler::Pop(EnrichTask& out) {
  mu_.AssertHeld();
  auto& q = !prio_.empty() ? prio_ : bg_;
  if (q.empty()) return false;
  out = std::move(q.front());
  q.pop_front();
  // From here the same key can be queued again, even while this task is running.
  queued_.erase({out.history_id, out.plugin_id});
  return true;
}

void EnrichmentScheduler::Start(const runtime::Context& run_ctx) {
  base::MutexLock l(mu_);
  if (running_) return;
  auto [ctx, cancel] = runtime::Context::WithCancel(run_ctx);
  cancel_ = cancel;
  running_ = true;
  wg_.Add();
  // The loop's closure shares the registration, so the wake-up on cancellation lasts as long as
  // the loop that needs it.
  auto stop_reg = std::make_shared<runtime::Context::Registration>(ctx.OnDone([this] {
    base::MutexLock l(mu_);
    wake_cv_.SignalAll();
  }));
  if (!SpawnWithStack([this, ctx = ctx, stop_reg] {
        Loop(ctx);
        wg_.Done();
      })) {
    running_ = false;
    wg_.Done();
  }
}

void EnrichmentScheduler::Loop(const runtime::Context& ctx) {
  for (;;) {
    EnrichTask task;
    {
      base::MutexLock l(mu_);
      for (;;) {
        if (ctx.Done()) return;
        // The slot is checked first, so a task that cannot run yet stays queued, where it can
        // still be promoted or dropped.
        if (free_slots_ > 0 && Pop(task)) break;
        wake_cv_.Wait(mu_);
      }
      --free_slots_;
      wg_.Add();
    }
    auto run = [this, ctx, task] {
      run_(ctx, task);
      base::MutexLock l(mu_);
      ++free_slots_;
      wake_cv_.SignalAll();
      wg_.Done();
    };
    // If no thread can be started, the task runs on the loop's own thread and holds up further
    // tasks until it returns.
    if (!SpawnWithStack(run)) run();
  }
}

void EnrichmentScheduler::Stop() {
  runtime::CancelFunc cancel;
  {
    base::MutexLock l(mu_);
    if (!running_) return;
    running_ = false;
    prio_.clear();
    bg_.clear();
    queued_.clear();
    cancel = std::move(cancel_);
    wake_cv_.SignalAll();
  }
  // Must run without mu_, because the callback registered in Start locks it. Stop must not be
  // called from inside run_, as the wait below includes that run.
  cancel();
  wg_.Wait();
}

std::vector<EnrichTask> EnrichmentScheduler::QueuedForTest() const {
  base::MutexLock l(mu_);
  std::vector<EnrichTask> out(prio_.begin(), prio_.end());
  out.insert(out.end(), bg_.begin(), bg_.end());
  return out;
}

}  // namespace kivo::engine::registry
