/*
 * Cuts a name to 64 bytes before Dump escapes it, so no escape is split.
 */
#include "internal/jsonutil/quote.h"

#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::jsonutil {

std::string Quote(std::string_view name) {
  constexpr size_t kMaxBytes = 64;
  const bool cut = name.size() > kMaxBytes;
  std::string quoted = Dump(Json(std::string(name.substr(0, kMaxBytes))));
  // Inserted just before the closing quote.
  if (cut) quoted.insert(quoted.size() - 1, "...");
  return quoted;
}

}  // namespace kivo::jsonutil
