#include "app/desktop/cmd/kivo-desktop/roles.h"

#include <chrono>
#include <string>

#include "app/desktop/cmd/kivo-desktop/cue_role.h"
#include "app/desktop/cmd/kivo-desktop/gui.h"
#include "app/desktop/cmd/kivo-desktop/helper_role.h"
#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/cmd/kivo-desktop/panel_role.h"
#include "app/desktop/cmd/kivo-desktop/runtime.h"
#include "app/desktop/cmd/kivo-desktop/stack_role.h"
#include "app/desktop/cmd/kivo-desktop/update_role.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "internal/observability/crash_files.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;

// The role a crash file names, in the words the crash scan reads as the
// desktop's.
std::string CrashRole(const std::string& role) {
  if (role == dp::kRoleHelper) return "tray";  // the helper holds the tray
  if (role == dp::kRoleQuickPanel) return "quick_panel";
  return role;
}

}  // namespace

Status RunNativeRole(const std::string& role, const RoleContext& rc, int* argc, char*** argv) {
  if (role != dp::kRoleHelper && !dp::ValidRole(role)) return Fail(Error::New("unknown desktop role"));
  // A fatal crash of the role leaves its text in a crash file of its own,
  // which the service reports as the desktop's when analytics next starts;
  // the empty file goes at a normal end. Without one the role still runs.
  auto crash = observability::InstallCrashOutput(rc.profile, CrashRole(role));
  Status st = Ok();
  try {
    st = role == dp::kRoleHelper       ? RunHelper(rc)
         : role == dp::kRoleGui        ? RunGui(rc, argc, argv)
         : role == dp::kRoleQuickPanel ? RunPanel(rc, argc, argv)
         : role == dp::kRoleCue        ? RunCueRole(rc, argc, argv)
         : role == dp::kRoleUpdate     ? RunUpdate(rc, argc, argv)
                                       : RunStackRole(rc, argc, argv);
  } catch (...) {
    // A fault the role did not handle ends the role, not unreported.
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), std::chrono::seconds(2));
    ReportCaughtFault(ctx, rc.socket, rc.profile, CrashRole(role));
    cancel();
    st = Fail(Error::New("desktop role failed"));
  }
  if (crash) (*crash)();
  return st;
}

}  // namespace kivo::desktop
