// The entry of kivo-desktop: which kind of invocation this is (release
// query, update registration, feature launcher, private role command, role
// process or launcher) and its run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kivo::desktop {

// `args` are the arguments after the program path; `argc`/`argv` are
// handed to the UI toolkit of a role that shows windows.
Status RunDesktop(const std::vector<std::string>& args, std::chrono::steady_clock::time_point start, int* argc,
                  char*** argv);

}  // namespace kivo::desktop
