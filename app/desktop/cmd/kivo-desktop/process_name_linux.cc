/*
 * Maps a role to a short name and sets or reads the calling thread's name through prctl, which
 * keeps at most 15 characters.
 */
#include <sys/prctl.h>

#include "app/desktop/cmd/kivo-desktop/process_name.h"

namespace kivo::desktop {

void SetRoleProcessName(const std::string& role) {
  if (role == "helper") SetProcessName("kivo-helper");
  else if (role == "gui") SetProcessName("kivo-gui");
  else if (role == "quick-panel") SetProcessName("kivo-panel");
  else if (role == "cue") SetProcessName("kivo-cue");
  else if (role == "stack") SetProcessName("kivo-stack");
  else if (role == "update") SetProcessName("kivo-update");
}

void SetProcessName(const std::string& name) {
  if (name.find('\0') != std::string::npos) return;
  ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

std::string CurrentProcessName() {
  // Zeroed and one byte longer than the kernel's 16, so a failed read gives an empty string.
  char buf[17] = {};
  ::prctl(PR_GET_NAME, buf, 0, 0, 0);
  return buf;
}

}  // namespace kivo::desktop
