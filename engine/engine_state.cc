// The engine state snapshot and event subscriptions.
//
// stateLocked runs under mu_, the mutex under which every event is
// committed, so a state is consistent with the revision it carries and a
// subscription's first event is exactly the one after its snapshot.
//
// Reads do not build a state each: the engine's own part (everything but
// the device roster and the history revision, which live in the store and
// are read from it without mu_) is built once per change, published as an
// immutable StateCore, and shared by every read until the next change. A
// read that finds it current takes no engine lock, so status and search
// never queue behind a writer. The part that depends on the time (expired
// operations, received entries, the pairing code) is built at one clock
// reading; the snapshot stays current only until the first of those
// expiries, so a read sees exactly what a state built at its own time
// would show.
#include <algorithm>
#include <array>
#include <limits>

#include "engine/engine.h"
#include "internal/store/store.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine {

namespace {

constexpr std::array<std::string_view, 6> kLifeNames = {kLifecycleCreated,  kLifecycleStarting, kLifecycleRunning,
                                                        kLifecycleStopping, kLifecycleStopped,  kLifecycleClosed};

}  // namespace

struct Engine::StateCore {
  // Devices and history revision left empty; GetState fills them.
  State state;
  // state_gen_ when it was built.
  uint64_t gen = 0;
  // The clock reading it was built at, and the first later moment at which
  // its time-dependent part would read differently.
  int64_t built_ms = 0;
  int64_t valid_until_ms = std::numeric_limits<int64_t>::max();
};

void Engine::setLifeLocked(std::string_view life) {
  life_ = std::string(life);
  const auto it = std::find(kLifeNames.begin(), kLifeNames.end(), life);
  life_index_.store(static_cast<uint8_t>(it - kLifeNames.begin()), std::memory_order_release);
}

std::string_view Engine::lifeNow() const {
  const uint8_t i = life_index_.load(std::memory_order_acquire);
  return i < kLifeNames.size() ? kLifeNames[i] : std::string_view();
}

SettingsState Engine::settingsOutLocked() const { return SettingsState{settings_.revision, settings_.value.Redacted()}; }

std::shared_ptr<const Engine::StateCore> Engine::stateCoreLocked(int64_t now_ms, std::optional<uint64_t> revision) {
  const uint64_t gen = state_gen_.load(std::memory_order_acquire);
  {
    base::MutexLock l(snap_mu_);
    if (snap_ && snap_->gen == gen && now_ms >= snap_->built_ms && now_ms < snap_->valid_until_ms &&
        (!revision || snap_->state.revision == *revision)) {
      return snap_;
    }
  }
  auto core = std::make_shared<StateCore>();
  core->gen = gen;
  core->built_ms = now_ms;
  State& s = core->state;
  s.operations = slots_.road->OperationsLocked(now_ms, res_.operation_ttl);
  s.instance_id = instance_;
  s.revision = revision ? *revision : hub_->Revision();
  s.lifecycle = life_;
  s.runtime = runtime_;
  s.self.id = ident_->DeviceID();
  std::string_view name = textutil::TrimSpace(settings_.value.device_name);
  s.self.name = name.empty() ? def_name_ : std::string(name);
  s.settings = settingsOutLocked();
  s.capabilities = capabilitiesLocked();
  const auto pc = slots_.devices->PairingCodeLocked(now_ms);
  if (pc.active && pc.expires_at_ms > now_ms) s.pairing_code = {true, pc.expires_at_ms};
  s.received = slots_.road->ReceivedLocked(now_ms);
  s.active_apply = slots_.road->ActiveApplyLocked();

  // The first expiry after now: a completed operation leaves the table once
  // its time-to-live has passed since its last update, a received entry and
  // the pairing code once their expiry is reached. Moments already past are
  // not counted: what they would remove was removed just now or is kept for
  // a reason the clock does not change.
  int64_t until = std::numeric_limits<int64_t>::max();
  auto consider = [&](int64_t at) {
    if (at > now_ms) until = std::min(until, at);
  };
  const int64_t ttl_ms = std::chrono::duration_cast<std::chrono::milliseconds>(res_.operation_ttl).count();
  for (const auto& op : s.operations) {
    if (op.updated_at_ms <= std::numeric_limits<int64_t>::max() - ttl_ms) consider(op.updated_at_ms + ttl_ms);
  }
  for (const auto& r : s.received) consider(r.expires_at_ms);
  if (s.pairing_code.active) consider(s.pairing_code.expires_at_ms);
  core->valid_until_ms = until;

  base::MutexLock l(snap_mu_);
  snap_ = core;
  return core;
}

