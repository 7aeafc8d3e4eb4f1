/*
 * Measures a process's resource use in windows and posts each usable window as a JSON sample
 * labelled foreground or background. Timers, state changes and socket changes set flags in Events;
 * the run thread wakes on them, settles the window under mu_ and queues the result, and a sender
 * thread posts it, so a slow service does not hold up sampling. The run thread also registers the
 * pid with the service, whether or not sampling is enabled. Where locks nest, mu_ comes first and
 * the sampler, state, event and queue locks are taken inside it.
 */
#include "app/desktop/internal/resourcereport/resourcereport.h"

#include <unistd.h>

#include <algorithm>

#include "internal/fsutil/dir_watch.h"
#include "internal/localapi/client.h"
#include "internal/base/thread_name.h"

namespace kivo::desktop::resourcereport {
namespace {

using namespace std::chrono_literals;
using runtime::Context;
using runtime::TimePoint;

class ServiceApi final : public Sink {
 public:
  explicit ServiceApi(const std::string& socket) : client_(socket) {}
  Status PostSample(const Context& ctx, const nlohmann::json& sample) override {
    return client_.SendResourceSample(ctx, sample);
  }
  Status Register(const Context& ctx, const std::string& role, int64_t pid) override {
    return client_.RegisterAuditPerfProcess(ctx, role, pid);
  }
  Status Unregister(const Context& ctx, const std::string& role, int64_t pid) override {
    return client_.UnregisterAuditPerfProcess(ctx, role, pid);
  }

 private:
  // Used by the sender thread's posts and the run thread's registrations, which can overlap.
  api::Client client_;
};

// Every value other than kForeground becomes kBackground, so the labels sent stay within those
// two.
std::string Normal(const std::string& state) {
  return state == kForeground ? std::string(kForeground) : std::string(kBackground);
}

}  // namespace

std::unique_ptr<Sink> ServiceSink(const std::string& socket) { return std::make_unique<ServiceApi>(socket); }

bool TelemetryEnabled(const localconfig::Config& c) {
  return c.telemetry.enabled && c.telemetry.metrics.enabled;
}

// Finds the one state a window can be charged to, or nothing when it is mixed. With a single
// change the window still counts for the earlier state if the part after the change is at most a
// tenth of the part before it, held between 25 ms and 250 ms. A change after 2 s allows 200 ms,
// one after 10 s the cap of 250 ms, one after 100 ms the floor of 25 ms.
std::optional<std::string> ResolveWindowState(const std::vector<Transition>& changes, bool overflow, TimePoint start,
                                              TimePoint end, const std::string& app_state) {
  // An overflow means a change was dropped, so the list no longer describes the whole window.
  if (overflow || changes.size() >= 2) return std::nullopt;
  if (changes.empty()) return app_state;
  const Transition& t = changes.front();
  auto before = t.at - start;
  auto after = end - t.at;
  if (before > 0ns && after >= 0ns) {
    auto spill = std::clamp<std::chrono::nanoseconds>(before / 10, 25ms, 250ms);
    if (after <= spill) return t.prev;
  }
  return std::nullopt;
}

// What wakes the run task; shared with the clock's timer callbacks, which
// may outlive the reporter.
struct Reporter::Events {
  base::Mutex mu;
  base::CondVar cv;
  bool timer GUARDED_BY(mu) = false;
  bool notify GUARDED_BY(mu) = false;
  bool tick GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;
  // The socket is followed: registrations come with its changes, not on
  // the 30 s ticker.
  bool watching GUARDED_BY(mu) = false;
  std::shared_ptr<runtime::Timer> timer_handle GUARDED_BY(mu);
  std::shared_ptr<runtime::Timer> ticker_handle GUARDED_BY(mu);

