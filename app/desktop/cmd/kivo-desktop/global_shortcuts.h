// GlobalShortcuts: the helper's system-wide shortcuts. It turns the desktop
// settings into grabs, holding exactly one grab per physical chord however
// many actions share it, replaces the set as one step when the settings
// change (a chord another program holds fails the change and leaves the
// previous shortcuts working), and dispatches presses to the actions,
// including sequences of two chords pressed within one second.
//
// Only first chords are held for good. A sequence's second chord (the "c"
// of "ctrl+k ctrl+c") is grabbed only while its first chord has armed it,
// for at most a second: grabbing it for good would take an everyday chord
// such as Ctrl+C from every other program while the helper runs.
//
// The grabber decides; nothing here talks to a display. Owned by the
// helper's UI side.
//
// Thread-safety: none. Apply, Press and the grabber's press callbacks run
// on the UI thread, and so does the `after` callback; the actions must
// return at once (they hand their work to background tasks).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/desktop/cmd/kivo-desktop/global_binds.h"
#include "internal/base/error.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/clock.h"

namespace kivo::desktop {

// The display's side: one grab per chord (physical normal form).
class KeyGrabber {
 public:
  virtual ~KeyGrabber() = default;
  // Fails, holding nothing, when the chord cannot be had (another program
  // holds it, an unknown key, no display).
  virtual Status Grab(const std::string& chord, std::function<void()> press) = 0;
  virtual void Release(const std::string& chord) = 0;
};

// How long a first chord waits for its second.
inline constexpr runtime::Duration kSequenceWindow = std::chrono::seconds(1);

class GlobalShortcuts {
 public:
  struct Deps {
    KeyGrabber* keys = nullptr;           // required; outlives this
    runtime::Clock* clock = nullptr;      // the system clock when null
    // Runs `fn` once on the UI thread `d` from now; returns its cancel.
    // Unset: armed second chords are let go at the next press or apply.
    std::function<std::function<void()>(runtime::Duration d, std::function<void()> fn)> after;
  };
  using Handlers = std::map<std::string, std::function<void()>>;

  explicit GlobalShortcuts(Deps deps);
  ~GlobalShortcuts();  // lets every chord go
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Replaces the shortcuts with those of `desktop` for the actions in
  // `handlers` (an action without a handler gets no grab: a chord that
  // would do nothing must not take the user's keys). Paused: none at all.
  // A chord that does not read fails before anything changes; a chord that
  // cannot be grabbed lets go of the grabs this call made and fails, the
  // previous set still in force. Chords held before and wanted still are
  // kept as they are, so applying the same settings again asks the display
  // for nothing.
  Status Apply(bool paused, const Handlers& handlers, const localconfig::Desktop& desktop);

  // A press of a held chord.
  void Press(const std::string& chord);

  // What is in force: the commands in catalogue and chord order, the chords
  // held for good, the armed first chord ("" when none) and the second
  // chords grabbed for it.
  const std::vector<GlobalBind>& commands() const { return binds_; }
  const std::set<std::string>& held() const { return held_; }
  const std::string& leader() const { return leader_; }
  const std::set<std::string>& armed() const { return armed_; }

 private:
  void Arm(const std::string& first, runtime::TimePoint now);
  void Disarm();
  std::function<void()> Presser(const std::string& chord);

  Deps deps_;
  std::vector<GlobalBind> binds_;
  std::vector<std::function<void()>> runs_;  // beside `binds_`
  std::set<std::string> held_;
  std::string leader_;
  runtime::TimePoint deadline_{};
  std::set<std::string> armed_;
  std::function<void()> cancel_timer_;
};

}  // namespace kivo::desktop
