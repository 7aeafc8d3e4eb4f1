// The design system's segmented control: a row of toggle segments bound to
// the caller's string, with a selection surface that slides from the old
// segment to the new one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::revorir {

struct SegmentedItem {
  std::string Value;
  std::string Label;
  std::string Icon;
  bool IconOnly = false;
  bool Disabled = false;
  std::function<void(ui::Ui&, float)> Leading;
};

struct SegmentedControlOptions {
  std::string* Value = nullptr;
  std::vector<SegmentedItem> Items;
  std::string Label;
  std::string Variant;  // "", "solid" or "plain"
  bool Disabled = false;
};

ui::Interaction SegmentedControl(const Kit& kit, ui::Ui& ui, const SegmentedControlOptions& o);

}  // namespace kivo::revorir
