/*
 * Compares the desktop settings of two configurations and returns flags, leaving it to the caller
 * to act on them.
 */
#include "app/desktop/cmd/kivo-desktop/config_reaction.h"

#include "app/desktop/internal/resourcereport/resourcereport.h"

namespace kivo::desktop {

ConfigReaction ReactTo(const localconfig::Config& was, const localconfig::Config& now) {
  const auto& a = was.desktop;
  const auto& b = now.desktop;
  ConfigReaction r;
  r.wake_cue = a.cue.EnabledOrDefault() != b.cue.EnabledOrDefault() || a.cue.shortcut != b.cue.shortcut;
  r.refresh_stack = a.stack.DisplayModeOrDefault() != b.stack.DisplayModeOrDefault() ||
                    a.stack.InterceptPasteOrDefault() != b.stack.InterceptPasteOrDefault();
  // Read from the new configuration alone: it says what holds now, so it can be true when nothing
  // changed.
  r.reporter_enabled = resourcereport::TelemetryEnabled(now);
  r.prewarm_panel = a.mode != b.mode && b.mode == "normal";
  return r;
}

}  // namespace kivo::desktop
