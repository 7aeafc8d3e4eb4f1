// Small waiting primitives of the session protocol: a queue of capacity
// one and a single write slot (its wake-ups are runtime::Wake). Both wait
// on any number of contexts at once (the caller's, the run's, the session's
// end) and on the clock, so tests drive every time-out with a FakeClock.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::session {

namespace detail {
struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;  // Wake: a signal is pending; Slot: the slot is held
  void Notify() {
    std::lock_guard<std::mutex> g(mu);
    cv.notify_all();
  }
};
// Waits under `l` until `ready` holds (true), a context ends or the clock
// passes `until` (false).
template <class Pred>
bool WaitOn(const std::shared_ptr<WaitState>& s, std::unique_lock<std::mutex>& l, Pred ready,
            std::initializer_list<const runtime::Context*> ctxs, runtime::Clock* clock,
            std::optional<runtime::TimePoint> until) {
  if (ready()) return true;
  std::vector<runtime::Context::Registration> regs;
  std::shared_ptr<runtime::Timer> timer;
  l.unlock();
  std::weak_ptr<WaitState> w = s;
  auto poke = [w] {
    if (auto p = w.lock()) p->Notify();
  };
  for (const auto* c : ctxs) regs.push_back(c->OnDone(poke));
  if (clock != nullptr && until) timer = clock->AtFunc(*until, poke);
  l.lock();
  bool ok = false;
  for (;;) {
    if (ready()) {
      ok = true;
      break;
    }
    bool ended = false;
    for (const auto* c : ctxs) ended = ended || c->Done();
    if (ended || (clock != nullptr && until && clock->Now() >= *until)) break;
    s->cv.wait(l);
  }
  l.unlock();
  if (timer) timer->Stop();
  regs.clear();
  l.lock();
  return ok;
}
}  // namespace detail

// A queue of capacity one: Offer never blocks and keeps an earlier value
// that was not taken yet.
template <class T>
class Mailbox {
 public:
  bool Offer(T v) {
    std::lock_guard<std::mutex> g(s_->mu);
    if (v_) return false;
    v_ = std::move(v);
    s_->cv.notify_all();
    return true;
  }
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> g(s_->mu);
    return std::exchange(v_, std::nullopt);
  }
  // The value, or none when a context ended or the clock reached `until`
  // first (a value that is there is always taken).
  std::optional<T> Wait(std::initializer_list<const runtime::Context*> ctxs, runtime::Clock& clock,
                        std::optional<runtime::TimePoint> until = std::nullopt) {
    std::unique_lock<std::mutex> l(s_->mu);
    detail::WaitOn(s_, l, [&] { return v_.has_value(); }, ctxs, &clock, until);
    return std::exchange(v_, std::nullopt);
  }

 private:
  std::shared_ptr<detail::WaitState> s_ = std::make_shared<detail::WaitState>();
  std::optional<T> v_;
};

// The single write slot of a connection.
class WriteSlot {
 public:
  // Takes the slot; false when a context ended first.
  bool Acquire(std::initializer_list<const runtime::Context*> ctxs) {
    std::unique_lock<std::mutex> l(s_->mu);
    for (const auto* c : ctxs) {
      if (c->Done()) return false;
    }
    if (!detail::WaitOn(s_, l, [&] { return !s_->flag; }, ctxs, nullptr, std::nullopt)) return false;
    s_->flag = true;
    return true;
  }
  void Release() {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->flag = false;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<detail::WaitState> s_ = std::make_shared<detail::WaitState>();
};

}  // namespace kivo::session
