// Two small services the role mains share: the toolkit's application
// settings of a role process, and a fire-and-forget background call that
// a UI callback uses to start service or role work without blocking the
// UI thread.
//
// Thread-safety: every function may be called from any thread, except
// SetNativeTheme (UI thread).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

// How long a background call may run, whatever its caller does.
inline constexpr std::chrono::seconds kNativeAsyncLimit{45};

using NativeAction = std::function<Status(const runtime::Context&)>;

// Starts `action` on a task of its own and returns at once. The action's
// context descends from no caller: it ends only at its own 45 s deadline
// (measured on `clock` when given), so the callback that started it may
// return, or its context end, without stopping the work. The action's
// error is dropped: a background call is over when it returns.
void NativeAsync(NativeAction action);
void NativeAsync(runtime::Clock& clock, NativeAction action);

// The toolkit settings a role process runs with.
struct NativeSettings {
  std::string application_name;  // "Kivo"
  std::string version;           // "<version>-build.<build number>"
  std::string user_data;         // the profile directory
  std::string theme_source;      // "system", "light" or "dark"
};

// Sets the role's application name, version, user-data directory and theme
// source, in that order. The helper, main window, Quick Panel and update
// roles call it once before their first window; the Action Cue and the
// Floating Stack do not. A theme source other than "light" or "dark"
// follows the system's. The toolkit's own settings are applied when it is
// running; before that the values are kept for the role to read.
void ConfigureNativeRole(const std::string& user_data, const std::string& theme_source);

// What ConfigureNativeRole set; empty in a process that never called it.
std::optional<NativeSettings> CurrentNativeSettings();

// Changes the theme source of a configured role ("light", "dark"; anything
// else follows the system's again, giving the toolkit back the preference
// it had before this process first chose one). UI thread only, since it
// changes the toolkit's settings.
void SetNativeTheme(const std::string& theme_source);

// Hands `work` to the toolkit's loop and returns at once, never waiting
// for it: it runs on the UI thread at the loop's next turn, or never when
// the loop has ended. `work` must hold only what it owns.
void PostToUi(std::function<void()> work);

// Hands `work` to the toolkit's loop and waits until it has run (true) or
// `ctx` has ended (false, at once; the work may still run later, so it
// must hold only what it owns). Never call it on the UI thread.
bool RunOnUi(const runtime::Context& ctx, std::function<void()> work);

}  // namespace kivo::desktop
