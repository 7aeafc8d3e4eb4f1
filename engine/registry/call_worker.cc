#include "engine/registry/call_worker.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/luavm/sandbox.h"

namespace kivo::engine::registry {

namespace {
constexpr int kSpins = 4000;  // a few microseconds of polling before sleeping
constexpr size_t kStackBytes = std::max<size_t>(luavm::kSandboxMinStackBytes * 2, size_t{8} << 20);
}  // namespace

// One hand-over of a call and its completion flag.
struct Job {
  std::function<void()> fn;
  std::atomic<bool> done{false};
  base::Mutex mu;
  base::CondVar cv;
};

struct CallWorker::State {
  base::Mutex mu;
  base::CondVar cv;  // worker: job posted or stop; acquirers: gate free
  bool busy GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;
  std::shared_ptr<Job> job GUARDED_BY(mu);
  std::atomic<bool> posted{false};  // lets the worker spin without the lock

  void Loop() {
    for (;;) {
      std::shared_ptr<Job> j;
      for (int i = 0; i < kSpins && !posted.load(std::memory_order_acquire); ++i) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      }
      {
        base::MutexLock l(mu);
        while (!job && !stop) cv.Wait(mu);
        if (!job) return;
        j = std::move(job);
        job.reset();
        posted.store(false, std::memory_order_relaxed);
      }
      j->fn();
      j->fn = nullptr;
      {
        base::MutexLock l(j->mu);
        j->done.store(true, std::memory_order_release);
        j->cv.SignalAll();
      }
      base::MutexLock l(mu);
      busy = false;
      cv.SignalAll();
      if (stop) return;
    }
  }
};

namespace {
void* ThreadMain(void* arg) {
  auto* holder = static_cast<std::shared_ptr<CallWorker::State>*>(arg);
  std::shared_ptr<CallWorker::State> st = std::move(*holder);
  delete holder;
  st->Loop();
  return nullptr;
}
}  // namespace

namespace {
void* FnMain(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

Status SpawnWithStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  auto* holder = new std::function<void()>(std::move(fn));
  int rc = pthread_create(&t, &attr, FnMain, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    return Fail(Error::New("cannot start a thread"));
  }
  return Ok();
}

CallWorker::CallWorker() : st_(std::make_shared<State>()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  auto* holder = new std::shared_ptr<State>(st_);
  if (pthread_create(&t, &attr, ThreadMain, holder) != 0) {
    delete holder;
    // Without a thread of its own the worker refuses every call (Acquire
    // never succeeds): the gate is marked taken for good.
    base::MutexLock l(st_->mu);
    st_->busy = true;
    st_->stop = true;
  }
  pthread_attr_destroy(&attr);
}

CallWorker::~CallWorker() {
  base::MutexLock l(st_->mu);
  st_->stop = true;
  st_->cv.SignalAll();
}

bool CallWorker::Acquire(const runtime::Context& ctx) {
  State& s = *st_;
  {
    base::MutexLock l(s.mu);
    if (!s.busy && !s.stop) {
      s.busy = true;
      return true;
    }
  }
  auto reg = ctx.OnDone([&s] {
    base::MutexLock l(s.mu);
    s.cv.SignalAll();
  });
  base::MutexLock l(s.mu);
  while ((s.busy || s.stop) && !ctx.Done()) s.cv.Wait(s.mu);
  if (s.busy || s.stop) return false;
  s.busy = true;
  return true;
}

void CallWorker::Release() {
  base::MutexLock l(st_->mu);
  st_->busy = false;
  st_->cv.SignalAll();
}

bool CallWorker::Run(const runtime::Context& ctx, std::function<void()> fn) {
  auto j = std::make_shared<Job>();
  j->fn = std::move(fn);
  {
    base::MutexLock l(st_->mu);
    st_->job = j;
    st_->posted.store(true, std::memory_order_release);
    st_->cv.SignalAll();
  }
  for (int i = 0; i < kSpins; ++i) {
    if (j->done.load(std::memory_order_acquire)) return true;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  if (ctx.Done()) return j->done.load(std::memory_order_acquire);
  Job* raw = j.get();
  auto reg = ctx.OnDone([raw] {
    base::MutexLock l(raw->mu);
    raw->cv.SignalAll();
  });
  base::MutexLock l(j->mu);
  while (!j->done.load(std::memory_order_acquire) && !ctx.Done()) j->cv.Wait(j->mu);
  return j->done.load(std::memory_order_acquire);
}

}  // namespace kivo::engine::registry
