// What the Wayland shortcut export keeps between frames (settings_wayland.h);
// held by the settings pages' state for the window's life.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/desktop/internal/waylandbinds/binds.h"
#include "internal/base/error.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

struct waylandShortcutUIState {
  waylandbinds::Compositor compositor;  // detected on first use, then the sheet's choice
  bool forceShow = false;               // offers the export whatever the session kind
  std::string mode;                     // "include", "full"; empty until the sheet draws
  waylandbinds::CommandSpec commandSpec;
  std::string configDir;
  std::string lastSyncedKey, syncedPath, syncErr;
  std::optional<localconfig::Desktop> lastDesktop;
  // The write on its way (its key), and the earliest retry of a failed one.
  std::string writingKey, attemptKey;  // attemptKey: the last write started
  runtime::TimePoint retryAt{};
  uint64_t choice = 0;  // bumped by a new compositor choice: older writes are dropped
  // Seams: the environment the detection reads (null: the process's) and
  // the writer (null: waylandbinds::SyncManagedFile).
  waylandbinds::Env env;
  std::function<Result<bool>(const std::string& path, const std::string& content)> write;
};

}  // namespace kivo::desktopui
