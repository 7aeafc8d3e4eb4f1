// The built-in plug-ins this service builds itself from config.toml: the
// sensitive-content guard from its instance's `security` table, the
// classifier from its rules and tag choices, the preview enricher from its
// `preview` table, the image export action. The other
// built-in ids answer "unavailable" until their plug-ins are part of the
// build, and the node runs without them.
//
// Thread-safety: Build may be called from any thread.
#pragma once

#include <memory>

#include "app/service/internal/host/neighbours.h"

namespace kivo::host {

std::shared_ptr<BuiltinPlugins> NewBuiltinPlugins();

}  // namespace kivo::host
