// accountView: what the cloud account's views and operations are handed by
// the frame for one call: the frame's context, the account's own state,
// the relay draft it clears, the window's mirror (the loaded
// configuration, the owned tasks, the clock) and the few hooks of the
// window it calls. The record borrows all of them; the frame makes one per
// call (room_contexts.h), and again for each continuation an account task
// hands back (`resume`), so a continuation never keeps the window.
//
// accountPage adds what one frame of the cloud page draws into.
// Thread-safety: the window's UI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/account/account_state.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/desktopui/roomkit/host_hooks.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/base/error.h"
#include "internal/localconfig/config.h"

namespace kivo::desktopui {

struct accountView;
// What an account task hands back, run on the UI thread.
using accountContinuation = std::function<void(const accountView&)>;

struct accountView {
  const frameContext& frame;
  cloudAccountState& cloud;
  relaySettingsState& relay;  // cleared when the official relay is turned on
  liveState* live = nullptr;  // none: a window without a mirror starts nothing

  // The window's own link hook as the session set it (unset: the sign-in
  // opens the system's browser).
  std::function<Status(const std::string& url)> linkHook;
  openWebLink openLink;  // a checked http(s) link: the cloud's usage page
  std::function<void(const std::string& section)> pickSection;  // the settings section picked
  // Puts `cfg` into the mirror at once and queues its save.
  std::function<void(const localconfig::Config& cfg)> saveConfig;
  // The mirror's continuation that runs `k` with the account's record of
  // this window as it is then. Safe to copy to and call on a task.
  std::function<Continuation(accountContinuation k)> resume;

  const std::string& tr(std::string_view text) const { return frame.tr(text); }
  // The mirror's time; zero without a mirror.
  runtime::TimePoint now() const { return live != nullptr ? live->now() : runtime::TimePoint{}; }
  bool busy() const { return live != nullptr && live->busy; }  // a mutation of the window runs
  bool showBusy() const { return live != nullptr && live->showBusy(); }
};

// One frame of the cloud page: the record, the frame's elements, the kit
// and the configuration copy the page edits.
struct accountPage {
  const accountView& room;
  ui::Ui& ui;
  desktopkit::Kit kit;
  localconfig::Config& copy;

  const std::string& tr(std::string_view text) const { return room.tr(text); }
  runtime::TimePoint now() const { return room.now(); }
  bool busy() const { return room.busy(); }
  bool showBusy() const { return room.showBusy(); }
};

}  // namespace kivo::desktopui
