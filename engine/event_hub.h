// EventHub: the engine's change-event publisher and its subscriptions.
//
// Publishing never waits. Each subscription owns a queue of a fixed number
// of events (the resource policy's EventBuffer). A publisher that finds a
// subscriber's queue full throws that queue away and marks the subscription
// for resynchronisation instead of waiting: the subscriber's next read
// reports "resync_required" once, and the subscription ends, so a slow
// reader costs only itself. At most MaxSubscriptions are open at once.
//
// One revision counter serves every event kind; each event takes the next
// value, so revisions are gapless and increasing in publication order, and
// every subscriber receives its events in revision order. A subscriber may
// name the kinds it wants (EventFilter): the others are never queued for it
// and never wake it, and the revisions it sees skip theirs.
//
// How the engine uses it: Publish is called with the engine's main mutex
// held (as it commits object changes), and Subscribe is called under that
// same hold with a callback that captures the engine state at the hub's current
// revision, so a subscriber's first event is exactly the one after its
// snapshot. The hub also serialises itself with its own mutex, so it stays
// correct for callers without an outer lock.
//
// Lock order: engine main mutex -> hub mutex -> a stream's mutex. A stream
// never takes the hub mutex while holding its own.
//
// Waking a subscriber is a system call after which the scheduler often
// runs the woken thread at once, and the publisher waits for a core again,
// on a loaded machine for milliseconds, still holding the engine's mutex
// that every other writer needs. A publisher that holds a DeferredWakes
// while it takes that mutex has its subscribers woken when the scope ends,
// after the mutex is released; the events themselves are queued at once,
// in order, as without it. A subscriber that is not waiting is not woken.
//
// Ownership: the engine owns the hub. Streams are shared between the hub
// (while subscribed) and the subscriber, and only weakly refer back to the
// hub, so a subscription may outlive the engine (its reads then report the
// end of the stream). Thread-safety: all methods may be called from any
// thread; Next may run at most once at a time per stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/events.h"
#include "engine/resource_policy.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::engine {

// The one shared end-of-stream error (kind kEndOfStream).
const Error& EndOfStream();

class EventHub;
namespace event_hub_internal {
struct HubCore;
}

// The kinds of event a subscriber is handed. A thread that waits for one
// kind would otherwise be woken by every commit of another, and on a busy
// machine each such wake takes the publisher's core from it.
//
// One filter may serve a subscriber's successive subscriptions and may
// change while they are open (Set): every event published after Set
// returns is judged by the new kinds, whichever subscription the
// subscriber holds then. Kinds the engine does not name (events.h) are
// only taken by a filter of every kind. Thread-safety: any thread.
class EventFilter {
 public:
  // Every kind, the engine's and any other.
  EventFilter() = default;
  // Only `kinds`.
  explicit EventFilter(std::span<const std::string_view> kinds) : bits_(BitsOf(kinds)) {}
  EventFilter(std::initializer_list<std::string_view> kinds)
      : EventFilter(std::span<const std::string_view>(kinds.begin(), kinds.size())) {}
  EventFilter(const EventFilter&) = delete;
  EventFilter& operator=(const EventFilter&) = delete;

  void Set(std::span<const std::string_view> kinds) { bits_.store(BitsOf(kinds)); }
  void Set(std::initializer_list<std::string_view> kinds) {
    Set(std::span<const std::string_view>(kinds.begin(), kinds.size()));
  }
  bool Wants(std::string_view kind) const { return Takes(Bit(kind)); }

 private:
  friend class EventHub;
  // One bit per kind that events.h names, one more for every other kind.
  static uint32_t Bit(std::string_view kind);
  static uint32_t BitsOf(std::span<const std::string_view> kinds);
  bool Takes(uint32_t bit) const { return (bits_.load() & bit) != 0; }

  std::atomic<uint32_t> bits_{~uint32_t{0}};
};

// While one is alive on a thread, the subscribers that this thread's
// publications queue events for are woken when the outermost one ends
// instead of during Publish (see above). Declare it before the lock it
// should outlast. Thread-safety: belongs to the thread that made it.
class DeferredWakes {
 public:
  DeferredWakes();
  ~DeferredWakes();
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;
};

// One subscriber's bounded queue of events.
class EventStream {
 public:
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event. Fails with:
  //   EndOfStream() once the stream was closed (queued events are dropped),
  //   "resync_required" "events were lost; subscribe again" exactly once
  //     after an overflow (the stream is then closed and unsubscribed),
  //   "in_use" "another Next is waiting on this subscription" when another
  //     Next on this stream is in progress,
  //   the context's error (CtxErr) when it ends while nothing is queued.
  Result<Event> Next(const runtime::Context& ctx);

  // Ends the stream and removes it from the hub; wakes a waiting Next.
  // Calling it again does nothing.
  void Close();