  // A flag stays set until the run task takes it, so a wake-up that comes while the task is busy
  // is not lost; several of one kind merge into one.
  void Set(bool Events::*flag) {
    base::MutexLock l(mu);
    this->*flag = true;
    cv.SignalAll();
  }
  // A timer callback holds the events weakly: the handles kept here hold
  // the callbacks.
  static std::function<void()> Setter(const std::shared_ptr<Events>& ev, bool Events::*flag) {
    return [weak = std::weak_ptr<Events>(ev), flag] {
      if (auto e = weak.lock()) e->Set(flag);
    };
  }
};

// Prepares the state and the first window but starts no thread; New does that once the object is
// complete.
Reporter::Reporter(const Context& parent, Options o)
    : role_(std::move(o.role)),
      sink_(std::move(o.sink)),
      interval_(o.interval > 0ns ? o.interval : std::chrono::nanoseconds(kDefaultInterval)),
      hold_background_(o.hold_background),
      clock_(o.clock ? *o.clock : runtime::SystemClock()),
      pid_(o.pid != 0 ? o.pid : static_cast<int64_t>(::getpid())),
      root_ctx_(parent),
      events_(std::make_shared<Events>()),
      socket_(std::move(o.service_socket)),
      sampler_(o.probe ? o.probe : procmetrics::ReadOwnSnapshot) {
  // A child of the parent's context, so Close can end the reporter's work without ending the
  // caller's.
  auto [ctx, cancel] = Context::WithCancel(parent);
  root_ctx_ = ctx;
  cancel_ = cancel;
  base::MutexLock l(mu_);
  const std::string state = Normal(o.initial_state);
  // app_state_ is the state at the start of the window, ui_state_ the latest one reported. The
  // changes between the two wait in state_events_.
  app_state_ = state;
  {
    base::MutexLock s(state_mu_);
    ui_state_ = state;
  }
  base_time_ = clock_.Now();
  enabled_ = o.enabled;
  if (enabled_) {
    epoch_ = 1;
    auto [sctx, scancel] = Context::WithCancel(root_ctx_);
    send_ctx_ = sctx;
    send_cancel_ = scancel;
    base::MutexLock s(sampler_mu_);
    sampler_.Prime();
  }
}

std::unique_ptr<Reporter> Reporter::New(const Context& parent, Options o) {
  std::unique_ptr<Reporter> r(new Reporter(parent, std::move(o)));
  r->sender_ = std::thread([p = r.get()] {
    base::NameThread("report-send");
    p->SenderLoop();
  });
  if (!r->socket_.empty()) {
    {
      base::MutexLock l(r->events_->mu);
      // Set before the run thread starts, so its first ArmRegistration already knows whether the
      // ticker is needed.
      r->events_->watching = true;
    }
    r->watch_ = std::thread([p = r.get()] {
      base::NameThread("report-watch");
      p->WatchSocket();
    });
  }
  r->run_ = std::thread([p = r.get()] {
    base::NameThread("report-sample");
    p->Run();
  });
  return r;
}

Reporter::~Reporter() { Close(); }

void Reporter::Poke() { events_->Set(&Events::notify); }

// Replaces a pending timer, so the interval counts from this call. With enabled false no timer is
// left, and a window then settles only when a state change arrives.
void Reporter::ArmTimer(bool enabled) {
  base::MutexLock l(events_->mu);
  if (events_->timer_handle) events_->timer_handle->Stop();
  events_->timer_handle.reset();
  if (!enabled) return;
  events_->timer_handle = clock_.AfterFunc(interval_, Events::Setter(events_, &Events::timer));
}

// With hold_background_ set, no timer cuts a background stay into pieces: its window stays open
// until the next change. The answer depends on the settled app_state_, so Run asks again after
// each settlement.
bool Reporter::TimedLocked() const {
  return enabled_ && !(hold_background_ && app_state_ == kBackground);
}

std::chrono::nanoseconds Reporter::ExpectedWindowLocked() const {
  // A held window is as long as the role stayed in the background; the
  // sampler still marks a suspend by the boot clock running ahead of the
  // monotonic one.
  return hold_background_ && app_state_ == kBackground ? 0ns : interval_;
}

// Also true without a sink or a role, since there is nothing to retry. The short timeout matters
// because the run thread makes this call and settles no window meanwhile.
bool Reporter::RegisterPid() {
  if (!sink_ || role_.empty()) return true;
  auto [ctx, cancel] = Context::WithTimeout(root_ctx_, 500ms);
  const bool ok = sink_->Register(ctx, role_, pid_).has_value();
  cancel();
  return ok;
}

void Reporter::ArmRegistration(bool ok) {
  base::MutexLock l(events_->mu);
  // Close may have set stop while RegisterPid was waiting; no new ticker is armed then.
  if (events_->stop) return;
  if (events_->ticker_handle) events_->ticker_handle->Stop();
  events_->ticker_handle.reset();
  // With the socket followed, a registration that went through holds until
  // the socket changes; one that failed (a service that does not answer
  // yet, or is gone) is tried again as the ticker would.
  if (!events_->watching || !ok) {
    events_->ticker_handle = clock_.AfterFunc(kRegisterEvery, Events::Setter(events_, &Events::tick));
  }
}

// Follows the service's socket: each replacement (and removal) is a tick.
// Where it cannot be followed, the 30 s ticker takes over.
void Reporter::WatchSocket() {
  Status st = fsutil::RunDirWatch(root_ctx_, fsutil::DirWatch{socket_, kSocketSettle, Events::Setter(events_, &Events::tick)},
                                  clock_, "service socket watch");
  // Success, or an end caused by shutdown, needs no fallback.
  if (st || root_ctx_.Done()) return;
  {
    base::MutexLock l(events_->mu);
    // Cleared before the tick is set: ArmRegistration reads it to decide whether a successful
    // registration still needs the ticker.
    events_->watching = false;
  }
  events_->Set(&Events::tick);
}

bool Reporter::HasPendingTransitions() {
  base::MutexLock l(state_mu_);
  return !state_events_.empty() || state_overflow_;
}

// Takes the changes stamped at or before end and leaves later ones for the next window: with end
// at 10 s, a change at 10 s is taken and one at 11 s stays. The overflow mark is cleared with
// them, so it spoils just this window.
std::pair<std::vector<Transition>, bool> Reporter::PopUpTo(TimePoint end) {
  base::MutexLock l(state_mu_);
  auto cut = std::find_if(state_events_.begin(), state_events_.end(), [&](const Transition& t) { return t.at > end; });
  std::vector<Transition> taken(state_events_.begin(), cut);
  state_events_.erase(state_events_.begin(), cut);
  bool overflow = std::exchange(state_overflow_, false);
  return {std::move(taken), overflow};
}

// armed_epoch is the epoch seen when the timer was last armed. If SetEnabled has moved the epoch
// since, a timer flag from before the switch settles nothing by itself, and the loop arms a fresh
// full interval instead.
void Reporter::Run() {
  ArmRegistration(RegisterPid());
  uint64_t armed_epoch;
  bool timed;
  {
    base::MutexLock l(mu_);
    armed_epoch = epoch_;
    timed = TimedLocked();
  }
  ArmTimer(timed);
  for (;;) {
    bool timer, notify, tick;
    {
      base::MutexLock l(events_->mu);
      while (!events_->timer && !events_->notify && !events_->tick && !events_->stop) events_->cv.Wait(events_->mu);
      if (events_->stop) {
        if (events_->timer_handle) events_->timer_handle->Stop();
        if (events_->ticker_handle) events_->ticker_handle->Stop();
        events_->timer_handle.reset();
        events_->ticker_handle.reset();
        return;
      }
      timer = std::exchange(events_->timer, false);
      notify = std::exchange(events_->notify, false);
      tick = std::exchange(events_->tick, false);
    }
    if (tick) ArmRegistration(RegisterPid());
    // A tick alone concerns registration, so the running window keeps its timer.
    if (!timer && !notify) continue;
    const bool pending = HasPendingTransitions();
    {
      base::MutexLock l(mu_);
      // Close has taken the last window itself; the loop goes back to wait for the stop flag that
      // Close sets afterwards.
      if (stopped_) continue;
      // Pending changes are settled even while disabled, which keeps app_state_ and base_time_
      // current.
      if (pending) {
        SettleLocked();
        // A settlement after the timer answers a notify too.
        if (timer) {
          base::MutexLock e(events_->mu);
          events_->notify = false;
        }
      } else if (timer && enabled_ && epoch_ == armed_epoch && send_ctx_) {
        SettleLocked();
        base::MutexLock e(events_->mu);
        events_->notify = false;
      }
      armed_epoch = epoch_;
      timed = TimedLocked();
    }
    ArmTimer(timed);
  }
}

// Ends the current window and starts the next at the same instant. The window moves on even when
// no sample comes of it, so a mixed window is dropped and not merged into its successor. Needs mu_
// held.
void Reporter::SettleLocked() {
  const bool measuring = enabled_ && send_ctx_.has_value();
  procmetrics::Delta d;
  if (measuring) {
    const auto expected = ExpectedWindowLocked();
    base::MutexLock s(sampler_mu_);
    d = sampler_.Sample(expected);
  }
  // Read after the sampler has run, so a change that arrived during sampling still counts towards
  // this window.
  TimePoint end = clock_.Now();
  auto [changes, overflow] = PopUpTo(end);
  if (measuring) {
    auto state = ResolveWindowState(changes, overflow, base_time_, end, app_state_);
    if (state && d.has_window && d.window_seconds > 0) EnqueueLocked(BuildSample(d, *state));
  }
  base_time_ = end;
  // Comes after ResolveWindowState, which needs the state from the start of the window.
  if (!changes.empty()) app_state_ = changes.back().next;
}

// A memory, wakeup or context-switch probe with an empty status leaves its keys out, so a value
// that was not measured does not look like a measured 0. The window and CPU seconds are written
// regardless.
nlohmann::json Reporter::BuildSample(const procmetrics::Delta& d, const std::string& state) const {
  nlohmann::json j;
  j["process_role"] = role_;
  j["app_state"] = Normal(state);
  j["window_seconds"] = d.window_seconds;
  j["cpu_seconds"] = d.cpu_seconds;
  if (!d.cpu_status.empty()) j["cpu_probe_status"] = d.cpu_status;
  j["sleep_jumped"] = d.sleep_jumped;
  if (!d.memory_status.empty()) {
    j["memory_footprint_bytes"] = d.memory_footprint_bytes;
    j["memory_probe_status"] = d.memory_status;
  }
  if (d.managed_heap_bytes > 0) j["managed_heap_bytes"] = d.managed_heap_bytes;
  if (!d.wakeups_status.empty()) {
    j["wakeups"] = d.wakeups;
    j["wakeups_probe_status"] = d.wakeups_status;
  }
  if (!d.context_switches_status.empty()) {
    j["context_switches"] = d.context_switches;
    j["context_switches_probe_status"] = d.context_switches_status;
  }
  return j;
}

void Reporter::EnqueueLocked(nlohmann::json sample) {
  if (!send_ctx_ || send_ctx_->Done()) return;
  base::MutexLock q(queue_mu_);
  // A full queue gives up its oldest sample: the newest says more.
  if (queue_.size() >= kMaxQueued) queue_.pop_front();
  // The item carries its epoch and context, so the sender can tell later whether the period it was
  // measured in is still current.
  queue_.push_back(Item{epoch_, *send_ctx_, std::move(sample)});
  queue_cv_.SignalAll();
}

// A match of epochs is needed besides enabled_: off and on again moves 1 to 3, so a sample queued
// in epoch 1 is skipped although sending is on.
bool Reporter::IsEpochActive(uint64_t epoch) {
  base::MutexLock l(mu_);
  return !stopped_ && enabled_ && epoch == epoch_;
}

// Posts one sample at a time with queue_mu_ released, so settling can queue more during a slow
// post. On stop, samples still waiting are left unsent.
void Reporter::SenderLoop() {
  for (;;) {
    std::optional<Item> it;
    {
      base::MutexLock q(queue_mu_);
      while (queue_.empty() && !sender_stop_) queue_cv_.Wait(queue_mu_);
      if (sender_stop_) return;
      it = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!sink_ || !IsEpochActive(it->epoch) || it->ctx.Done()) continue;
    auto [ctx, cancel] = Context::WithTimeout(it->ctx, 1s);
    (void)sink_->PostSample(ctx, it->sample);  // the next window sends the next one
    cancel();
  }
}

void Reporter::SetEnabled(bool on) {
  {
    base::MutexLock l(mu_);
    if (stopped_ || on == enabled_) return;
    enabled_ = on;
    ++epoch_;
    if (send_cancel_) send_cancel_();
    send_cancel_ = nullptr;
    send_ctx_.reset();
    {
      // The sampler, the change list and base_time_ restart together, so the first window after a
      // switch begins now, in the current UI state, and takes nothing from the time before.
      base::MutexLock s(sampler_mu_);
      sampler_.Reset();
      if (on) sampler_.Prime();
    }
    if (on) {
      auto [sctx, scancel] = Context::WithCancel(root_ctx_);
      send_ctx_ = sctx;
      send_cancel_ = scancel;
    }
    {
      base::MutexLock s(state_mu_);
      app_state_ = ui_state_;
      state_events_.clear();
      state_overflow_ = false;
    }
    base_time_ = clock_.Now();
  }
  // Wakes Run to arm or drop its timer for the new setting.
  Poke();
}

void Reporter::SetAppState(const std::string& state) {
  if (state != kForeground && state != kBackground) return;
  // Stamped at the call and not when Run wakes, so ResolveWindowState sees how long each state
  // really lasted.
  TimePoint at = clock_.Now();
  {
    base::MutexLock s(state_mu_);
    if (ui_closed_ || state == ui_state_) return;
    // When the list is full the oldest change goes, and the overflow mark makes ResolveWindowState
    // refuse the window.
    if (state_events_.size() >= kMaxTransitions) {
      state_events_.erase(state_events_.begin());
      state_overflow_ = true;
    }
    state_events_.push_back(Transition{ui_state_, state, at});
    ui_state_ = state;
  }
  Poke();
}

// Measures the last window under mu_, stops and joins the threads, then posts that sample and
// unregisters. Since it joins, it must not run on one of the reporter's own threads. A second call
// returns at once.
void Reporter::Close() {
  std::optional<nlohmann::json> last;
  runtime::CancelFunc send_cancel;
  {
    base::MutexLock l(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Taken out here and called once mu_ is released.
    send_cancel = std::exchange(send_cancel_, nullptr);
    send_ctx_.reset();
    std::vector<Transition> changes;
    bool overflow;
    {
      base::MutexLock s(state_mu_);
      // From here on SetAppState ignores changes, so none can arrive after the last window.
      ui_closed_ = true;
      changes.swap(state_events_);
      overflow = std::exchange(state_overflow_, false);
    }
    if (enabled_) {
      procmetrics::Delta d;
      {
        const auto expected = ExpectedWindowLocked();
        base::MutexLock s(sampler_mu_);
        d = sampler_.Sample(expected);
        sampler_.Reset();
      }
      TimePoint end = clock_.Now();
      auto state = ResolveWindowState(changes, overflow, base_time_, end, app_state_);
      if (state && d.has_window && end - base_time_ >= kMinFinalWindow) last = BuildSample(d, *state);
    }
    ++epoch_;
  }
  if (send_cancel) send_cancel();
  // Ends root_ctx_, which the socket watch and a registration under way depend on; the joins below
  // wait for both.
  cancel_();
  {
    base::MutexLock q(queue_mu_);
    sender_stop_ = true;
    queue_cv_.SignalAll();
  }
  events_->Set(&Events::stop);
  if (run_.joinable()) run_.join();
  if (sender_.joinable()) sender_.join();
  if (watch_.joinable()) watch_.join();
  if (!sink_) return;
  // Past the reporter's own contexts, which have ended.
  if (last) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
    (void)sink_->PostSample(ctx, *last);
    cancel();
  }
  // The run thread has been joined, so no registration of its own can follow this removal.
  if (!role_.empty()) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 500ms);
    (void)sink_->Unregister(ctx, role_, pid_);
    cancel();
  }
}

// This wrapper and the two below do nothing for a null pointer, so a caller need not check whether
// it has a reporter.
void SetEnabled(Reporter* r, bool on) {
  if (r) r->SetEnabled(on);
}
void SetAppState(Reporter* r, const std::string& state) {
  if (r) r->SetAppState(state);
}
void Close(Reporter* r) {
  if (r) r->Close();
}

}  // namespace kivo::desktop::resourcereport
