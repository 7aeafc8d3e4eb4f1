// The road's lane to the audit recorder (see audit_lane.h).
#include "engine/road/audit_lane.h"
#include "internal/base/thread_name.h"

#include <algorithm>
#include <optional>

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
  // Counted by the recorder from here on, so a crash before the task's
  // records are written still leaves a gap in the trail.
  rec.Reserve(1);
  queue_.push_back(Queued{&rec, std::move(task)});
  ++posted_;
  if (!worker_.joinable()) {
    worker_ = std::thread([this] {
      base::NameThread("audit-lane");
      run();
    });
  }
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
  // The wave the recorder is writing while the next one is handed over.
  struct Wave {
    audit::Recorder* rec = nullptr;
    audit::Recorder::FlushTicket flushed;
    uint64_t tasks = 0;
  };
  std::optional<Wave> writing;
  auto settle = [&] {
    if (!writing) return;
    (void)writing->rec->FlushWait(bg, writing->flushed);
    base::MutexLock l(mu_);
    written_ += writing->tasks;
    done_cv_.SignalAll();
    writing.reset();
  };
  for (;;) {
    audit::Recorder* rec = nullptr;
    bool idle = false;
    {
      base::MutexLock l(mu_);
      idle = queue_.empty();
    }
    // Nothing more to hand over: let the wave in flight finish, so that
    // Drain and Close see it written.
    if (idle && writing) {
      settle();
      continue;
    }
    {
      base::MutexLock l(mu_);
      while (queue_.empty() && !closing_) work_cv_.Wait(mu_);
      if (queue_.empty()) return;
      rec = queue_.front().rec;
    }
    // A wave fills at most a quarter of the recorder's queue, and at most
    // two are queued at once (one being written, the next waiting behind
    // it), leaving half the queue to the engine's other writers.
    if (rec != sized) {
      budget = std::max<int64_t>(1, rec->QueueCapacity() / 4);
      sized = rec;
    }
    if (writing && writing->rec != rec) settle();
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
      rec->Unreserve(1);  // its records are on the recorder's queue now
      ++ran;
    }
    // The wave counts as written once the recorder has written it (or
    // refused it as closed); the previous one must be written before the
    // next is handed over.
    audit::Recorder::FlushTicket flushed = rec->FlushStart(bg);
    settle();
    writing = Wave{rec, std::move(flushed), ran};
  }
}

}  // namespace kivo::engine::road
