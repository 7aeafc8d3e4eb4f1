// Lookups the shell's tests share: a descendant of an element by key.
#pragma once

#include <string_view>

#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit::testutil {

// The first descendant of `parent` keyed `k`, depth first; null when none.
inline const ui::Element* Child(const ui::Ui& ui, const ui::Element& parent, std::string_view k) {
  const auto& els = ui.elements();
  for (int c : parent.children) {
    if (els[c].key == k) return &els[c];
  }
  for (int c : parent.children) {
    if (const ui::Element* d = Child(ui, els[c], k)) return d;
  }
  return nullptr;
}

}  // namespace kivo::desktopkit::testutil
