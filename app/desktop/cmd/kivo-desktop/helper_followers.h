// The helper's followers of the service's events: the desktop's
// notifications (one follower of the event stream for the whole helper),
// the Action Cue's coordinator (when the cue role shows what, and the
// cue's shortcut) and the Floating Stack's session with the synchroniser
// of its overlay. Every event goes to the cue first, then to the stack.
//
// The Floating Stack's session pastes through the service's clipboard and
// its own paste platform (which the double-tap watcher shares); its
// overlay follows the session one snapshot at a time, and the Action Cue
// yields to a session only while its overlay shows it.
//
// Owned by the helper. Thread-safety: SetUp on the thread that runs the
// UI loop (the notification server's click signals are delivered there);
// the Run methods each on a thread of their own until the context ends;
// the accessors from any thread after SetUp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop/cmd/kivo-desktop/stack_role.h"
#include "app/desktop/internal/cuehelper/coordinator.h"
#include "app/desktop/internal/notifications/notifications.h"
#include "app/desktop/internal/quickpanel/platform.h"
#include "app/desktop/internal/quickpanel/service_clipboard.h"
#include "app/desktop/internal/stackhelper/coordinator.h"
#include "internal/base/error.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

class HelperFollowers {
 public:
  struct Hooks {
    // The configuration as it is on disk now.
    std::function<std::optional<localconfig::Config>()> config;
    // The helper's one key grabber, on the UI thread: the cue's and the
    // session's chords are grabbed beside the global shortcuts.
    std::function<Status(const std::string& chord, std::function<void()> press)> grab;
    std::function<void(const std::string& chord)> release;
  };

  HelperFollowers(std::string profile, std::string socket, Hooks hooks);
  HelperFollowers(const HelperFollowers&) = delete;
  HelperFollowers& operator=(const HelperFollowers&) = delete;

  void SetUp();

  api::Client* client() { return client_.get(); }
  notifications::Service& notifier() { return *notifier_; }
  // Null until SetUp.
  cuehelper::Coordinator* cue() { return cue_.get(); }
  stackhelper::Coordinator* stack() { return stack_.get(); }
  quickpanel::Platform* stack_platform() { return stack_platform_.get(); }

  // Follows the service's events while it serves (`serving` waits for
  // that); `pending` gets each summary of the pending requests.
  void WatchNotices(const runtime::Context& ctx, std::function<void(const notifications::PendingSummary&)> pending,
                    std::function<bool(const runtime::Context&)> serving);
  // The overlay's synchroniser: one snapshot at a time, so launches and
  // updates of the stack role never overlap.
  void SyncStack(const runtime::Context& ctx);
  // After the UI loop: the session ends, its synchroniser is joined by the
  // caller, then CloseStackOverlay takes the overlay down.
  void CloseStackOverlay();

 private:
  const std::string profile_, socket_;
  const Hooks hooks_;
  std::unique_ptr<api::Client> client_;
  std::unique_ptr<notifications::Service> notifier_;
  std::unique_ptr<cuehelper::Coordinator> cue_;
  std::unique_ptr<quickpanel::Platform> stack_platform_;
  std::unique_ptr<quickpanel::ServiceClipboard> stack_clipboard_;
  std::unique_ptr<stackhelper::HistoryReader> stack_history_;
  std::unique_ptr<StackShortcutRegistrar> stack_keys_;
  // The session's changes for the overlay's synchroniser, newest first.
  StackSnapshotQueue stack_snaps_;
  std::unique_ptr<stackhelper::Coordinator> stack_;
};

}  // namespace kivo::desktop
