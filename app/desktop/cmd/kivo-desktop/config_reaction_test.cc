// Which parts of the helper a configuration change reaches.
#include "app/desktop/cmd/kivo-desktop/config_reaction.h"

#include <gtest/gtest.h>

#include <functional>

namespace kivo::desktop {
namespace {

using localconfig::Config;

// Each row builds an old and a new configuration from defaults and names the flags expected from
// the pair.
TEST(ConfigReaction, OnlyEffectiveDifferencesReachTheirPart) {
  struct Case {
    const char* name;
    // Both functions start from a default Config; `now` isn't applied on top of `was`. A row whose
    // setting should be the same on both sides has to set it twice.
    std::function<void(Config&)> was, now;
    // Flags left out stay false, so {} expects no reaction at all.
    ConfigReaction want;
  } cases[] = {
      {"nothing differs", [](Config&) {}, [](Config&) {}, {}},
      {"cue shortcut", [](Config&) {}, [](Config& c) { c.desktop.cue.shortcut = "Ctrl+Shift+C"; }, {.wake_cue = true}},
      {"cue duration only", [](Config&) {}, [](Config& c) { c.desktop.cue.duration_ms = 8000; }, {}},
      {"cue absent to on", [](Config&) {}, [](Config& c) { c.desktop.cue.enabled = true; }, {}},
      {"cue off", [](Config&) {}, [](Config& c) { c.desktop.cue.enabled = false; }, {.wake_cue = true}},
      {"stack empty to cursor", [](Config&) {}, [](Config& c) { c.desktop.stack.display_mode = "cursor"; }, {}},
      {"stack to cue", [](Config&) {}, [](Config& c) { c.desktop.stack.display_mode = "cue"; },
       {.refresh_stack = true}},
      {"stack paste absent to on", [](Config&) {}, [](Config& c) { c.desktop.stack.intercept_paste = true; }, {}},
      {"stack paste off", [](Config&) {}, [](Config& c) { c.desktop.stack.intercept_paste = false; },
       {.refresh_stack = true}},
      {"lightweight to normal", [](Config& c) { c.desktop.mode = "lightweight"; },
       [](Config& c) { c.desktop.mode = "normal"; }, {.prewarm_panel = true}},
      {"normal to lightweight", [](Config& c) { c.desktop.mode = "normal"; },
       [](Config& c) { c.desktop.mode = "lightweight"; }, {}},
      {"metrics turned off",
       [](Config& c) {
         c.telemetry.enabled = true;
         c.telemetry.metrics.enabled = true;
       },
       [](Config& c) {
         // Telemetry itself stays on, so the metrics switch alone must bring reporter_enabled to
         // false.
         c.telemetry.enabled = true;
         c.telemetry.metrics.enabled = false;
       },
       {}},
      {"metrics on, nothing else differs",
       [](Config& c) {
         c.telemetry.enabled = true;
         c.telemetry.metrics.enabled = true;
       },
       [](Config& c) {
         // Same values as the old side, yet the flag is expected: reporter_enabled reports a
         // state, where the other three report a change.
         c.telemetry.enabled = true;
         c.telemetry.metrics.enabled = true;
       },
       {.reporter_enabled = true}},
  };
  for (const Case& c : cases) {
    // Fresh for every row, so no setting carries over from the previous one.
    Config was, now;
    c.was(was);
    c.now(now);
    ConfigReaction got = ReactTo(was, now);
    // Checked field by field, so that a failure shows which flag was wrong as well as the row's
    // name.
    EXPECT_EQ(got.wake_cue, c.want.wake_cue) << c.name;
    EXPECT_EQ(got.refresh_stack, c.want.refresh_stack) << c.name;
    EXPECT_EQ(got.reporter_enabled, c.want.reporter_enabled) << c.name;
    EXPECT_EQ(got.prewarm_panel, c.want.prewarm_panel) << c.name;
  }
}

}  // namespace
}  // namespace kivo::desktop
