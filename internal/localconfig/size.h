// Byte sizes in config.toml: a TOML integer or a text such as "512MB".
//
// Every unit is a power of 1024 ("KB" and "KiB" are equal). The grammar:
// white space around and inside is ignored, case is ignored, one optional
// unit suffix (KIB, MIB, GIB, KB, MB, GB, B), then a base-10 integer with an
// optional sign; the result must lie in 0..2^62.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/textutil/quote.h"

namespace kivo::localconfig {

// The byte count, or "invalid size %q" quoting the text as given.
Result<int64_t> ParseSize(std::string_view text);

// Values in messages are quoted the one way every component quotes them.
using textutil::Quote;

}  // namespace kivo::localconfig
