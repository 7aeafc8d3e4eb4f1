// settingsView: what the settings workspace's views are handed by the frame
// for one call instead of the whole window: the frame's context (language,
// toasts, clock), the workspace's own state, and its port to the window's
// mirror (the configuration it shows and saves, the tasks its platform
// hooks run on). The record borrows all three; the frame makes one per
// call into the workspace (room_contexts.h).
//
// It converts to the frame context, so a function that only translates
// takes a `const frameContext&` and is called with either.
// Thread-safety: the window's UI thread; a task's body runs on a task of
// the mirror and must touch only what it captured.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/revorir/toast.h"
#include "app/desktop/internal/desktopui/settings/settings_state.h"
#include "internal/localapi/client.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

struct settingsView;

// What a task hands back to the UI thread: applied at the start of a later
// frame to the settings view of the window the task was started from.
using settingsContinuation = std::function<void(settingsView&)>;
// A task's body: given the window's context (it ends when the window
// closes) and the mirror's clock.
using settingsTask = std::function<settingsContinuation(const runtime::Context& window, runtime::Clock& clock)>;

// The settings workspace's port to the window's mirror. Without a mirror
// it is empty; without a started one it has no tasks (it is false) but
// still holds and saves the configuration.
struct settingsMirror {
  // Runs `task` on a task of its own, not on the mirror's queue: a platform
  // hook may block for its whole deadline. Its continuation is dropped
  // when the window closed first.
  std::function<void(settingsTask task)> spawn;
  // True once the window is closing: nothing new should start.
  std::function<bool()> closing;
  // Asks the window for a frame soon.
  std::function<void()> wake;
  // The configuration state the mirror last read, as the service sent it
  // (a JSON null before the first read; no pointer without a mirror).
  const api::Json* configState = nullptr;
  // Puts `config` (the configuration record) into the mirror at once and
  // saves it (saveLiveConfigTOMLThen of mirror/live_mutations.h).
  std::function<void(api::Json config)> saveConfig;

  explicit operator bool() const { return static_cast<bool>(spawn); }
};

struct settingsView {
  const frameContext& frame;
  settingsPagesState& state;
  const settingsMirror& mirror;

  const std::string& tr(std::string_view text) const { return frame.tr(text); }
  runtime::TimePoint now() const { return frame.now(); }
  operator const frameContext&() const { return frame; }  // NOLINT(google-explicit-constructor)
};

// Shows a toast of `status` ("success", "warning", ...) titled `title`
// (already translated; none when empty) in the window's toasts.
inline void settingsToast(const frameContext& f, std::string_view status, std::string_view title,
                          revorir::ToastOptions o = {}) {
  if (!f.toasts || title.empty()) return;
  o.Status = std::string(status);
  f.toasts->Show(title, std::move(o));
}

}  // namespace kivo::desktopui
