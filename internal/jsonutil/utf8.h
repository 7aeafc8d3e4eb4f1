// UTF-8 validation.
//
// Well-formed means RFC 3629: shortest-form sequences only, no encoded
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>

namespace kivo::jsonutil {

bool IsValidUtf8(std::string_view s);

}  // namespace kivo::jsonutil
