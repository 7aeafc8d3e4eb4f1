// Starting a program that nobody waits for (a link opener, a file
// manager), without leaving a zombie behind.
//
// StartDetached runs argv[0] (looked up on PATH) with exactly the given
// arguments — never through a shell, so no argument is ever split or
// interpreted — as a grandchild in a session of its own. The child in
// between exits at once and is reaped before the call returns; the
// grandchild belongs to init (or the nearest subreaper) from then on, so
// the caller owns no process afterwards. Whether the program started is
// known before the call returns: a failed exec is reported through a
// close-on-exec pipe.
//
// Thread-safety: may be called from any thread; only async-signal-safe
// calls run between fork and exec.
#pragma once

#include <span>
#include <string>

#include "internal/base/error.h"

namespace kivo::fsutil {

// An empty argv fails with "no program to start"; a program that cannot
// be started fails with its errno (ENOENT when it is not on PATH).
Status StartDetached(std::span<const std::string> argv);

}  // namespace kivo::fsutil
