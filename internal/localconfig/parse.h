// Reading config.toml: decode over the defaults, refuse unknown keys, move
// legacy keys (with a deprecation warning each), check everything, and drop
// the retired "builtin.text" plug-in.
//
// A read yields a whole checked Config or one error for the whole file;
// nothing partial ever comes back. Unknown keys are reported in the order in
// which they appear in the file (the TOML tables themselves are sorted maps,
// so the decoder orders by the keys' source positions).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/localconfig/config.h"

namespace kivo::localconfig {

struct ParseOutcome {
  Config config;
  // The document itself sets sync.relay.access_key.
  bool defines_access_key = false;
  // Legacy keys that were moved, in the fixed order of the legacy table.
  std::vector<std::string> warnings;
};

Result<ParseOutcome> ParseWithMeta(std::string_view text);
Result<Config> Parse(std::string_view text);

// A key path as the messages write it: parts joined by "."; a part with
// anything but ASCII letters, digits, "_" and "-" is double-quoted.
std::string KeyPathText(const std::vector<std::string>& parts);

}  // namespace kivo::localconfig
