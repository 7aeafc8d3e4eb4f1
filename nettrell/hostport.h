// Network address texts as the overlay's Listen and Dial take them:
// "host:port", "[v6]:port" or ":port", with a decimal port or a service
// name from the system's service database.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace kivo::nettrell {

// Host (brackets removed) and port text.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view a);
// A decimal port or a service name for `proto` ("tcp" or "udp"); empty is 0.
Result<uint16_t> ParsePort(const std::string& port, const char* proto);

}  // namespace kivo::nettrell
