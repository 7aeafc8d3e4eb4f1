// The cue role and its launcher entries. The role ("--role cue") shows the
// Action Cue pill while there is something to show and then ends; "--cue"
// asks a running cue role to refresh or becomes the cue role itself;
// "--cue-trigger" triggers the current cue's default action without any
// window (for a desktop key binding).
//
// The role serves "refresh", "clear", "status" and "quit", hands "refresh"
// and "clear" to the window through its signal queue, and tells the helper
// which cue is visible ("cue-visible", "cue-hidden") and when the pointer
// is over the pill ("cue-hover", so a bare-key cue shortcut is held only
// then).
//
// Thread-safety: the role's main owns the UI thread; the command handler
// runs on the role IPC's threads and reaches the window only through the
// signal queue.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop/cmd/kivo-desktop/roles.h"
#include "app/desktop/internal/cue/receive.h"
#include "internal/base/error.h"
#include "internal/localapi/records_desktop.h"
#include "internal/runtime/context.h"

namespace kivo::api {
class Client;
}

namespace kivo::desktop {

// The profile directory and the socket of a service fit for the cue.
Result<std::pair<std::string, std::string>> ResolveRunningCueService();
Status RunCueEntry();
Status RunCueTriggerEntry();
Status RunCueRole(const RoleContext& rc, int* argc, char*** argv);

struct InitialCueState {
  std::optional<api::CueSlot> slot;
  std::optional<cue::ReceiveSnapshot> receive;
};
InitialCueState FetchInitialCueState(const runtime::Context& ctx, api::Client& client);
// The display name of a device in the service's status, or empty.
std::string ResolvePeerDisplayName(const runtime::Context& ctx, api::Client& client, const std::string& device_id);

}  // namespace kivo::desktop
