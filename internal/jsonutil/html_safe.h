// The HTML-safe form of a dumped JSON text, as the service and its plug-in
// protocol write JSON: "<", ">" and "&" as \u003c, \u003e and \u0026, and
// the line and paragraph separators U+2028 and U+2029 as \u2028 and \u2029,
// so the text can sit inside HTML or a script. Those bytes occur only inside
// strings of a dumped text, so it still reads as the same value.
//
// Thread-safety: pure function.
#pragma once

#include <string>

namespace kivo::jsonutil {

std::string HtmlSafe(std::string dumped);

}  // namespace kivo::jsonutil
