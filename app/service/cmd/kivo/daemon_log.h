// Reading the service's log file for `kivo daemon logs`: the last lines,
// then (with follow) whatever is appended, until the context ends.
//
// Thread-safety: functions run on the caller's thread.
#pragma once

#include <cstdio>
#include <string>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::cli {

inline constexpr size_t kMaxLogLine = 1 << 20;

// Keeps the last `n` lines of `in` and writes each with a line feed. A read
// error, or a line longer than 1 MiB, fails before anything is written.
Status PrintLastLines(std::FILE* in, std::FILE* out, size_t n);

// Prints the last `n` lines of `path`; with `follow` keeps printing what is
// appended (every 250 ms) until `ctx` ends, which is success.
Status ShowLog(const runtime::Context& ctx, const std::string& path, size_t n, bool follow, std::FILE* out);

}  // namespace kivo::cli
