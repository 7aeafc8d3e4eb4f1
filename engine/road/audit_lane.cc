// The road's lane to the audit recorder (see audit_lane.h).
#include "engine/road/audit_lane.h"

#include <algorithm>

namespace kivo::engine::road {

void AuditLane::Sink::UpsertTrace(audit::TraceSummary t) {
  ++records_;
  rec_.UpsertTrace(std::move(t));
}

void AuditLane::Sink::ResolveHistory(int64_t generation, audit::TraceSummary t) {
  ++records_;
  (void)rec_.ResolveHistory(generation, std::move(t));
}

void AuditLane::Sink::UpdateTrace(const std::string& ref, const audit::TraceUpdate& u) {
  ++records_;
  rec_.UpdateTrace(ref, [&u](audit::TraceUpdate& out) { out = u; });
}

void AuditLane::Sink::AppendStep(const std::string& ref, audit::StepRecord s) {
  ++records_;
  rec_.AppendStep(ref, std::move(s));
}

void AuditLane::Sink::UpsertAttempt(const std::string& ref, audit::AttemptRecord a) {
  ++records_;
  rec_.UpsertAttempt(ref, std::move(a));
}

void AuditLane::Sink::UpsertTarget(const std::string& ref, const std::string& attempt, audit::TargetRecord t) {
  ++records_;
  rec_.UpsertTarget(ref, attempt, std::move(t));
}

void AuditLane::Sink::Run(const std::function<void(audit::Recorder&)>& write) {
  ++records_;
  write(rec_);
}

AuditLane::~AuditLane() { Close(); }

void AuditLane::Post(audit::Recorder& rec, Task task) {
  if (!task) return;
  base::MutexLock l(mu_);
  if (closing_) return;
  queue_.push_back(Queued{&rec, std::move(task)});
  ++posted_;
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  work_cv_.Signal();
}

void AuditLane::Drain() {
  base::MutexLock l(mu_);
  const uint64_t target = posted_;
  while (written_ < target) done_cv_.Wait(mu_);
}

void AuditLane::Close() {
  std::thread worker;
  {
    base::MutexLock l(mu_);
    closing_ = true;
    work_cv_.SignalAll();
    worker = std::move(worker_);
  }
  // The worker leaves only once the queue is empty and written.
  if (worker.joinable()) worker.join();
}

void AuditLane::run() {
  const runtime::Context bg = runtime::Context::Background();
  audit::Recorder* sized = nullptr;
  int64_t budget = 1;
  for (;;) {
    audit::Recorder* rec = nullptr;
    {
      base::MutexLock l(mu_);
      while (queue_.empty() && !closing_) work_cv_.Wait(mu_);
      if (queue_.empty()) return;
      rec = queue_.front().rec;
    }
    // A wave fills at most a quarter of the recorder's queue, leaving the
    // rest to the engine's other writers.
    if (rec != sized) {
      budget = std::max<int64_t>(1, rec->Availability(bg).QueueCapacity / 4);
      sized = rec;
    }
    Sink sink(*rec);
    uint64_t ran = 0;
    for (;;) {
      Task task;
      {
        base::MutexLock l(mu_);
        if (queue_.empty() || queue_.front().rec != rec || sink.records() >= budget) break;
        task = std::move(queue_.front().task);
        queue_.pop_front();
      }
      task(sink);
      ++ran;
    }
    // The wave is written (or refused by a closed recorder) before the
    // next one is handed over.
    (void)rec->Flush(bg);
    base::MutexLock l(mu_);
    written_ += ran;
    done_cv_.SignalAll();
  }
}

}  // namespace kivo::engine::road
