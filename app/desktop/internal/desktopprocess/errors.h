// The fixed errors of the desktop role processes, tested with Is(): they
// stay recognisable through any wrapper.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kivo::desktopprocess {

// No owner could be reached on the role's socket, or the owner's handler
// reported "unavailable": callers launch the role, or count it as ended.
inline constexpr ErrorKind kErrUnavailable{"desktop role unavailable"};
// The role's lock is held by another process.
inline constexpr ErrorKind kErrAlreadyRunning{"desktop role already running"};
// The owner runs an executable that an update replaced or whose content
// differs: callers retire it.
inline constexpr ErrorKind kErrPreviousBuild{"desktop role belongs to a previous build"};

// "<kind's text>: <detail>", still matching `kind`.
inline Error WrapKind(const ErrorKind& kind, const std::string& detail) {
  return Error::New(std::string(kind.text) + ": " + detail).WithCause(Error::Of(kind));
}

}  // namespace kivo::desktopprocess
