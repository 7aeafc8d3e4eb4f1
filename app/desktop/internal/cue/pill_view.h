// RenderPill: one frame of the Action Cue pill from a PillState: the
// capsule with its shadows, a slot's action buttons with the shortcut
// keycap, an incoming transfer's progress with its wash and bar, the
// cross-fade from a finished transfer into a slot, and the close button
// with the countdown ring. It keeps no state of its own between frames;
// every command leaves through the callbacks (an absent one is skipped),
// and it tells the window where the pill was laid out and whether the
// pointer is over it.
//
// Thread-safety: UI thread only; it reads nothing but its arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/desktop/internal/cue/controller.h"
#include "app/desktop/internal/cue/look.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::cue {

struct PillCallbacks {
  std::function<void(const std::string& cue_id, const std::string& action_key)> trigger;
  std::function<void(const std::string& cue_id)> dismiss;  // empty id: a finished transfer
  std::function<void(const std::string& operation_id)> cancel;
  std::function<void(bool hovered)> hover;
  // The pill's laid-out rectangle (window coordinates) and the slot's cue
  // id (empty for a transfer pill).
  std::function<void(const std::string& cue_id, float x, float y, float w, float h)> layout;
};

// The stage's padding around the pill: the window is the estimate + 64
// wide and 100 high.
inline constexpr int kStageSide = 32, kStageTop = 14, kStageBottom = 42, kPillHeight = 44;
inline constexpr int kWindowHeight = kStageTop + kPillHeight + kStageBottom;

void RenderPill(ui::Ui& ui, const PillCallbacks& cb, const PillState& s, bool dark);

// The easing the pill's motion uses: 1 - (1 - t)^4.
double easeOutQuart(double t);

// The countdown ring is drawn in steps of one device pixel along its arc
// (`scale` device pixels to a logical one): the step a share `progress`
// of the ring shows, 0 for none. Two shares of one step draw the same
// picture, so a countdown needs a frame only when its step changes.
int CountdownRingStep(double progress, double scale);

// What the time-driven motion of `s` shows at its AnimTime and Progress,
// in device-pixel steps (the countdown ring; a running transfer's badge,
// bar band and wash): two states of one key draw the same picture, so a
// tick needs a frame only when the key changes. None while a morph runs
// (every tick moves it). `width` is the window's as its last frame laid it
// out (what the drawing measures the motion by); 0 before the first
// frame: the width the role gives the window for `s`, whose estimate
// shapes the pill's texts.
std::optional<uint64_t> MotionKey(const PillState& s, double scale, double width = 0);

// Whether a running transfer's bar band or wash moves in `s` (a window
// `width` logical pixels wide at `scale`): its picture then changes at
// nearly every tick, and the window paces those frames itself.
bool TransferBandRuns(const PillState& s, double scale, double width);

}  // namespace kivo::cue
