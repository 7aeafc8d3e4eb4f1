// The transfer centre: a square trigger for the activity rail (or the
// compact strip) that shows the device's transfers as a small progress
// ring with a direction glyph and a count badge, and a popover anchored to
// it with filter tabs, task cards and a footer.
//
// The widget keeps no transfer state: the caller rebuilds the props every
// frame and learns the user's decisions through the open flag and the
// filter it binds, and through the callbacks, all called during the build.
// The ring moves (glow, spinner, bobbing arrow) only while Tone is 2 and
// motion is not reduced, and only then asks for frames; the ring's own
// element is the only thing repainted. Indeterminate bars of the cards
// sweep under the same rule and stand still under reduced motion.
//
// Thread-safety: the window's UI thread, during the frame build (the ring
// painter runs in that thread's paint).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"

namespace kivo::desktopkit {

using TransferDirection = uint8_t;  // 0 send, 1 receive, 2 both
using TransferTaskKind = uint8_t;   // 1 folder, 2 image, 3 text, else a file
using TransferTaskState = uint8_t;  // 0 running, 1 finished, 2 failed

struct TransferTargetRow {
  std::string ID, Name, Status;
  StatusTone Tone = StatusNeutral;
  double Progress = -1;  // percent; negative: unknown
  std::string Reason;
  bool Muted = false;
  bool Queued = false;
};

struct TransferTaskItem {
  std::string ID;
  TransferDirection Direction = 0;
  TransferTaskKind Kind = 0;
  TransferTaskState State = 0;
  std::string Title, StatusText;
  int StatusTone = 0;  // a StatusTone (the field shares the type's name)
  std::string Subtitle;
  std::optional<double> Progress;
  std::string MetaLeft, MetaRight;
  std::vector<TransferTargetRow> Targets;
  bool CanCancel = false;
  std::string CancelLabel;
  bool CanRetry = false;
  std::string RetryLabel;
  bool CanRemove = false;
  std::string RemoveLabel;
};

struct TransferCenterProps {
  bool Visible = false;
  bool* Open = nullptr;
  std::string* Filter = nullptr;
  bool CompactStrip = false;
  std::string TriggerLabel, Tooltip, Title, CountLabel;
  int64_t ActiveCount = 0, TotalCount = 0, DoneCount = 0;
  TransferDirection Direction = 0;
  StatusTone Tone = StatusNeutral;
  std::optional<double> Progress;
  std::string Badge;
  StatusTone BadgeTone = StatusNeutral;
  std::vector<TransferTaskItem> Tasks;
  std::string ClearFinishedLabel, CloseLabel, TabAllLabel, TabActiveLabel, TabDoneLabel, EmptyLabel;
  std::string FooterLeft;
  StatusTone FooterLeftTone = StatusNeutral;
  std::string FooterRight, CancelAllLabel, AutoHidePill;
  std::function<void(const std::string&)> OnCancelTask, OnRetryTask, OnRemoveTask;
  std::function<void()> OnClearFinished, OnCancelAll;
};

void TransferCenter(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p);

// The ring's accent by tone and direction.
ui::Color transferAccentFor(const Kit& kit, TransferDirection d, StatusTone tone);
ui::Color transferSendTint(const Kit& kit);
ui::Color transferReceiveTint(const Kit& kit);
ui::Color transferReceiveAccent(const Kit& kit);
ui::Color transferReceiveInk(const Kit& kit);
ui::Color transferStatusTextColor(const Kit& kit, TransferDirection d, StatusTone tone);

// What the ring painter draws with; a pure function of these and the
// frame time, so two paints of the same frame agree.
struct TransferRingLook {
  bool compact = false;
  bool animating = false;
  bool reduced = false;
  TransferDirection direction = 0;
  StatusTone tone = StatusNeutral;
  std::optional<double> progress;
  ui::Color accent, second;
};
// The arc's start angle and sweep (radians, 0 pointing right, clockwise on
// screen) at frame time `t_ns`; a sweep of 0.01 or less draws nothing.
std::pair<double, double> transferRingArc(const TransferRingLook& look, int64_t t_ns);
// The arc's polyline segment count for a sweep.
int transferRingSegments(double sweep);
void drawTransferRing(ui::Painter& p, const ui::Rect& r, const TransferRingLook& look, int64_t t_ns);
void drawUpArrow(ui::Painter& p, float x, float y, float half_length, float width, ui::Color color);
void drawDownArrow(ui::Painter& p, float x, float y, float half_length, float width, ui::Color color);

// Card pieces, each built into the element being built.
void transferTaskCard(const Kit& kit, ui::Ui& ui, const TransferTaskItem& task, const TransferCenterProps& p);
// The bar's value in percent and whether it sweeps, for a receive block
// (by the task's state) and a target row (by its tone).
struct TransferBar {
  double value = 0;
  bool indeterminate = false;
};
TransferBar transferReceiveBar(const TransferTaskItem& task);
TransferBar transferTargetBar(const TransferTargetRow& row);
void transferProgressBar(const Kit& kit, ui::Ui& ui, bool indeterminate, float height, double value,
                         ui::Color color);

}  // namespace kivo::desktopkit
