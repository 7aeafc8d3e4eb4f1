/*
 * Serialises plug-in calls with a one-slot gate and moves them to a thread that takes jobs from a
 * slot in the shared State. Run fills the slot and waits on the job's own flag; Loop empties it,
 * runs fn, raises the flag and then runs after. Thread and caller share the State and the Job, so
 * either side may let go first.
 */
#include "engine/registry/call_worker.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "internal/luavm/sandbox.h"
#include "internal/base/thread_name.h"

namespace kivo::engine::registry {

namespace {
constexpr size_t kStackBytes = std::max<size_t>(luavm::kSandboxMinStackBytes * 2, size_t{8} << 20);

void* FnMain(void* arg) {
  base::NameThread("plugin-call");
  // Takes over the holder allocated by SpawnWithStack and frees it once the call returns.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

size_t WorkerStackBytes() { return kStackBytes; }

size_t StackRoomHere() {
  thread_local uintptr_t low = [] {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return reinterpret_cast<uintptr_t>(addr);
  }();
  // The stack grows down, so the address of a local minus the lowest stack address is the room
  // left: 0x5000 - 0x1000 gives 16384 bytes.
  char here;
  auto at = reinterpret_cast<uintptr_t>(&here);
  return (low == 0 || at <= low) ? 0 : static_cast<size_t>(at - low);
}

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
    // FnMain never ran, so the holder is still owned here.
    delete holder;
    return Fail(Error::New("cannot start a thread"));
  }
  return Ok();
}

bool Gate::Acquire(const runtime::Context& ctx) {
  {
    base::MutexLock l(mu_);
    if (!taken_) {
      taken_ = true;
      return true;
    }
  }
  auto reg = ctx.OnDone([this] {
    // Locking before the signal keeps the wake-up from falling between a waiter's check and its
    // wait.
    base::MutexLock l(mu_);
    cv_.SignalAll();
  });
  base::MutexLock l(mu_);
  while (taken_ && !ctx.Done()) cv_.Wait(mu_);
  // The slot decides, not the context: if it came free just as the context ended, the caller still
  // gets it.
  if (taken_) return false;
  taken_ = true;
  return true;
}

void Gate::Release() {
  base::MutexLock l(mu_);
  taken_ = false;
  cv_.Signal();
}

// One hand-over of a call and its completion flag.
struct Job {
  std::function<void()> fn, after;
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
};

struct CallWorker::State {
  base::Mutex mu;
  base::CondVar cv;
  bool stop GUARDED_BY(mu) = false;
  bool dead GUARDED_BY(mu) = false;  // no thread
  std::shared_ptr<Job> job GUARDED_BY(mu);

  void Loop() {
    for (;;) {
      std::shared_ptr<Job> j;
      {
        base::MutexLock l(mu);
        while (!job && !stop) cv.Wait(mu);
        // A job already in the slot is run even after stop; the thread ends only when the slot is
        // empty.
        if (!job) return;
        j = std::move(job);
        job.reset();
      }
      j->fn();
      // Destroys what fn captured before the waiting caller is told that the call is done.
      j->fn = nullptr;
      {
        base::MutexLock l(j->mu);
        j->done = true;
        j->cv.SignalAll();
      }
      if (j->after) j->after();
    }
  }
};

CallWorker::CallWorker() : st_(std::make_shared<State>()) {
  auto st = st_;
  if (!SpawnWithStack([st] { st->Loop(); })) {
    base::MutexLock l(st_->mu);
    st_->dead = true;
  }
}

CallWorker::~CallWorker() {
  base::MutexLock l(st_->mu);
  st_->stop = true;
  st_->cv.SignalAll();
}

bool CallWorker::Run(const runtime::Context& ctx, std::function<void()> fn, std::function<void()> after) {
  auto j = std::make_shared<Job>();
  j->fn = std::move(fn);
  j->after = std::move(after);
  bool dead = false;
  {
    base::MutexLock l(st_->mu);
    dead = st_->dead;
    if (!dead) {
      st_->job = j;
      st_->cv.Signal();
    }
  }
  if (dead) {
    // No thread could be made: the call runs here, unbounded, rather than
    // not at all.
    j->fn();
    if (j->after) j->after();
    return true;
  }
  Job* raw = j.get();
  // The raw pointer stays valid because j is declared before reg and so outlives it.
  auto reg = ctx.OnDone([raw] {
    base::MutexLock l(raw->mu);
    raw->cv.SignalAll();
  });
  base::MutexLock l(j->mu);
  while (!j->done && !ctx.Done()) j->cv.Wait(j->mu);
  return j->done;
}

}  // namespace kivo::engine::registry
