// The road's lane to the audit recorder: the audit trail's writes leave the
// thread that made them (an observation, a submission, a backend's report)
// as one queued task each, and a thread of the lane's own hands them to the
// recorder in the order they were queued.
//
// The recorder's queue is bounded and drops what does not fit. The lane
// keeps every task until the recorder can take it: it hands over waves of
// at most a quarter of the recorder's queue, and before it hands over a
// wave it waits until the recorder has written the one before the last
// (so at most two are queued: one being written, the next behind it, and
// the writer never waits for the lane between them). A road that records
// faster than the store writes therefore delays its trail, never its
// clips, and loses nothing.
//
// Posting never waits and never fails; the queue has no bound (it holds
// only what the store has not yet caught up with). Close, called once by
// the engine before the recorder closes, writes everything queued before it
// and drops what is posted after it.
//
// Ownership: the road owns its lane. The recorder a task names must stay
// alive until Close has returned.
// Thread-safety: every method may be called from any thread, with no road
// or engine lock held for Drain and Close (they wait for the store).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "internal/audit/recorder.h"
#include "internal/base/mutex.h"

namespace kivo::engine::road {

class AuditLane {
 public:
  // What a queued task writes through: the recorder's record calls, counted
  // so a wave stays within its share of the recorder's queue.
  class Sink {
   public:
    explicit Sink(audit::Recorder& rec) : rec_(rec) {}
    void UpsertTrace(audit::TraceSummary t);
    void ResolveHistory(int64_t generation, audit::TraceSummary t);
    void UpdateTrace(const std::string& ref, const audit::TraceUpdate& u);
    void AppendStep(const std::string& ref, audit::StepRecord s);
    void UpsertAttempt(const std::string& ref, audit::AttemptRecord a);
    void UpsertTarget(const std::string& ref, const std::string& attempt, audit::TargetRecord t);
    // Another component's writes, in the lane's order; counted as one record.
    void Run(const std::function<void(audit::Recorder&)>& write);
    int64_t records() const { return records_; }

   private:
    audit::Recorder& rec_;
    int64_t records_ = 0;
  };
  using Task = std::function<void(Sink&)>;

  AuditLane() = default;
  ~AuditLane();
  AuditLane(const AuditLane&) = delete;
  AuditLane& operator=(const AuditLane&) = delete;

  // Queues `task` to write into `rec` after every task posted before it.
  void Post(audit::Recorder& rec, Task task) EXCLUDES(mu_);
  // Returns once every task posted before the call is written by the
  // recorder (or the recorder refused it as closed).
  void Drain() EXCLUDES(mu_);
  // Drain, then refuse every later task and end the lane's thread.
  void Close() EXCLUDES(mu_);

 private:
  struct Queued {
    audit::Recorder* rec;
    Task task;
  };
  void run() EXCLUDES(mu_);

  base::Mutex mu_;
  base::CondVar work_cv_;  // a task was posted, or the lane closes
  base::CondVar done_cv_;  // a wave was written
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  uint64_t posted_ GUARDED_BY(mu_) = 0;   // tasks ever posted
  uint64_t written_ GUARDED_BY(mu_) = 0;  // of those, handed over and written
  bool closing_ GUARDED_BY(mu_) = false;
  std::thread worker_ GUARDED_BY(mu_);
};

}  // namespace kivo::engine::road
