// The kit's modal surfaces: Sheet (a large panel with a heading, scrolling
// content and a footer with a done button, presented and dismissed with
// its own animation), Dialog (the design system's dialog, unchanged) and
// AlertDialog (a question or confirmation with an optional don't-ask-again
// box, a text field, an error line and cancel and confirm buttons, held
// open while the confirmed operation runs).
//
// Sheets and alerts cover the whole window whatever builds them: their
// overlay goes into the window's overlay layer, keyed after a 0 x 0 anchor
// that stays where the caller built it and keeps their state. A backdrop
// click or Escape clears the caller's open flag, except while an alert is
// busy.
//
// Idle costs nothing: a hidden sheet or alert builds only its anchor, and
// a shown one asks for frames only while it animates.
//
// Thread-safety: the window's UI thread, during the frame build; the open
// flags and bound values are the caller's, read and written in place.
#pragma once

#include <functional>
#include <string>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/revorir/dialog.h"

namespace kivo::desktopkit {

enum SheetSize : int { SheetWide = 0, SheetMedium = 1, SheetNarrow = 2 };

// The panel's width for a size: 760 (wide, and any unknown size), 576, 440.
float sheetWidth(int size);

struct SheetProps {
  int Size = SheetWide;
  bool* Open = nullptr;  // null: never shown
  std::string Title;
  std::function<void()> HeadingAccessory;  // after the title (a close button...)
  std::function<void()> Footer;            // before the done button
  std::string DoneLabel;                   // empty: no done button
  // Runs once, in the frame the dismissal's animation ends.
  std::function<void()> OnClosed;
};

// True in the frame the done button was pressed; the sheet stays open
// until the caller clears Open.
bool Sheet(const Kit& kit, ui::Ui& ui, const std::function<void()>& content, const SheetProps& p);

struct DialogProps {
  bool* Open = nullptr;  // required
  std::string Title;
  std::string Description;
  std::function<void(ui::Ui&)> Content;
  float Width = 0;  // 0: 480
};

// The design system's dialog with these props, where the caller builds it.
ui::Interaction Dialog(const Kit& kit, ui::Ui& ui, const DialogProps& p);

struct AlertSuppression {
  std::string Label;
  bool* Checked = nullptr;  // the caller's; null: no checkbox
};

struct AlertField {
  std::string Label;
  std::string* Value = nullptr;  // the caller's; null: no field
  std::string Placeholder;
};

struct AlertDialogProps {
  bool* Open = nullptr;  // null: never shown
  std::string Title;
  std::string Message;
  std::string ConfirmLabel;
  std::string CancelLabel;
  bool Destructive = false;  // a danger confirm button; cancel takes the focus
  bool KeepOpen = false;     // confirming leaves Open set
  const AlertSuppression* Suppression = nullptr;
  const AlertField* Field = nullptr;
  bool ConfirmDisabled = false;
  // Not empty: the confirmed operation runs. The alert cannot be closed,
  // its controls are disabled and the confirm button shows this text.
  std::string BusyLabel;
  std::string Error;
};

// What the user did this frame. A backdrop click or Escape gives neither;
// the caller sees Open cleared.
struct AlertOutcome {
  bool Confirmed = false;
  bool Cancelled = false;
};

// `body` (may be empty) builds extra content under the message.
AlertOutcome AlertDialog(const Kit& kit, ui::Ui& ui, const std::function<void()>& body, const AlertDialogProps& p);

}  // namespace kivo::desktopkit
