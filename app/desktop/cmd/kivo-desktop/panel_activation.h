// Opening the Quick Panel: the process that received the trigger (the
// helper, or the launcher run with --quick-panel) captures the target
// window itself, at once, makes sure the quick-panel role runs and sends it
// the activation. A panel that already shows is closed, refocused or
// switched to favourites instead, without a new capture.
//
// In the helper the questions on the way (does the panel run and show, is
// the target a window of this program, has the main window the focus on
// Wayland) are answered from its directory of roles, so a chord is the
// one message to the panel; what the directory does not know, and every
// question in the launcher, is asked of the roles on their sockets.
//
// Thread-safety: every function may run on any thread but the UI thread
// (they wait for other processes).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/desktop/internal/desktopprocess/directory.h"
#include "app/desktop/internal/desktopprocess/wire.h"
#include "app/desktop/internal/quickpanel/platform.h"
#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

// The "activate" payload of the quick-panel role.
struct PanelActivation {
  quickpanel::Target target;
  std::string error;  // the capture's failure code; "" on success
  bool favorites = false;
  std::string action, trigger, warmth;
  int64_t pre_ipc_ns = 0, target_capture_ns = 0, process_launch_ns = 0;
};

nlohmann::ordered_json EncodeActivation(const PanelActivation& a);
Result<PanelActivation> DecodeActivation(const nlohmann::json& j);

using PanelCapture = std::function<PanelActivation()>;
using PanelLaunch = std::function<Status(const runtime::Context&)>;

// The launcher's capture: a platform of its own, closed right after.
PanelActivation LauncherCapture();

// How an opening reaches the other roles of a profile: the commands and
// probes it sends (a seam: tests count them) and, in the helper, its
// directory of roles (null elsewhere).
struct RoleLink {
  std::function<Status(const runtime::Context& ctx, const std::string& role, const std::string& command,
                       const std::optional<nlohmann::json>& payload, nlohmann::ordered_json* result)>
      call;
  std::function<Result<desktopprocess::Info>(const runtime::Context& ctx, const std::string& role)> probe;
  std::shared_ptr<desktopprocess::RoleDirectory> directory;
};
// The roles of `profile` on their sockets.
RoleLink ProfileRoles(const std::string& profile, std::shared_ptr<desktopprocess::RoleDirectory> directory = nullptr);

// The shared opening procedure. `capture` may be empty (then the panel
// opens with the target-unavailable code). `launch` runs only when the
// directory does not know the panel to run.
Status ActivateQuickPanel(const runtime::Context& ctx, const RoleLink& roles, const std::string& action,
                          const PanelCapture& capture, const std::string& trigger,
                          std::chrono::steady_clock::time_point trigger_time, const PanelLaunch& launch);

// The helper's entry for a trigger (a global shortcut): captures the
// focused window at once, on the calling (UI) thread, and opens the panel
// from a background task; openings run one after the other. `directory`
// is the helper's, shared with the task (which may outlive the helper).
void OpenQuickPanelFromHelper(const std::shared_ptr<desktopprocess::RoleDirectory>& directory,
                              const std::string& profile, const std::string& socket, const std::string& action,
                              const std::string& trigger);

// The launcher entry of --quick-panel ("open") and --quick-panel-favorites
// ("favorites").
Status RunQuickPanelEntry(const std::string& action);

}  // namespace kivo::desktop
