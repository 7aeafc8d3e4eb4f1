// The helper's start-up measurement: each attempt to show the main window
// goes to the profile's start-up journal (the service's metrics export
// collects it), and the window the helper started under an attempt's
// token decides, by its answer to "activate", who ends the attempt.
//
// Owned by the helper. The watches of attempts a window claimed end with
// the helper's context at the latest; the destructor waits for them, so
// that context must have ended first.
//
// Thread-safety: every method from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/desktop/cmd/kivo-desktop/startup_telemetry.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wait_group.h"

namespace kivo::desktop {

class HelperStartups {
 public:
  explicit HelperStartups(const std::string& profile);
  ~HelperStartups();
  HelperStartups(const HelperStartups&) = delete;
  HelperStartups& operator=(const HelperStartups&) = delete;

  StartupTracker& tracker() { return tracker_; }

  // The window's answer to an activation under the attempt's token: a
  // window that claimed it reports (or dies, which interrupts it; watched
  // until `helper` ends); one that was already up and showing its history
  // makes this a resumed start; anything else is not measured.
  void HandOver(const runtime::Context& helper, const std::shared_ptr<DesktopStartup>& rec,
                const nlohmann::ordered_json& reply, std::shared_ptr<desktopprocess::ExitSignal> exited);

 private:
  StartupTracker tracker_;
  runtime::WaitGroup watches_;
};

// The runtime's service-ready callback for a measured start: records
// whether the start used a running service or started one; none without
// an attempt.
std::function<void(bool)> ServiceReadyOf(const std::shared_ptr<DesktopStartup>& rec);

}  // namespace kivo::desktop
