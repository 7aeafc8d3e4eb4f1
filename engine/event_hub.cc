#include "engine/event_hub.h"

#include <iterator>
#include <unordered_map>

#include "engine/errors.h"

namespace kivo::engine {

namespace event_hub_internal {

struct HubCore {
  HubCore(std::string id, runtime::Clock& c, size_t buffer, size_t max_subs)
      : instance_id(std::move(id)), clock(c), event_buffer(buffer), max_subscriptions(max_subs) {}

  const std::string instance_id;
  runtime::Clock& clock;
  const size_t event_buffer;
  const size_t max_subscriptions;

  mutable base::Mutex mu;
  uint64_t rev GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  std::unordered_map<EventStream*, std::shared_ptr<EventStream>> subs GUARDED_BY(mu);
};

}  // namespace event_hub_internal

using event_hub_internal::HubCore;

const Error& EndOfStream() {
  static const Error eof = Error::Of(kEndOfStream);
  return eof;
}

// --- EventStream --------------------------------------------------------

// --- EventFilter --------------------------------------------------------

namespace {

constexpr std::string_view kKnownKinds[] = {
    kEventLifecycle, kEventRuntime, kEventCapabilities, kEventSettings, kEventDevices, kEventOperations,
    kEventReceived,  kEventApply,   kEventPairingCode,  kEventHistory,  kEventAudit,   kEventResourceWarning,
};
static_assert(std::size(kKnownKinds) < 32, "one bit per kind and one for the rest");

}  // namespace

uint32_t EventFilter::Bit(std::string_view kind) {
  for (size_t i = 0; i < std::size(kKnownKinds); ++i) {
    if (kKnownKinds[i] == kind) return uint32_t{1} << i;
  }
  return uint32_t{1} << 31;
}

uint32_t EventFilter::BitsOf(std::span<const std::string_view> kinds) {
  uint32_t bits = 0;
  // A kind the engine does not name has no bit of its own: naming one
  // would hand the filter every other such kind too.
  for (std::string_view k : kinds) {
    if (const uint32_t b = Bit(k); b != uint32_t{1} << 31) bits |= b;
  }
  return bits;
}

// --- EventStream --------------------------------------------------------

EventStream::EventStream(size_t capacity, std::weak_ptr<HubCore> hub, std::shared_ptr<const EventFilter> filter)
    : hub_(std::move(hub)), filter_(std::move(filter)) {
  base::MutexLock l(mu_);
  ring_.resize(capacity == 0 ? 1 : capacity);
}

EventStream::~EventStream() = default;

namespace {

// The calling thread's open DeferredWakes scopes and the streams they owe
// a wake.
struct PendingWakes {
  int depth = 0;
  std::vector<std::shared_ptr<EventStream>> streams;
};
thread_local PendingWakes t_pending;

}  // namespace

DeferredWakes::DeferredWakes() { ++t_pending.depth; }

DeferredWakes::~DeferredWakes() {
  if (--t_pending.depth > 0) return;
  // Taken out first: a wake runs no callbacks, but the list must be empty
  // for the thread's next scope whatever happens.
  std::vector<std::shared_ptr<EventStream>> due;
  due.swap(t_pending.streams);
  for (const auto& stream : due) stream->Wake();
}

void EventStream::Deliver(const std::shared_ptr<EventStream>& self, const std::shared_ptr<const Event>& ev) {
  bool waiting = false;
  {
    base::MutexLock l(self->mu_);
    if (self->closed_ || self->resync_) return;
    if (self->count_ == self->ring_.size()) {
      // The subscriber fell a whole queue behind. Rather than wait for it,
      // drop what it has not read (and this event) and tell it once.
      for (auto& slot : self->ring_) slot.reset();
      self->head_ = 0;
      self->count_ = 0;
      self->resync_ = true;
    } else {
      self->ring_[(self->head_ + self->count_) % self->ring_.size()] = ev;
      ++self->count_;
    }
    // A Next that is not waiting looks at the queue before it waits, under
    // the same lock, so it needs no wake.
    waiting = self->waiting_;
  }
  if (!waiting) return;
  if (t_pending.depth > 0) {
    if (t_pending.streams.empty() || t_pending.streams.back() != self) t_pending.streams.push_back(self);
    return;
  }
  self->Wake();
}

// The waiter rechecks the queue under mu_ when it wakes; signalling without
// the lock spares it waking only to wait for the lock the signaller holds.
// One thread at most waits (Next refuses a second one).
void EventStream::Wake() { wake_.Signal(); }

void EventStream::Finish() {
  base::MutexLock l(mu_);
  closed_ = true;
  for (auto& slot : ring_) slot.reset();
  count_ = 0;
  wake_.SignalAll();
}

void EventStream::Unsubscribe() {
  std::shared_ptr<HubCore> hub = hub_.lock();
  if (!hub) return;
  std::shared_ptr<EventStream> self;  // released after the hub lock
  base::MutexLock l(hub->mu);
  auto it = hub->subs.find(this);
  if (it != hub->subs.end()) {
    self = std::move(it->second);
    hub->subs.erase(it);
  }
}

void EventStream::Close() {
  Finish();
  Unsubscribe();
}

Result<Event> EventStream::Next(const runtime::Context& ctx) {
  if (busy_.exchange(true)) {
    return Fail(NewErr(kInUse, "another Next is waiting on this subscription"));
  }
  struct ClearBusy {
    std::atomic<bool>& busy;
    ~ClearBusy() { busy.store(false); }
  } clear{busy_};

  // Registered before mu_ is taken: the callback runs at once on this
  // thread when the context has already ended, and it takes mu_ itself.
  auto reg = ctx.OnDone([this] {
    base::MutexLock l(mu_);
    wake_.SignalAll();
  });

  std::shared_ptr<const Event> ev;
  {
    base::MutexLock l(mu_);
    for (;;) {
      if (closed_) return Fail(EndOfStream());
      if (resync_) {
        resync_ = false;
        closed_ = true;
        break;
      }
      if (count_ > 0) {
        ev = std::move(ring_[head_]);
        head_ = (head_ + 1) % ring_.size();
        --count_;
        break;
      }
      if (auto err = ctx.Err()) return Fail(CtxErr(*err));
      waiting_ = true;
      wake_.Wait(mu_);
      waiting_ = false;
    }
  }
  if (!ev) {
    Unsubscribe();
    return Fail(NewErr(kResyncRequired, "events were lost; subscribe again"));
  }
  return *ev;
}

bool EventStream::Waiting() const {
  base::MutexLock l(mu_);
  return waiting_;
}

// --- EventHub -----------------------------------------------------------

namespace {

size_t OrDefault(int64_t v, int64_t def) { return static_cast<size_t>(v > 0 ? v : def); }

}  // namespace

EventHub::EventHub(std::string instance_id, runtime::Clock& clock, const ResourcePolicy& policy) {
  const ResourcePolicy def = DefaultResourcePolicy();
  core_ = std::make_shared<HubCore>(std::move(instance_id), clock, OrDefault(policy.event_buffer, def.event_buffer),
                                    OrDefault(policy.max_subscriptions, def.max_subscriptions));
}

EventHub::~EventHub() { CloseAll(); }

uint64_t EventHub::Publish(std::span<const ObjectRef> objects, std::span<const std::string_view> kinds) {
  base::MutexLock l(core_->mu);
  for (std::string_view kind : kinds) {
    ++core_->rev;
    const uint32_t bit = EventFilter::Bit(kind);
    // Made for the first stream that takes it: an event nobody takes
    // costs only its revision.
    std::shared_ptr<const Event> ev;
    for (auto& [raw, stream] : core_->subs) {
      if (stream->filter_ && !stream->filter_->Takes(bit)) continue;
      if (!ev) {
        ev = std::make_shared<const Event>(Event{
            .instance_id = core_->instance_id,
            .revision = core_->rev,
            .at_ms = core_->clock.NowMs(),
            .kind = std::string(kind),
            .objects = std::vector<ObjectRef>(objects.begin(), objects.end()),
        });
      }
      EventStream::Deliver(stream, ev);
    }
  }
  return core_->rev;
}

uint64_t EventHub::Revision() const {
  base::MutexLock l(core_->mu);
  return core_->rev;
}

size_t EventHub::SubscriptionCount() const {
  base::MutexLock l(core_->mu);
  return core_->subs.size();
}

const std::string& EventHub::instance_id() const { return core_->instance_id; }

Result<std::shared_ptr<EventStream>> EventHub::Subscribe(const std::function<Status(uint64_t revision)>& at_revision,
                                                         std::shared_ptr<const EventFilter> filter) {
  base::MutexLock l(core_->mu);
  if (core_->closed) return Fail(ErrClosed());
  if (core_->subs.size() >= core_->max_subscriptions) {
    return Fail(NewErr(kResourceExhausted, "too many subscriptions"));
  }
  if (at_revision) {
    if (auto st = at_revision(core_->rev); !st) return Fail(st.error());
  }
  std::shared_ptr<EventStream> stream(new EventStream(core_->event_buffer, core_, std::move(filter)));
  core_->subs.emplace(stream.get(), stream);
  return stream;
}

void EventHub::CloseAll() {
  std::unordered_map<EventStream*, std::shared_ptr<EventStream>> subs;
  {
    base::MutexLock l(core_->mu);
    core_->closed = true;
    subs.swap(core_->subs);
  }
  for (auto& [raw, stream] : subs) stream->Finish();
}

}  // namespace kivo::engine
