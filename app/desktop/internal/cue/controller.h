// Controller: the state machine of the Action Cue pill. It decides what the
// pill shows at any instant: an action slot (the quick actions the service
// offers for the newest clip) with its countdown, an incoming transfer
// (progress, then its outcome), or the 360 ms morph from a finished
// transfer into a slot that arrived meanwhile.
//
// The countdown stands still while the pointer is over the pill, and the
// slot is kept alive at the service while hovered (a request on entering,
// then every max(total / 2, 500 ms)); but every slot ends at the latest
// 30 s after it was activated, hovered or not, so a pill never stays up
// for good. The countdown scale (`total`) only grows: a slot that lives
// longer than the configured duration widens the ring for itself and every
// later slot of this window.
//
// The window feeds it service data and clock ticks and reads an immutable
// PillState every frame (Frame); the view and the width estimate draw from
// that snapshot only. Times passed as a zero TimePoint mean "now" on the clock.
//
// Thread-safety: every method takes the one mutex for its whole length;
// the keep-alive callback runs after it is released, so it may call back
// into the controller.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/desktop/internal/cue/receive.h"
#include "internal/base/mutex.h"
#include "internal/localapi/records_desktop.h"
#include "internal/runtime/clock.h"

namespace kivo::cue {

using runtime::Duration;
using runtime::TimePoint;

// The configured duration is used when it lies within these bounds.
inline constexpr int64_t kMinDurationMs = 2000;
inline constexpr int64_t kMaxDurationMs = 15000;
inline constexpr int64_t kDefaultDurationMs = 5000;
// The hard end of a slot, counted from its activation.
inline constexpr Duration kSlotCap = std::chrono::seconds(30);
// A finished transfer shows this long before a pending slot morphs in.
inline constexpr Duration kMorphDelay = std::chrono::milliseconds(300);
inline constexpr Duration kMorphLength = std::chrono::milliseconds(360);
// How long a finished or a failed transfer stays on its own. These times,
// and the morph delay above, run from the first frame that draws the
// outcome: on a slow machine a frame may come later than they last, and
// counted from the outcome's arrival the user would never see it.
inline constexpr Duration kDoneLinger = std::chrono::milliseconds(1150);
inline constexpr Duration kFailedLinger = std::chrono::seconds(2);
// An outcome no frame has drawn (the window hidden, its display gone)
// starts its time this long after it arrived, so the pill still ends.
inline constexpr Duration kOutcomeDrawWait = std::chrono::seconds(5);
inline constexpr Duration kMinKeepAliveEvery = std::chrono::milliseconds(500);

// The countdown scale for a configured `duration_ms`.
Duration CountdownScale(int64_t duration_ms);

// One frame's view of the controller; owns its copies.
struct PillState {
  std::optional<api::CueSlot> Slot;
  std::optional<ReceiveSnapshot> Receive;
  std::optional<ReceiveSnapshot> PrevRecv;
  float MorphT = 1;
  double AnimTime = 0;  // seconds
  std::string Language;
  std::string Shortcut;
  float Progress = 0;  // share of the countdown ring still drawn, 0..1
};

struct ControllerOptions {
  int64_t duration_ms = 0;  // the configured `duration_ms`
  std::string shortcut;     // shown as a keycap on the primary action
  // Runs with a cue id whenever the hovered slot should be kept alive.
  std::function<void(const std::string&)> on_keep_alive;
  runtime::Clock* clock = nullptr;  // the system clock when null
};

class Controller {
 public:
  explicit Controller(ControllerOptions o);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void SetLanguage(std::string language);
  // Offers a new action slot.
  void Update(const api::CueSlot& slot, TimePoint now = {});
  // Offers the current state of an incoming transfer.
  void UpdateReceive(TimePoint now, const ReceiveSnapshot& snapshot);
  // Forgets the shown transfer when `operation_id` is empty or its own.
  void ClearReceive(std::string_view operation_id);
  void SetHovered(bool hovered, TimePoint now = {});
  // Whether the window must tick at frame rate.
  bool NeedsFastTick();
  struct Advanced {
    bool expired = false;  // nothing is left to show: the window goes away
    bool changed = false;  // something visible changed
  };
  Advanced advance(TimePoint now = {});
  PillState Snapshot();
  // The snapshot a frame draws: a finished or failed transfer in it is on
  // the screen from `now` on, and its time starts then. A running
  // transfer's motion is drawn at `now` (its window paces those frames
  // itself, between the ticks that advance the rest).
  PillState Frame(TimePoint now = {});
  // Shows the failed look (a failed transfer of the kind "action") for an
  // action that did not go through: the user sees it did not work before
  // the pill goes, 2 s later.
  void ShowActionFailure(TimePoint now = {});
  void Close();

 private:
  TimePoint resolve(TimePoint now) const;
  void activate(api::CueSlot s, TimePoint now) REQUIRES(mu_);
  void startMorph(api::CueSlot s, TimePoint now) REQUIRES(mu_);
  bool advanceMorph(TimePoint now) REQUIRES(mu_);
  Advanced advanceReceive(TimePoint now) REQUIRES(mu_);
  // How long the shown outcome has been on the screen at `now`.
  Duration outcomeShown(TimePoint now) const REQUIRES(mu_);
  PillState snapshot() REQUIRES(mu_);

  runtime::Clock& clock_;
  const std::function<void(const std::string&)> on_keep_alive_;

  base::Mutex mu_;
  std::optional<api::CueSlot> slot_ GUARDED_BY(mu_);
  std::optional<api::CueSlot> pending_slot_ GUARDED_BY(mu_);
  std::optional<ReceiveSnapshot> receive_ GUARDED_BY(mu_);
  std::optional<ReceiveSnapshot> prev_recv_ GUARDED_BY(mu_);
  TimePoint phase_entered_ GUARDED_BY(mu_);
  TimePoint outcome_drawn_ GUARDED_BY(mu_);  // zero until a frame draws it
  TimePoint morph_start_ GUARDED_BY(mu_);
  float morph_t_ GUARDED_BY(mu_) = 1;
  TimePoint anim_origin_ GUARDED_BY(mu_);
  double anim_time_ GUARDED_BY(mu_) = 0;
  std::string language_ GUARDED_BY(mu_);
  Duration total_ GUARDED_BY(mu_);
  Duration remaining_ GUARDED_BY(mu_){};
  TimePoint last_tick_ GUARDED_BY(mu_);
  TimePoint deadline_ GUARDED_BY(mu_);
  bool hovered_ GUARDED_BY(mu_) = false;
  std::string keep_alive_for_ GUARDED_BY(mu_);
  TimePoint last_keep_alive_ GUARDED_BY(mu_);
  const std::string shortcut_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::cue
