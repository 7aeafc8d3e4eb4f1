// Shared helpers of the element layer's tests.
#pragma once

#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::ui::testutil {

inline Style Sized(float w, float h) {
  Style s;
  s.width = w;
  s.height = h;
  return s;
}

inline Style RowStyle(float gap = 0) {
  Style s;
  s.axis = Axis::Row;
  s.gap = gap;
  return s;
}

}  // namespace kivo::ui::testutil
