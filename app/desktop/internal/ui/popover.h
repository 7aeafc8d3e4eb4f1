// The popover base: content anchored to an element, shown in the window's
// overlay layer while the caller's open condition holds, dismissed by
// Escape or by a press outside both the anchor and the content. The caller
// dresses the content element and recomputes the open condition every
// frame; the base keeps no open flag of its own, so a dismissal lasts
// until the caller's condition says otherwise.
//
//   PopoverBase pop(ui, anchor_interaction);
//   if (pop.Begin(open, style)) { ...content...; pop.End(); }
//   if (pop.dismissed()) ...clear the caller's flags...
//
// Placement: under the anchor, start edges aligned, flipped when there is
// no room (PlacePopup with the given Placement). The content's first frame
// measures it unseen (opacity 0) and asks for the next frame.
//
// Escape: a field that already used this frame's Escape in its own key
// handling says so (`escape_taken`), so one key press is not read twice.
//
// Thread-safety: UI thread only; a PopoverBase lives within one frame.
#pragma once

#include "app/desktop/internal/ui/placement.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {

class PopoverBase {
 public:
  PopoverBase(Ui& ui, const Interaction& anchor, const Placement& placement = {Side::Bottom, Align::Start, 4, 8});
  PopoverBase(const PopoverBase&) = delete;
  PopoverBase& operator=(const PopoverBase&) = delete;

  // Opens the content element (role dialog, hit, z 250 unless given) when
  // `open`; returns false and builds nothing otherwise. The content is
  // Current() after the call. A dismissal seen here makes dismissed() true
  // (the content is still built this frame; the caller closes it next).
  bool Begin(bool open, const Style& style, bool escape_taken = false);
  // Closes the content element and the layer.
  void End();

  bool dismissed() const { return dismissed_; }
  // The dismissal was a press outside (not Escape).
  bool outside() const { return outside_; }
  // The content's interaction (its bounds are the previous frame's).
  const Interaction& content() const { return content_; }

 private:
  Ui& ui_;
  Interaction anchor_;
  Placement placement_;
  Interaction content_;
  bool dismissed_ = false;
  bool outside_ = false;
};

}  // namespace kivo::ui
