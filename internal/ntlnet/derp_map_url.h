// The check of the configured DERP map address of the overlay network.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::ntlnet {

// The trimmed URL, or an error. Empty is accepted (the built-in map).
// "https" is accepted; "http" only for "localhost" or a loopback or private
// IP literal, so a map that steers every relay cannot come over an open
// network in clear.
Result<std::string> ValidateDERPMapURL(std::string_view url);

}  // namespace kivo::ntlnet
