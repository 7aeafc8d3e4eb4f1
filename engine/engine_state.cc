// The engine state snapshot and event subscriptions.
//
// stateLocked runs under mu_, the mutex under which every event is
// committed, so a state is consistent with the revision it carries and a
// subscription's first event is exactly the one after its snapshot.
#include "engine/engine.h"
#include "internal/store/store.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine {

SettingsState Engine::settingsOutLocked() const { return SettingsState{settings_.revision, settings_.value.Redacted()}; }

Result<State> Engine::stateLocked(std::optional<uint64_t> revision) {
  State s;
  auto devices = slots_.devices->ListLocked();
  if (!devices) return Fail(devices.error());
  // One clock reading serves the whole snapshot.
  const int64_t now = clock_.NowMs();
  s.operations = slots_.road->OperationsLocked(now, res_.operation_ttl);
  auto hist_rev = st_->history().HistoryRevision();
  if (!hist_rev) {
    return Fail(NewErr(kUnavailable, "the history database failed").WithRetry(true).WithCause(hist_rev.error()));
  }
  s.instance_id = instance_;
  s.revision = revision ? *revision : hub_->Revision();
  s.lifecycle = life_;
  s.runtime = runtime_;
  s.self.id = ident_->DeviceID();
  std::string_view name = textutil::TrimSpace(settings_.value.device_name);
  s.self.name = name.empty() ? def_name_ : std::string(name);
  s.settings = settingsOutLocked();
  s.capabilities = capabilitiesLocked();
  s.devices = std::move(*devices);
  const auto pc = slots_.devices->PairingCodeLocked(now);
  if (pc.active && pc.expires_at_ms > now) s.pairing_code = {true, pc.expires_at_ms};
  s.received = slots_.road->ReceivedLocked(now);
  s.history_revision = *hist_rev;
  s.active_apply = slots_.road->ActiveApplyLocked();
  // Every member is owned by the value: moving it out hands out a deep copy.
  return s;
}

Result<State> Engine::GetState(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  base::MutexLock l(mu_);
  return stateLocked();
}

Result<std::unique_ptr<StateSubscription>> Engine::SubscribeEvents(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  base::MutexLock l(mu_);
  // The hub calls back under its own lock at its current revision, which
  // cannot move while mu_ is held.
  return Subscribe<State>(*hub_, [&](uint64_t rev) {
    mu_.AssertHeld();
    return stateLocked(rev);
  });
}

}  // namespace kivo::engine
