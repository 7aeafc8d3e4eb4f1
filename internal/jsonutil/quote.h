// Quoting of names from outside input in error messages (package-internal).
//
// Messages must stay short and printable whatever a peer sends as a member
// name, so the name is written as a JSON string (escaped, invalid UTF-8
// replaced) and cut after a few dozen bytes.
#pragma once

#include <string>
#include <string_view>

namespace kivo::jsonutil {

std::string Quote(std::string_view name);

}  // namespace kivo::jsonutil
