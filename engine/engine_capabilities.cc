// Clipboard capabilities: the host's declaration and what clients may rely
// on. The engine keeps one normalised declaration under its main mutex
// (from the options until the host's first update) and derives the
// published capabilities from it whenever they are read.
#include "engine/engine.h"

namespace kivo::engine {

Capabilities Engine::capabilitiesLocked() {
  CapabilityConditions cond;
  cond.running = life_ == kLifecycleRunning;
  cond.suspended = runtime_ == kRuntimeSuspended;
  cond.sync_enabled = settings_.value.sync.enabled;
  cond.text_allowed = typeAllowedLocked(kContentTypeText);
  cond.images_allowed = typeAllowedLocked(kContentTypeImages);
  cond.files_allowed = typeAllowedLocked(kContentTypeFiles);
  return DeriveCapabilities(host_, cond);
}

Status Engine::UpdateHostCapabilities(const runtime::Context& ctx, const HostCapabilities& host) {
  // A ticket this call killed (or one killed before it whose cancellation
  // nobody reported yet) is reported on every way out, outside mu_.
  struct ReportKilled {
    Engine* e;
    const runtime::Context& ctx;
    ~ReportKilled() { e->slots_.road->ReportKilledApply(ctx); }
  } report{this, ctx};

  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  // A refused declaration leaves the one in force untouched.
  auto normalized = NormalizeHost(host);
  if (!normalized) return Fail(normalized.error());
  base::MutexLock l(mu_);
  host_ = std::move(*normalized);
  // A host that can no longer write the clipboard cannot finish an apply.
  if (host_.apply != kAbilityAvailable) (void)slots_.road->KillApplyTicketLocked(/*keep_history=*/false);
  // Every accepted declaration is published, changed or not: a client that
  // waits for the host's word hears it.
  commitLocked({}, {kEventCapabilities});
  return Ok();
}

Result<Capabilities> Engine::GetCapabilities(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  base::MutexLock l(mu_);
  return capabilitiesLocked();
}

}  // namespace kivo::engine
