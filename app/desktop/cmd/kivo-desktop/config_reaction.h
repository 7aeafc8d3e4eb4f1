// What the helper does about an accepted configuration change: which of its
// parts read a setting that now differs. Settings compare by their
// effective values, so a change between "absent" and the default it stands
// for changes nothing.
//
// Thread-safety: pure.
#pragma once

#include "internal/localconfig/config.h"

namespace kivo::desktop {

struct ConfigReaction {
  bool wake_cue = false;          // the Action Cue's on/off or shortcut differs
  bool refresh_stack = false;     // the Floating Stack's display mode or paste interception differs
  bool reporter_enabled = false;  // telemetry with its metrics is on in the new configuration
  bool prewarm_panel = false;     // the desktop mode became "normal": start the Quick Panel ahead
  bool operator==(const ConfigReaction&) const = default;
};

ConfigReaction ReactTo(const localconfig::Config& was, const localconfig::Config& now);

}  // namespace kivo::desktop
