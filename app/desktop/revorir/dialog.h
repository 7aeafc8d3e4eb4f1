// The design system's dialog (a modal panel over a dimmed backdrop that
// closes on a backdrop click or Escape) and its labelled single-line input.
#pragma once

#include <functional>
#include <string>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::revorir {

struct DialogOptions {
  bool* Open = nullptr;
  std::string Title;
  std::string Description;
  float Width = 0;  // 0: 480
  std::function<void(ui::Ui&)> Content;
};

// The panel while open (a zero interaction while closed).
ui::Interaction Dialog(const Kit& kit, ui::Ui& ui, const DialogOptions& o);

struct InputOptions {
  std::string Label;
  std::string Hint;
  std::string Error;
  std::string Placeholder;
  std::string Size;
  bool Password = false;
  bool Disabled = false;
  bool ReadOnly = false;
  bool Required = false;
  bool HideLabel = false;
  int MaxLength = 0;
};

// Returns the editor's state (changed, submitted, focus).
ui::TextInputState Input(const Kit& kit, ui::Ui& ui, std::string* value, const InputOptions& o);

}  // namespace kivo::revorir
