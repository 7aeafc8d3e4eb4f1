// The plug-in catalog over the installer's scan (luascripts): the start
// records of the enabled Lua plug-ins, and the Lua directory's rescans.
//
// An enabled plug-in that is missing, broken, for another platform or
// whose settings cannot be read does not keep the service from opening:
// it is listed under `unavailable` with its reason (the node logs it) and
// the rest start. Installed process ("go") plug-ins are listed as deferred:
// the node starts their enabled instances once it is open.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <memory>

#include "app/service/internal/host/neighbours.h"

namespace kivo::host {

std::shared_ptr<PluginCatalog> NewInstalledCatalog();

}  // namespace kivo::host