void Engine::commitRevisionOnlyLocked(std::span<const ObjectRef> objects, std::string_view kind) {
  std::shared_ptr<const StateCore> prev;
  {
    base::MutexLock l(snap_mu_);
    prev = snap_;
  }
  // Every change of what a state shows moves state_gen_ under mu_, so a
  // snapshot of the current generation shows the engine as it still is.
  // Its copy at the next revision replaces it before the event goes out
  // (a subscriber that reads the state on hearing of it gets that copy)
  // and keeps the generation: no read between the two finds the snapshot
  // stale and queues for mu_, as each did while the next one was built.
  // The revision moves only in Publish, which runs under mu_ as this does,
  // so the next one is known. The time-dependent part and the moment the
  // snapshot runs out are unchanged.
  if (!prev || prev->gen != state_gen_.load(std::memory_order_acquire)) {
    commitKindsLocked(objects, std::span<const std::string_view>(&kind, 1));
    return;
  }
  auto next = std::make_shared<StateCore>(*prev);
  next->state.revision = hub_->Revision() + 1;
  {
    base::MutexLock l(snap_mu_);
    snap_ = std::move(next);
  }
  hub_->Publish(objects, std::span<const std::string_view>(&kind, 1));
}

std::shared_ptr<const Engine::StateCore> Engine::currentState(int64_t now_ms) {
  {
    std::shared_ptr<const StateCore> snap;
    {
      base::MutexLock l(snap_mu_);
      snap = snap_;
    }
    if (snap && snap->gen == state_gen_.load(std::memory_order_acquire) && now_ms >= snap->built_ms &&
        now_ms < snap->valid_until_ms) {
      return snap;
    }
  }
  base::MutexLock l(mu_);
  return stateCoreLocked(now_ms, std::nullopt);
}

Result<State> Engine::assembleState(Result<std::vector<Device>> devices, const StateCore& core) {
  if (!devices) return Fail(devices.error());
  auto hist_rev = st_->history().HistoryRevision();
  if (!hist_rev) {
    return Fail(NewErr(kUnavailable, "the history database failed").WithRetry(true).WithCause(hist_rev.error()));
  }
  // A copy of the shared snapshot: every member is owned by the value, so
  // the caller gets a deep copy.
  State s = core.state;
  s.devices = std::move(*devices);
  s.history_revision = *hist_rev;
  return s;
}

Result<State> Engine::stateLocked(std::optional<uint64_t> revision) {
  auto devices = slots_.devices->ListLocked();
  // One clock reading serves the whole snapshot.
  auto core = stateCoreLocked(clock_.NowMs(), revision);
  return assembleState(std::move(devices), *core);
}

Result<State> Engine::GetState(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  // As stateLocked, without mu_ while the snapshot is current.
  auto devices = slots_.devices->ListLocked();
  auto core = currentState(clock_.NowMs());
  return assembleState(std::move(devices), *core);
}

Result<std::unique_ptr<StateSubscription>> Engine::SubscribeEvents(const runtime::Context& ctx,
                                                                   std::shared_ptr<const EventFilter> filter) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  base::MutexLock l(mu_);
  // The hub calls back under its own lock at its current revision, which
  // cannot move while mu_ is held.
  return Subscribe<State>(
      *hub_,
      [&](uint64_t rev) {
        mu_.AssertHeld();
        return stateLocked(rev);
      },
      std::move(filter));
}

}  // namespace kivo::engine
