#include "app/service/internal/server/read_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>

namespace kivo::server {
namespace {

// The kernel's sched_attr in its first published form (the system headers
// that define it clash with the C library's).
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};

// This thread's time slice `factor` times the one it has (where the kernel
// lets a thread choose it and says what it is: elsewhere it reports none,
// and the usual one is kept).
bool ReadAttr(SchedAttr& a) {
  return ::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) == 0 && a.sched_policy == SCHED_OTHER;
}

void LengthenSlice(int factor) {
  SchedAttr a{};
  if (!ReadAttr(a) || a.sched_runtime == 0) return;
  constexpr uint64_t kMaxSlice = 100'000'000;  // the longest a kernel takes, in ns
  a.size = sizeof a;
  a.sched_flags = 0;
  a.sched_runtime = std::min(a.sched_runtime * static_cast<uint64_t>(std::max(factor, 1)), kMaxSlice);
  (void)::syscall(SYS_sched_setattr, 0, &a, 0);
}

}  // namespace

uint64_t ThreadSlice() {
  SchedAttr a{};
  return ReadAttr(a) ? a.sched_runtime : 0;
}

struct ReadPool::Task {
  const std::function<void()>* work = nullptr;
  base::CondVar cv;
  bool taken = false, done = false, dropped = false;
  std::exception_ptr fault;
};

ReadPool::ReadPool(Options opts) : opts_(opts) {}

ReadPool::~ReadPool() {
  std::vector<std::thread> threads;
  {
    base::MutexLock l(mu_);
    closed_ = true;
    for (Task* t : waiting_) {
      t->dropped = true;
      t->cv.Signal();
    }
    waiting_.clear();
    cv_.SignalAll();
    // Closed: no thread is added any more.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // A caller woken above may not have taken the lock back yet.
  base::MutexLock l(mu_);
  while (callers_ > 0) left_.Wait(mu_);
}

ReadPool::Outcome ReadPool::Run(const runtime::Context& ctx, const std::function<void()>& work, size_t queue) {
  if (ctx.Done()) return Outcome::kCancelled;
  Task task;
  task.work = &work;
  {
    base::MutexLock l(mu_);
    if (closed_) return Outcome::kClosed;
    // Threads start with the first requests that find none free, so an
    // idle service has none; one that may still start counts as free.
    const size_t most = static_cast<size_t>(std::max(opts_.threads, 1));
    const size_t free = idle_ + starting_ + (most - threads_.size());
    if (waiting_.size() >= free && waiting_.size() - free >= queue) return Outcome::kFull;
    waiting_.push_back(&task);
    ++callers_;
    if (idle_ + starting_ < waiting_.size() && threads_.size() < most) {
      ++starting_;
      threads_.emplace_back([this] { Loop(); });
    } else {
      cv_.Signal();
    }
  }
  bool cancelled = false;
  {
    // A request that ends while it waits leaves the queue. The handle is
    // made before the wait's lock and so dropped after it is released:
    // dropping waits for a callback that runs, and the callback locks.
    auto ended = ctx.OnDone([&] {
      base::MutexLock l(mu_);
      if (task.taken || task.dropped) return;
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &task));
      task.dropped = cancelled = true;
      task.cv.Signal();
    });
    base::MutexLock l(mu_);
    while (!task.done && !task.dropped) task.cv.Wait(mu_);
  }
  // Only now, with no callback of `ended` left to lock the pool, may the
  // pool go.
  {
    base::MutexLock l(mu_);
    if (--callers_ == 0 && closed_) left_.SignalAll();
  }
  if (task.fault) std::rethrow_exception(task.fault);
  if (task.done) return Outcome::kRan;
  return cancelled ? Outcome::kCancelled : Outcome::kClosed;
}

size_t ReadPool::Waiting() {
  base::MutexLock l(mu_);
  return waiting_.size();
}

void ReadPool::Loop() {
  ::pthread_setname_np(::pthread_self(), "kivo-reads");
  LengthenSlice(opts_.slice_factor);
  base::MutexLock l(mu_);
  --starting_;
  for (;;) {
    while (waiting_.empty() && !closed_) {
      ++idle_;
      cv_.Wait(mu_);
      --idle_;
    }
    if (waiting_.empty()) return;
    Task* t = waiting_.front();
    waiting_.pop_front();
    t->taken = true;
    mu_.Unlock();
    try {
      (*t->work)();
    } catch (...) {
      t->fault = std::current_exception();
    }
    mu_.Lock();
    t->done = true;
    t->cv.Signal();
  }
}

}  // namespace kivo::server
