// What a relay send needs of the recipient's live peer session to hand a
// transfer over: the peer plug-in's hand-off bridge, the acknowledgement
// waiters the session fills, and the wake that fires when the peer's
// session comes up.
//
// AckQueue is the channel a waiter reads: the session pushes
// acknowledgements and marks its end; the send takes them without waiting
// or waits for the first of an item, the session's end, its context's end
// or a timeout measured on a runtime::Clock (so tests move time by hand).
//
// One loop waits for the first of several queues on a runtime::Wake: each
// queue that listens to it posts it on every change (posts coalesce), and
// the loop looks at every queue after each wake.
//
// Thread-safety: every AckQueue method may be called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/gcc_warnings.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wake.h"
#include "plugin/plugin.h"
#include "plugin/records.h"

namespace kivo::engine::relaysend {

namespace detail {

// The time limit of one wait, whose callback pokes the object that waits.
// A stopped timer's callback may already be under way on the clock's
// thread, so Disarm waits for it to return: the object may be gone right
// after the wait.
class WaitTimer {
 public:
  WaitTimer(runtime::Clock& clock, runtime::Duration d, std::function<void()> fn)
      : timer_(clock.AfterFunc(d, [fn = std::move(fn), done = done_] {
          fn();
          done->store(true);
          done->notify_all();
        })) {}
  void Disarm() {
    if (!timer_->Stop()) done_->wait(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::Timer> timer_;
};

}  // namespace detail

template <class T>
class AckQueue {
 public:
  // capacity 0: unbounded; otherwise items past it are dropped.
  explicit AckQueue(size_t capacity = 0) : cap_(capacity) {}

  // `s` is posted on every later change of the queue.
  void Listen(std::shared_ptr<runtime::Wake> s) {
    {
      base::MutexLock l(mu_);
      listener_ = std::move(s);
    }
    Changed();
  }

  void Push(T v) {
    {
      base::MutexLock l(mu_);
      if (cap_ != 0 && q_.size() >= cap_) return;
      q_.push_back(std::move(v));
    }
    Changed();
  }
  // Drops whatever waits unread and leaves `v` in its place (a queue of
  // the newest value).
  void Replace(T v) {
    {
      base::MutexLock l(mu_);
      q_.clear();
      q_.push_back(std::move(v));
    }
    Changed();
  }
  void EndSession() {
    {
      base::MutexLock l(mu_);
      ended_ = true;
    }
    Changed();
  }
  bool SessionEnded() const {
    base::MutexLock l(mu_);
    return ended_;
  }
  std::optional<T> TryPop() {
    base::MutexLock l(mu_);
    if (q_.empty()) return std::nullopt;
    // GCC 12 takes the move of a Status that holds no error for a read of
    // the error it does not hold.
    KIVO_GCC_IGNORE("-Wmaybe-uninitialized")
    T v = std::move(q_.front());
    KIVO_GCC_RESTORE
    q_.pop_front();
    return v;
  }

  enum class Woke { kItem, kSessionEnd, kCancelled, kTimeout };
  // An item waiting wins over the session's end.
  std::pair<Woke, std::optional<T>> Wait(const runtime::Context& ctx, runtime::Clock& clock,
                                         runtime::Duration timeout) {
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    detail::WaitTimer timer(clock, timeout, [this, timed_out] {
      timed_out->store(true);
      Poke();
    });
    auto reg = ctx.OnDone([this] { Poke(); });
    std::pair<Woke, std::optional<T>> out{Woke::kTimeout, std::nullopt};
    {
      base::MutexLock l(mu_);
      for (;;) {
        if (!q_.empty()) {
          out = {Woke::kItem, std::move(q_.front())};
          q_.pop_front();
          break;
        }
        if (ended_) {
          out.first = Woke::kSessionEnd;
          break;
        }
        if (ctx.Done()) {
          out.first = Woke::kCancelled;
          break;
        }
        if (timed_out->load()) break;
        cv_.Wait(mu_);
      }
    }
    timer.Disarm();
    return out;
  }

 private:
  void Poke() {
    // Taking the lock orders the flag before a waiter's next check.
    { base::MutexLock l(mu_); }
    cv_.SignalAll();
  }
  void Changed() {
    std::shared_ptr<runtime::Wake> s;
    {
      base::MutexLock l(mu_);
      s = listener_;
    }
    cv_.SignalAll();
    if (s) s->Post();
  }

  const size_t cap_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<T> q_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  std::shared_ptr<runtime::Wake> listener_ GUARDED_BY(mu_);
};

template <class T>
struct AckWaiter {
  std::shared_ptr<AckQueue<T>> q;
  std::function<void()> release;
  bool registered = false;
  // The connection of the session the waiter was registered on, so two
  // registrations can be told to belong to one session.
  std::string session;
  // Gives the registration back; harmless more than once.
  void Release() {
    if (release) release();
    release = nullptr;
    registered = false;
  }
};

class HandoffPort {
 public:
  virtual ~HandoffPort() = default;
  virtual plugin::HandoffCaps PeerHandoffCaps(const std::string& peer) = 0;
  // Whether the peer takes files over 2 GiB.
  virtual bool SupportsLargeFiles(const std::string& peer) = 0;
  virtual Result<plugin::RelayHandoffAck> SendRelayHandoffOffer(const runtime::Context& ctx, const std::string& peer,
                                                                const plugin::RelayHandoffOffer& offer) = 0;
  virtual Status SendRelayChunk(const runtime::Context& ctx, const std::string& peer, const std::string& transfer,
                                int64_t index, std::span<const uint8_t> chunk) = 0;
  // Clip acknowledgement statuses ("received", "discarded", ...).
  virtual AckWaiter<std::string> RegisterRelayClipAckWaiter(const std::string& peer, const std::string& transfer) = 0;
  virtual AckWaiter<plugin::RelayChunkAck> RegisterRelayChunkAckWaiter(const std::string& peer,
                                                                       const std::string& transfer) = 0;
  // A one-slot wake signalled when the peer's session comes up with
  // hand-off support, and the action that unregisters it.
  virtual std::pair<std::shared_ptr<AckQueue<char>>, std::function<void()>> WatchPeerUp(const std::string& peer) = 0;
};

}  // namespace kivo::engine::relaysend
