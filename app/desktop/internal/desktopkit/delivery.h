// The delivery card: how one history entry is being (or was) delivered to
// each of its targets. Collapsed it is one header button (status badge,
// summary, the targets' names as a faint preview, a "明细" toggle with a
// chevron) over a meter with one segment per target; expanded, a row per
// target follows with its icon, name, channel chip, byte counts, status
// (its failure reason as a tooltip), a thin bar while it runs and an
// optional retry button. Without targets the card is one status line.
//
// The card keeps one thing between frames, whether it is expanded, in the
// local state of its outer element ("delivery-open"), made for one entry:
// a frame showing another EntryID collapses it, so a new entry in the
// same place starts collapsed, while changed targets of the same entry
// leave it as it was. It translates nothing and reports one decision, the
// row whose retry was pressed in this frame. Only the moving band of an
// expanded, running row without a known value asks for frames, and never
// under reduced motion.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"

namespace kivo::desktopkit {

struct DeliveryTargetItem {
  std::string ID;
  std::string Label;
  std::string Icon;              // a kit icon; empty: "desktop"
  std::shared_ptr<void> Image;   // a cairo surface drawn instead of the icon
  bool External = false;
  std::string ChannelLabel;
  std::string Status;
  StatusTone Tone = StatusNeutral;
  bool Confirmed = false;
  bool Active = false;
  std::optional<double> Value;  // percent while Active; absent: unknown
  std::string Bytes;
  std::string Reason;
  bool Retryable = false, RetryDisabled = false, RetryBusy = false;
  std::string RetryLabel;
  std::string RetryTarget;
};

struct DeliveryCardProps {
  std::string EntryID;
  std::string Title;
  std::string Summary;
  StatusTone Tone = StatusNeutral;
  std::string DetailLabel, CollapseLabel;
  bool Compact = false;
  bool InDrawer = false;
  std::vector<DeliveryTargetItem> Targets;
  std::string FallbackPrefix, FallbackValue;
  StatusTone FallbackTone = StatusNeutral;
};

struct deliveryCardState {
  std::string entryID;
  bool open = false;
};

struct DeliveryCardResult {
  ui::Interaction Element;
  std::string RetryTarget;  // of the row whose retry was pressed this frame
  std::string RetryID;
  bool Open = false;  // expanded after this frame
};

DeliveryCardResult DeliveryCard(const Kit& kit, ui::Ui& ui, const DeliveryCardProps& p);

// The fill fraction of a running target's meter segment (0.06 to 1; 0.88
// while the value is unknown), and the row bar's fraction (0 to 1).
double deliverySegmentFill(const DeliveryTargetItem& t);
double deliveryRowBarFill(const DeliveryTargetItem& t);
// A settled target's segment colour by tone.
ui::Color deliverySegmentColor(const Kit& kit, const DeliveryTargetItem& t);
ui::Color deliveryDotColor(const Kit& kit, StatusTone tone);
// The names of the targets that have one, joined by " · ".
std::string deliveryPreview(const std::vector<DeliveryTargetItem>& targets);

}  // namespace kivo::desktopkit
