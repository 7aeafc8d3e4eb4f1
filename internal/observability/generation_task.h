// The frame every export generation shares: its own context, one export
// task, the interval tick, flush requests handed to the task one at a time,
// and stopping. Each signal fills in what its task takes from its queues,
// how it handles it and what one export sends.
//
// Producers hold mu_ only for a check of active_ and a non-blocking put;
// the task never holds it while it handles records or exports.
//
// Thread-safety: Stop and the producers' calls from any thread; the hooks
// run on the task only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/observability/controller.h"
#include "internal/observability/startup_measurement.h"
#include "internal/observability/transport.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::observability {

struct TaskSetup {
  Controller& c;
  SignalId signal;
  runtime::Clock& clock;
  std::shared_ptr<RoundTripper> client;
  otlp::Attributes resource;
  std::string url;
  std::string credential;
  runtime::Duration interval;
};

class TaskGeneration : public Generation, public std::enable_shared_from_this<TaskGeneration> {
 public:
  explicit TaskGeneration(TaskSetup s);
  ~TaskGeneration() override;

  bool SendsCredential() const override { return !credential_.empty(); }
  void Stop(bool flush, const runtime::Context& ctx) override;
  // Starts the task; once, after the generation is owned by a shared_ptr.
  void Begin();

 protected:
  // Ends the task and waits for it (at most an export under way, 3 s). A
  // derived destructor calls it first, while its hooks can still run.
  void Halt();

  // Hooks, on the task. TakeLocked moves what is queued into the task's
  // own hands; Work handles it; ExportNow exports for a flush or a tick
  // with `ctx`; LeftOver counts, after the loop, what is still queued or
  // batched and empties it.
  virtual void OnTaskStart() {}
  virtual bool WorkLocked() const REQUIRES(mu_) = 0;
  virtual void TakeLocked() REQUIRES(mu_) = 0;
  virtual void Work() = 0;
  virtual void ExportNow(const runtime::Context& ctx) = 0;
  virtual uint64_t LeftOver() = 0;

  // POSTs one protobuf body to the generation's URL within 3 s; a redirect
  // or a non-2xx answer is a failure.
  Status Post(std::string body, const runtime::Context& ctx);
  // Reports the outcome of one export to the controller.
  void Report(const Status& st);
  void Drop(DropReason reason, uint64_t n);
  // Whether the generation's context has ended (it is stopping).
  bool Ending() const { return ctx_.Done(); }
  const runtime::Context& ctx() const { return ctx_; }
  std::shared_ptr<Controller> controller() const { return c_.lock(); }

  const SignalId signal_;
  runtime::Clock& clock_;
  const otlp::Attributes resource_;

  base::Mutex mu_;
  base::CondVar wake_;
  bool active_ GUARDED_BY(mu_) = true;

 private:
  struct FlushRequest {
    runtime::Context ctx;
    bool done = false;
  };
  Status forceFlush(const runtime::Context& ctx);
  void armTick();
  void run();

  const std::weak_ptr<Controller> c_;
  PrivateTransport wire_;
  const std::string url_;
  const std::string credential_;
  const runtime::Duration interval_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  std::thread task_;

  bool stopping_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  bool tick_ GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<FlushRequest>> flushes_ GUARDED_BY(mu_);
  std::shared_ptr<runtime::Timer> tick_timer_ GUARDED_BY(mu_);
};

// A generation whose records are batched as they come: producers offer
// records to a bounded queue without waiting (a full queue counts
// "queue_full"); the task is woken once per full batch, not per record,
// moves what is queued into its batch and hands the batch to ExportBatch
// whenever it fills, and at a flush or a tick; what is still queued or
// batched when the task ends is left over.
template <class Record>
class BatchGeneration : public TaskGeneration {
 public:
  BatchGeneration(TaskSetup s, size_t queue_cap, size_t batch_size)
      : TaskGeneration(std::move(s)), queue_cap_(queue_cap), batch_size_(batch_size) {
    batch_.reserve(batch_size);
  }

 protected:
  // Queues one record without waiting; nothing once the generation no
  // longer takes records.
  void Offer(Record r) EXCLUDES(mu_) {
    bool full = false;
    {
      base::MutexLock l(mu_);
      if (!active_) return;
      if (queue_.size() >= queue_cap_) {
        full = true;
      } else {
        queue_.push_back(std::move(r));
        if (queue_.size() == batch_size_) wake_.SignalAll();
      }
    }
    if (full) Drop(DropReason::kQueueFull, 1);
  }

  // Sends `batch` (never empty) within `ctx` and empties it; on the task.
  virtual void ExportBatch(std::vector<Record>& batch, const runtime::Context& ctx) = 0;

 private:
  bool WorkLocked() const final REQUIRES(mu_) { return queue_.size() >= batch_size_; }
  void TakeLocked() final REQUIRES(mu_) { taken_.swap(queue_); }
  void Work() final {
    for (auto& r : taken_) {
      batch_.push_back(std::move(r));
      if (batch_.size() >= batch_size_) ExportBatch(batch_, ctx());
    }
    taken_.clear();
  }
  void ExportNow(const runtime::Context& ctx) final {
    if (!batch_.empty()) ExportBatch(batch_, ctx);
  }
  uint64_t LeftOver() final {
    uint64_t lost = batch_.size() + taken_.size();
    batch_.clear();
    taken_.clear();
    base::MutexLock l(mu_);
    lost += queue_.size();
    queue_.clear();
    return lost;
  }

  const size_t queue_cap_;
  const size_t batch_size_;
  std::vector<Record> batch_;  // task only
  std::deque<Record> taken_;   // task only
  std::deque<Record> queue_ GUARDED_BY(mu_);
};

// The generations of the metrics and traces signals (metrics_export.cc,
// traces.cc). `delta`: delta temporality (the analytics-form endpoint);
// `ratio`: the sampling ratio of root traces as text, 0 to 1.
Result<std::shared_ptr<Generation>> NewMetricsGeneration(TaskSetup s, bool delta,
                                                         std::function<std::vector<StartupMeasurement>()> startup);
Result<std::shared_ptr<Generation>> NewTracesGeneration(TaskSetup s, std::string_view ratio);

}  // namespace kivo::observability
