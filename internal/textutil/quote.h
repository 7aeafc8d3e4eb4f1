// Quoting of user-given text inside error messages.
//
// A message names the value it refuses, so the value is written as a quoted,
// escaped string: quotes, backslashes and control bytes are escaped, and bytes
// of text that is not valid UTF-8 are written as \xNN, so a hostile value can
// neither break the message's line nor smuggle raw bytes into a log.
//
// Thread-safety: pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::textutil {

// `s` in double quotes with \" \\ \n \r \t \a \b \f \v escapes and \xNN for
// other control bytes, DEL, and every byte >= 0x80 when `s` is not UTF-8.
std::string Quote(std::string_view s);

// Decodes the double-quoted literal that starts `s`, in the escape grammar
// Quote writes and more: \a \b \f \n \r \t \v \\ \", \xNN (a byte),
// \uNNNN and \UNNNNNNNN (a code point, written as UTF-8; surrogates and
// values past U+10FFFF refused) and \ooo (a byte in octal, at most 255).
// Nothing when `s` does not open with a quote, the literal has no closing
// one, a raw line feed or an unknown escape. `consumed` (when given) is set
// to the literal's length, closing quote included; what follows is the
// caller's. The result may be ill-formed UTF-8 when a byte escape spells it.
std::optional<std::string> Unquote(std::string_view s, size_t* consumed = nullptr);

}  // namespace kivo::textutil
