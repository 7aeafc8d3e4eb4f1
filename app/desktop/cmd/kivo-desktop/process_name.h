// Role processes carry their role's name ("kivo-helper", "kivo-gui", ...),
// so that a process list tells the desktop's processes apart.
#pragma once

#include <string>

namespace kivo::desktop {

// Names the calling thread's process for the six roles; other roles leave
// the name unchanged.
void SetRoleProcessName(const std::string& role);
// Sets the name through prctl(PR_SET_NAME); a name holding a NUL is skipped.
void SetProcessName(const std::string& name);
// The kernel's name of the calling process (for tests).
std::string CurrentProcessName();

}  // namespace kivo::desktop
