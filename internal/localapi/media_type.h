// Media type headers with parameters (RFC 2045 form), as in
// Content-Disposition: attachment; filename="a.txt"; filename*=UTF-8''%E2%82%AC.txt
//
// Parameter names are lower-cased; values are tokens or quoted strings. The
// RFC 2231 extended form (name*=charset'lang'percent-encoded, and numbered
// continuations name*0, name*1*, ...) is decoded for the UTF-8 and US-ASCII
// charsets and takes the place of the plain parameter of the same name.
// Duplicate names, stray bytes and bad escapes make the whole header
// unparsable.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::api {

struct MediaType {
  std::string type;  // lower case
  std::map<std::string, std::string> params;
};

Result<MediaType> ParseMediaType(std::string_view value);

// The filename parameter of a Content-Disposition value; "" when missing or
// when the header cannot be parsed.
std::string DispositionFilename(std::string_view value);

// Replaces each run of bytes that are not valid UTF-8 by one U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace kivo::api
