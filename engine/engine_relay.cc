#include "engine/engine.h"

namespace kivo::engine {

// The relay slot is fixed once New returned and outlives Close, so the
// signal needs no engine lock.
void Engine::NotifyRelayAuthChanged() { slots_.relay->NotifyAuthChanged(); }

Status Engine::RefreshRelay(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  slots_.relay->Refresh();
  return Ok();
}

}  // namespace kivo::engine
