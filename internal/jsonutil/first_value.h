// The first JSON value of a text, read as strictly as ParseStrict, for
// readers that judge what follows the value themselves (a reply read up to
// its value, a payload whose trailing bytes have their own error).
//
// The end of the value is found by one lexical pass that follows only
// strings and brackets; a value at the top that is no object, array or
// string runs to the next white space or one of {}[],:" (so "12ab" is one
// malformed token, not 12 followed by "ab"). The bytes up to that end then
// go to ParseStrict with the same limits and refusals (duplicate keys,
// nesting, invalid UTF-8 or a byte-order mark, numbers a double cannot
// hold, the byte limit), and its error text is returned. Nothing is thrown
// and neither pass recurses.
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::jsonutil {

struct FirstValue {
  Json value;
  // Bytes of the text up to the end of the value: leading white space and
  // the value, not the white space after it.
  size_t consumed = 0;
};

// Fails like ParseStrict on an empty or all-space text and on a text that
// ends inside its first value.
Result<FirstValue> ParseFirstValue(std::string_view text, const ParseLimits& limits = {});

}  // namespace kivo::jsonutil
