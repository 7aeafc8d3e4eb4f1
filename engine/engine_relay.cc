#include "engine/engine.h"

namespace kivo::engine {

// The relay slot is fixed once New returned and outlives Close, so the
// signal needs no engine lock.
void Engine::NotifyRelayAuthChanged() { slots_.relay->NotifyAuthChanged(); }

}  // namespace kivo::engine
