/*
 * Builds the refusal error in one place, so the registry's refusals share one code and wording.
 */
#include "engine/registry/refusal.h"

#include <fmt/format.h>

#include "internal/textutil/quote.h"

namespace kivo::engine::registry {

Error Refuse(std::string_view id, std::string_view reason) {
  return NewErr(kInvalidArgument, fmt::format("plugin {}: {}", textutil::Quote(id), reason));
}

}  // namespace kivo::engine::registry
