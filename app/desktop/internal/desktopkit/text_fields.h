// Single-line input widgets: TextField (a labelled settings or form field
// over the design system's input, with its own value when the caller keeps
// none, autofocus and an Escape signal), FormField (plain, or secret with
// the kit's field look and a reveal toggle) and CodeField (a row of digit
// boxes typed into one hidden input, for pairing codes). All report one
// frame's outcomes in a FieldResult.
//
// A secret's text never leaves its field while masked: the field draws
// bullets, its accessible value (and so the element dump) is bullets, and
// copy and cut are not offered.
//
// Thread-safety: the window's UI thread; the bound strings are the
// caller's, read and written in place during the call.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::desktopkit {

struct FieldResult {
  ui::Interaction Element;
  ui::Interaction Input;
  bool Changed = false;
  bool Submitted = false;
  bool Cancelled = false;  // Escape while the input had focus
};

struct TextFieldProps {
  std::string Label;
  std::string* Value = nullptr;  // null: kept in the element ("value")
  std::string Placeholder;
  int MaxLength = 0;
  bool Password = false;
  bool AutoFocus = false;
  bool Disabled = false;
  std::string Error;
};
FieldResult TextField(const Kit& kit, ui::Ui& ui, const TextFieldProps& p);

struct FormFieldProps {
  std::string Label;
  std::string* Value = nullptr;  // required
  bool Secret = false;
  std::string RevealLabel;  // the toggle's label while the value is hidden
  std::string HideLabel;    // and while it is shown
  std::string Placeholder;
  std::string Hint;
  std::string Error;
  bool Disabled = false;
  bool AutoFocus = false;
};
FieldResult FormField(const Kit& kit, ui::Ui& ui, const FormFieldProps& p);

struct CodeFieldProps {
  std::string Label;
  int Length = 6;                // 0 or less: one digit
  std::string* Value = nullptr;  // null: nothing typed is kept
  bool Invalid = false;
  bool Disabled = false;
  bool AutoFocus = false;
};
FieldResult CodeField(const Kit& kit, ui::Ui& ui, const CodeFieldProps& p);

// The first `max` ASCII digits of `text`, full-width digits folded to
// ASCII; everything else dropped.
std::string fldDigits(std::string_view text, int max);

}  // namespace kivo::desktopkit
