// HelperShortcuts: the helper's global shortcuts on the session's display,
// and the shortcut status its "status" command reports. It holds the one
// key grabber of the helper (an Xlib connection of its own), so the
// global shortcuts and the Action Cue's chord never hold one chord twice.
//
// It also runs the double-tap watcher of the modifier the settings name
// (none while paused), on the helper's paste platform.
//
// The status: `requested` is the Quick Panel shortcut the settings ask
// for; `effective` the one in force (empty while paused); `error` the
// user's text of the last failed registration, which leaves `effective`
// and the previous grabs as they were, or else of a double tap that cannot
// be watched.
//
// Thread-safety: Start, Stop, Apply, Grab and Release on the UI thread
// (the one that runs the default GLib main context); Current from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/desktop/cmd/kivo-desktop/global_shortcuts.h"
#include "app/desktop/internal/quickpanel/modifier_watch.h"
#include "internal/base/mutex.h"

namespace kivo::desktop {

// What a registration failure tells the user; the cause goes to the log.
inline constexpr const char* kShortcutFailedText = "快捷键注册失败。原快捷键保持有效。请检查冲突后重试。";
// A double-tap modifier that cannot be watched (no X11 session, say).
inline constexpr const char* kDoubleTapFailedText = "无法启用双击修饰键。请检查系统权限或会话类型后重试。";

struct ShortcutStatus {
  std::string requested, effective, error;
  bool operator==(const ShortcutStatus&) const = default;
  nlohmann::ordered_json Json() const;
};

class HelperShortcuts {
 public:
  HelperShortcuts();
  ~HelperShortcuts();
  HelperShortcuts(const HelperShortcuts&) = delete;
  HelperShortcuts& operator=(const HelperShortcuts&) = delete;

  // Opens the grabber: the display's when the session has an X11 one
  // (`display`), else one that refuses every chord, so that asking for a
  // shortcut there reports the failure instead of pretending.
  void Start(bool display);
  // Lets every chord go and closes the display connection.
  void Stop();
  // Starts with the given grabber instead (tests).
  void StartWith(KeyGrabber* keys, runtime::Clock* clock);

  // What the double-tap watcher needs: the platform that samples the
  // modifier (the helper's own, which outlives these shortcuts), the
  // context the watcher ends with, and what a double tap does (called on
  // the watcher's thread). Without it no modifier is watched.
  void SetDoubleTap(quickpanel::Platform* platform, runtime::Context parent, std::function<void()> open);

  // The helper's shortcut step: applies the settings' shortcuts for the
  // actions in `handlers` (none while paused), starts, changes or stops
  // the double-tap watcher, and returns the new status. `force` (the
  // user's retry) starts a wanted watcher afresh even when the same
  // modifier is watched already.
  ShortcutStatus Apply(bool paused, const GlobalShortcuts::Handlers& handlers, const localconfig::Desktop& desktop,
                       bool force = false);

  // A chord of another part of the helper (the Action Cue's), on the same
  // grabber; fails while no grabber runs.
  Status Grab(const std::string& chord, std::function<void()> press);
  void Release(const std::string& chord);

  ShortcutStatus Current() const;
  // The modifier whose double tap is watched now; empty when none.
  const std::string& WatchedModifier() const { return watched_; }
  // The grabber's requests to the X server so far (0 without a display).
  uint64_t RequestsSent() const;

 private:
  struct Display;
  std::unique_ptr<Display> display_;
  KeyGrabber* keys_ = nullptr;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  void StopWatching();
  quickpanel::Platform* tap_platform_ = nullptr;
  runtime::Context tap_parent_ = runtime::Context::Background();
  std::function<void()> tap_open_;
  std::string watched_;
  runtime::CancelFunc tap_cancel_;
  std::unique_ptr<quickpanel::ModifierWatch> tap_watch_;
  mutable base::Mutex mu_;
  ShortcutStatus status_ GUARDED_BY(mu_);
};

}  // namespace kivo::desktop
