/*
 * Delivers events to one observer callback on a dedicated thread, through a queue that Offer fills
 * and Loop empties. The mutex guards only the queue and the stop flag and is released before the
 * callback runs, so a slow callback does not hold up Offer. Close sets the flag, which moves Loop
 * from normal delivery to a timed drain, and then waits for the signal that Loop fires last.
 */
#include "engine/registry/observer.h"

#include <algorithm>
#include <deque>

#include "engine/registry/call_worker.h"
#include "internal/base/mutex.h"
#include "internal/runtime/signal.h"

namespace kivo::engine::registry {

// The thread holds its own reference to this, so it stays valid after the observer is destroyed.
// The clock is a plain pointer and must outlive the thread.
struct PipelineObserver::State {
  ObserverFn fn;
  runtime::Clock* clock = nullptr;
  base::Mutex mu;
  base::CondVar cv;
  std::deque<plugin::Event> queue GUARDED_BY(mu);
  bool stop GUARDED_BY(mu) = false;
  runtime::Signal done;

  void Call(const plugin::Event& ev, runtime::TimePoint deadline) {
    auto [ctx, cancel] = runtime::Context::WithDeadline(runtime::Context::BackgroundWithClock(*clock), deadline);
    try {
      (void)fn(ctx, ev);
    } catch (...) {
      // An observer's failure is its own; the next event is delivered all the same.
    }
    cancel();
  }

  void Loop() {
    for (;;) {
      plugin::Event ev;
      {
        base::MutexLock l(mu);
        while (queue.empty() && !stop) cv.Wait(mu);
        // Stop wins over a non-empty queue; the drain below takes over what is left.
        if (stop) break;
        ev = std::move(queue.front());
        queue.pop_front();
      }
      Call(ev, clock->Now() + kObserverCallBudget);
    }
    // Drain: what is still queued, for at most one second.
    auto end = clock->Now() + kObserverDrain;
    for (;;) {
      plugin::Event ev;
      {
        base::MutexLock l(mu);
        if (queue.empty() || clock->Now() >= end) {
          queue.clear();
          break;
        }
        ev = std::move(queue.front());
        queue.pop_front();
      }
      // The deadline never passes the drain's end: 950 ms into the drain, a call gets 50 ms
      // instead of 200.
      Call(ev, std::min(clock->Now() + kObserverCallBudget, end));
    }
    done.Fire();
  }
};

PipelineObserver::PipelineObserver(std::string id, std::vector<std::string> events, ObserverFn fn,
                                   runtime::Clock& clock, runtime::Duration close_wait)
    : id_(std::move(id)), events_(std::move(events)), close_wait_(close_wait), st_(std::make_shared<State>()) {
  st_->fn = std::move(fn);
  st_->clock = &clock;
  auto st = st_;
  if (!SpawnWithStack([st] { st->Loop(); })) {
    base::MutexLock l(st_->mu);
    st_->stop = true;
    // No thread will ever fire this, so without it Close would wait out its full time.
    st_->done.Fire();
  }
}

PipelineObserver::~PipelineObserver() { Close(); }

bool PipelineObserver::Wants(std::string_view kind) const {
  return std::find(events_.begin(), events_.end(), kind) != events_.end();
}

bool PipelineObserver::Offer(const plugin::Event& ev) {
  base::MutexLock l(st_->mu);
  if (st_->queue.size() >= kObserverQueue) return false;
  st_->queue.push_back(ev);
  st_->cv.Signal();
  return true;
}

void PipelineObserver::Close() {
  {
    base::MutexLock l(st_->mu);
    st_->stop = true;
    st_->cv.SignalAll();
  }
  st_->done.WaitFor(close_wait_);
}

}  // namespace kivo::engine::registry
