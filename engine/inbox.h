// The transient part of the inbox directory: what an earlier process left
// half-received.
//
// Thread-safety: called by construction under the data-directory lock.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kivo::engine {

// Removes every subdirectory of `inbox` named "kivo-recv" or beginning with
// "kivo-content-", with everything in it, and leaves all other entries. A
// missing inbox is no error; one that is not a plain directory fails with
// "temporary inbox is not a plain directory". Returns the first error.
Status ClearTransientInbox(const std::string& inbox);

}  // namespace kivo::engine
