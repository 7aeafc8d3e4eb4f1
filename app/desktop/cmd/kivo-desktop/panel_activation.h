// Opening the Quick Panel: the process that received the trigger (the
// helper, or the launcher run with --quick-panel) captures the target
// window itself, at once, makes sure the quick-panel role runs and sends it
// the activation. A panel that already shows is closed, refocused or
// switched to favourites instead, without a new capture.
//
// Thread-safety: every function may run on any thread but the UI thread
// (they wait for other processes).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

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

// The shared opening procedure. `capture` may be empty (then the panel
// opens with the target-unavailable code).
Status ActivateQuickPanel(const runtime::Context& ctx, const std::string& profile, const std::string& action,
                          const PanelCapture& capture, const std::string& trigger,
                          std::chrono::steady_clock::time_point trigger_time, const PanelLaunch& launch);

// The helper's entry for a trigger (a global shortcut): captures the
// focused window at once, on the calling (UI) thread, and opens the panel
// from a background task; openings run one after the other.
void OpenQuickPanelFromHelper(const std::string& profile, const std::string& socket, const std::string& action,
                              const std::string& trigger);

// The launcher entry of --quick-panel ("open") and --quick-panel-favorites
// ("favorites").
Status RunQuickPanelEntry(const std::string& action);

}  // namespace kivo::desktop