  // True while a Next is blocked waiting for an event, so a test can wait
  // until it observably waits (probing with Next would itself be the
  // concurrent Next that the waiter refuses).
  bool Waiting() const;

 private:
  friend class EventHub;
  friend class DeferredWakes;

  EventStream(size_t capacity, std::weak_ptr<event_hub_internal::HubCore> hub,
              std::shared_ptr<const EventFilter> filter);

  // Queues an event without waiting; on a full queue drops the queue and
  // marks the stream for resynchronisation. Wakes a waiting Next after its
  // own lock is released, or once the thread's DeferredWakes ends.
  static void Deliver(const std::shared_ptr<EventStream>& self, const std::shared_ptr<const Event>& ev);
  void Wake();
  // Marks the stream closed and wakes a waiting Next.
  void Finish();
  void Unsubscribe();

  const std::weak_ptr<event_hub_internal::HubCore> hub_;
  // Null: every kind.
  const std::shared_ptr<const EventFilter> filter_;
  std::atomic<bool> busy_{false};

  mutable base::Mutex mu_;
  base::CondVar wake_;
  bool waiting_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool resync_ GUARDED_BY(mu_) = false;
  // A ring of `capacity` slots, allocated once.
  std::vector<std::shared_ptr<const Event>> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
};

class EventHub {
 public:
  // Queues hold `policy.event_buffer` events and at most
  // `policy.max_subscriptions` are open; fields at 0 take the policy's
  // defaults (128 and 16).
  EventHub(std::string instance_id, runtime::Clock& clock, const ResourcePolicy& policy);
  // Ends every remaining subscription.
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Publishes one event per kind, in the given order, each with the next
  // revision and a copy of `objects` (never the caller's list). Returns the
  // revision of the last event (the current revision when `kinds` is empty).
  uint64_t Publish(std::span<const ObjectRef> objects, std::span<const std::string_view> kinds);
  uint64_t Publish(std::span<const ObjectRef> objects, std::initializer_list<std::string_view> kinds) {
    return Publish(objects, std::span<const std::string_view>(kinds.begin(), kinds.size()));
  }
  uint64_t Publish(std::initializer_list<std::string_view> kinds) { return Publish({}, kinds); }

  // The revision of the last published event; 0 before the first.
  uint64_t Revision() const;
  size_t SubscriptionCount() const;
  const std::string& instance_id() const;

  // Opens a stream. `at_revision` runs under the hub's lock with the current
  // revision, after the limit check and before the stream is registered, so
  // what it captures is exactly what precedes the stream's first event. It
  // must not call back into the hub; its error is returned as is. Only
  // the kinds `filter` takes are queued on the stream (null: every kind).
  // Fails with "resource_exhausted" "too many subscriptions" at the limit,
  // and with ErrClosed() after CloseAll.
  Result<std::shared_ptr<EventStream>> Subscribe(const std::function<Status(uint64_t revision)>& at_revision,
                                                 std::shared_ptr<const EventFilter> filter = nullptr);

  // Ends every subscription (their reads report the end of the stream) and
  // refuses new ones; used when the engine closes.
  void CloseAll();

 private:
  std::shared_ptr<event_hub_internal::HubCore> core_;
};

// A subscription as the engine hands it out: the state captured when it
// was made, and the stream of events after it. Closes itself when dropped.
//
// `State` is the engine's state record; its copy must be a deep copy.
// Thread-safety: Snapshot may be called from any thread; see EventStream.
template <class State>
class Subscription {
 public:
  Subscription(State snapshot, std::shared_ptr<EventStream> stream)
      : snapshot_(std::move(snapshot)), stream_(std::move(stream)) {}
  ~Subscription() { stream_->Close(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // A copy of the state taken at subscription; the caller may change it.
  State Snapshot() const { return snapshot_; }
  Result<Event> Next(const runtime::Context& ctx) { return stream_->Next(ctx); }
  void Close() { stream_->Close(); }
  bool Waiting() const { return stream_->Waiting(); }

 private:
  const State snapshot_;
  const std::shared_ptr<EventStream> stream_;
};

// Subscribes with a snapshot: `take_state(revision)` returns the state at
// `revision` (Result<State>); see EventHub::Subscribe for when it runs and
// what `filter` does.
template <class State, class TakeState>
Result<std::unique_ptr<Subscription<State>>> Subscribe(EventHub& hub, TakeState&& take_state,
                                                       std::shared_ptr<const EventFilter> filter = nullptr) {
  std::optional<State> snap;
  auto stream = hub.Subscribe(
      [&](uint64_t rev) -> Status {
        Result<State> st = take_state(rev);
        if (!st) return Fail(st.error());
        snap.emplace(std::move(*st));
        return Ok();
      },
      std::move(filter));
  if (!stream) return Fail(stream.error());
  return std::make_unique<Subscription<State>>(std::move(*snap), std::move(*stream));
}

}  // namespace kivo::engine
