// The helper's UI thread: a plain GLib loop with the tray spoken over the
// session bus and the global shortcuts on an Xlib connection of their own.
// The helper draws nothing; the toolkit stays out of this process (its
// set-up alone costs more memory than the rest of the helper), and the
// role processes draw the windows. Without a display there is neither tray
// nor shortcuts, and the loop only carries posted work.
//
// Tray picks and shortcut presses go to the helper's own command handler
// through its socket, so a task that outlives the helper finds it gone
// instead of its freed state.
//
// Thread-safety: RunHelperUiLoop owns the thread that calls it until the
// helper's context ends. The UI side's `up` may be read on any thread;
// its other fields only on the UI thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop/cmd/kivo-desktop/helper_shortcuts.h"
#include "app/desktop/cmd/kivo-desktop/tray_setup.h"
#include "app/desktop/internal/desktopprocess/directory.h"
#include "app/desktop/internal/quickpanel/platform.h"
#include "internal/base/error.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

// What other threads reach of the UI thread: they post work to its loop
// and never wait for it. `up` is set while the loop runs.
struct HelperUiSide {
  std::atomic<bool> up{false};
  HelperTray* tray = nullptr;
  // The shortcut step: registers the global shortcuts of a `desktop`
  // section (`force`: the user's retry, which restarts the double-tap
  // watcher too).
  std::function<void(const localconfig::Desktop&, bool force)> shortcuts;
  // The one key grabber, for the Action Cue's and the stack's chords.
  HelperShortcuts* keys = nullptr;
};

// Grabs or lets go one chord on the UI side's grabber (UI thread only).
Status GrabChord(const std::shared_ptr<HelperUiSide>& side, const std::string& chord, std::function<void()> press);
void ReleaseChord(const std::shared_ptr<HelperUiSide>& side, const std::string& chord);

struct HelperUiDeps {
  std::string profile, socket;
  runtime::Context ctx = runtime::Context::Background();  // the helper's; its end quits the loop
  runtime::CancelFunc quit;                               // the tray's "quit"
  std::function<std::optional<localconfig::Config>()> config;
  std::function<bool()> paused;          // the runtime's pause for an update or import
  std::function<void()> status_changed;  // the shortcut status may have changed
  HelperShortcuts* shortcuts = nullptr;
  quickpanel::Platform* tap_platform = nullptr;              // samples the double tap's modifier
  std::shared_ptr<desktopprocess::RoleDirectory> directory;  // the helper's, for the Quick Panel's openings
  std::function<void()> before_keys_go;                      // the cue's chord ends before the grabber
};

void RunHelperUiLoop(const std::shared_ptr<HelperUiSide>& side, const HelperUiDeps& deps);

}  // namespace kivo::desktop
