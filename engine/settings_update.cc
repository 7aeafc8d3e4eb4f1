// Settings updates (compare-and-set on the settings revision) and the
// per-backend sync policies read by dispatch, capabilities and transports.
//
// The relay access key: settings handed out never carry it, so a value
// sent back without a key keeps the configured one; only an explicit
// `clear_access_key` removes it. (Taking a missing key as "clear" would
// silently drop the key on every round trip of the settings.)
#include <algorithm>

#include "engine/engine.h"

namespace kivo::engine {

std::vector<std::string> Engine::backendIDs() {
  base::MutexLock l(mu_);
  return backend_ids_;
}

void Engine::SetLiveBackendPolicy(const std::string& id, const std::optional<BackendSyncPolicy>& policy) {
  base::MutexLock l(mu_);
  auto& policies = settings_.value.backend_policies;
  const auto known = std::find(backend_ids_.begin(), backend_ids_.end(), id);
  if (policy) {
    policies[id] = *policy;
    if (known == backend_ids_.end()) backend_ids_.push_back(id);
  } else {
    policies.erase(id);
    if (known != backend_ids_.end()) backend_ids_.erase(known);
  }
  settings_.revision += 1;
  stateChangedLocked();
}

EffectivePolicy Engine::policyOf(std::string_view backend_id) {
  base::MutexLock l(mu_);
  return PolicyOf(settings_.value, backend_id);
}

bool Engine::typeAllowedLocked(std::string_view type) { return TypeAllowed(settings_.value, backend_ids_, type); }

Result<SettingsState> Engine::UpdateSettings(const runtime::Context& ctx, const UpdateSettingsRequest& req) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (auto s = req.value.Validate(); !s) return Fail(s.error());
  if (req.value.limits.max_total_bytes > res_.max_stored_bytes) {
    return Fail(NewErr(kInvalidArgument, "limits.max_total_bytes exceeds the resource policy"));
  }
  // Storage limit 0 -> 4 GiB, trimmed device name, rendezvous URL without
  // trailing "/", normalised excluded tags.
  auto normalized = NormalizeSettings(req.value);
  if (!normalized) return Fail(normalized.error());
  Settings value = std::move(*normalized);

  // From here on these run on every way out, after both locks are released.
  bool changed = false;
  bool storage_changed = false;
  bool killed = false;
  struct After {
    Engine* e;
    const runtime::Context& ctx;
    CallHold& hold;
    bool& changed;
    bool& storage_changed;
    bool& killed;
    ~After() {
      e->slots_.peers->PushState();
      e->slots_.relay->Reconcile();
      if (changed && e->slots_.content->HasFileCache()) {
        e->slots_.content->CleanupHistory();
        if (storage_changed) e->slots_.content->EnforceStorageBudget();
        e->slots_.content->ReapFileCache();
      }
      hold.Release();
      if (killed) e->slots_.road->ReportKilledApply(ctx);
    }
  } after{this, ctx, *hold, changed, storage_changed, killed};

  base::MutexLock hl(hist_mu_);
  base::MutexLock l(mu_);
  if (req.expected_revision != settings_.revision) {
    return Fail(NewErr(kConflict, "the settings changed; read them again"));
  }
  auto policies = CompleteBackendPolicies(value.backend_policies, backend_ids_);
  if (!policies) return Fail(policies.error());
  value.backend_policies = std::move(*policies);
  value.sync.relay.has_access_key = false;
  if (req.clear_access_key) {
    value.sync.relay.access_key.clear();
  } else if (value.sync.relay.access_key.empty()) {
    value.sync.relay.access_key = settings_.value.sync.relay.access_key;
  }
  if (value == settings_.value) return settingsOutLocked();

  const Settings& old = settings_.value;
  const bool stop_all_lan = !value.sync.lan_direct.enabled || !value.sync.files || !value.sync.enabled;
  storage_changed = value.storage.max_bytes != old.storage.max_bytes;
  const bool sync_changed = value.sync.enabled != old.sync.enabled;
  storage_limit_.store(value.storage.max_bytes);
  settings_ = SettingsState{settings_.revision + 1, std::move(value)};
  changed = true;
  slots_.content->SetCleanupSettingsLocked(settings_.value.history);
  if (sync_changed) resetSendCtxLocked();
  for (const auto& id : backend_ids_) {
    auto it = settings_.value.backend_policies.find(id);
    if (stop_all_lan || (it != settings_.value.backend_policies.end() && !it->second.files)) {
      slots_.peers->StopLANTransfersLocked(id);
    }
  }
  if (!settings_.value.sync.enabled) killed = slots_.road->KillApplyTicketLocked(/*keep_history=*/true);
  commitLocked({}, {kEventSettings, kEventCapabilities});
  return settingsOutLocked();
}

}  // namespace kivo::engine
