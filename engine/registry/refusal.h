// The one form of a refused plug-in declaration or instance:
// "invalid_argument" with the message `plugin "<id>": <reason>`, the id
// quoted with escapes.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>

#include "engine/errors.h"

namespace kivo::engine::registry {

Error Refuse(std::string_view id, std::string_view reason);

}  // namespace kivo::engine::registry
