/*
 * Builds the registry-backed plug-in slot from the host's dependencies.
 */
#include "engine/registry/slot.h"

namespace kivo::engine::registry {

std::unique_ptr<RegistrySlot> NewPluginSlot(Deps deps) { return std::make_unique<RegistrySlot>(std::move(deps)); }

}  // namespace kivo::engine::registry
