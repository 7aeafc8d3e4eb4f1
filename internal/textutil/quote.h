// Quoting of user-given text inside error messages.
//
// A message names the value it refuses, so the value is written as a quoted,
// escaped string: quotes, backslashes and control bytes are escaped, and bytes
// of text that is not valid UTF-8 are written as \xNN, so a hostile value can
// neither break the message's line nor smuggle raw bytes into a log.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace kivo::textutil {

// `s` in double quotes with \" \\ \n \r \t \a \b \f \v escapes and \xNN for
// other control bytes, DEL, and every byte >= 0x80 when `s` is not UTF-8.
std::string Quote(std::string_view s);

}  // namespace kivo::textutil
