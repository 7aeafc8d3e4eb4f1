#include "engine/event_hub.h"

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

EventStream::EventStream(size_t capacity, std::weak_ptr<HubCore> hub) : hub_(std::move(hub)) {
  base::MutexLock l(mu_);
  ring_.resize(capacity == 0 ? 1 : capacity);
}

EventStream::~EventStream() = default;

void EventStream::Deliver(const std::shared_ptr<const Event>& ev) {
  base::MutexLock l(mu_);
  if (closed_ || resync_) return;
  if (count_ == ring_.size()) {
    // The subscriber fell a whole queue behind. Rather than wait for it,
    // drop what it has not read (and this event) and tell it once.
    for (auto& slot : ring_) slot.reset();
    head_ = 0;
    count_ = 0;
    resync_ = true;
  } else {
    ring_[(head_ + count_) % ring_.size()] = ev;
    ++count_;
  }
  wake_.SignalAll();
}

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
    auto ev = std::make_shared<const Event>(Event{
        .instance_id = core_->instance_id,
        .revision = core_->rev,
        .at_ms = core_->clock.NowMs(),
        .kind = std::string(kind),
        .objects = std::vector<ObjectRef>(objects.begin(), objects.end()),
    });
    for (auto& [raw, stream] : core_->subs) stream->Deliver(ev);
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

Result<std::shared_ptr<EventStream>> EventHub::Subscribe(
    const std::function<Status(uint64_t revision)>& at_revision) {
  base::MutexLock l(core_->mu);
  if (core_->closed) return Fail(ErrClosed());
  if (core_->subs.size() >= core_->max_subscriptions) {
    return Fail(NewErr(kResourceExhausted, "too many subscriptions"));
  }
  if (at_revision) {
    if (auto st = at_revision(core_->rev); !st) return Fail(st.error());
  }
  std::shared_ptr<EventStream> stream(new EventStream(core_->event_buffer, core_));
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
