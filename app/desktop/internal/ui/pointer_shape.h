// The pointer shape a view asks its window for. The view asks during a
// frame; the host shows it once the frame is built and clears the ask, so
// a frame that asks for nothing gets the default pointer back. Names are
// the CSS cursor names ("grab", "grabbing", "pointer", "text"...).
//
// Thread-safety: UI thread only, as the Ui it is kept in.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {

inline constexpr std::string_view kPointerShapeState = "ui.pointer-shape";

inline void AskPointerShape(Ui& ui, std::string name) {
  ui.WindowState<std::string>(kPointerShapeState) = std::move(name);
}

// What this frame asked for (empty: the default pointer), cleared.
inline std::string TakePointerShape(Ui& ui) {
  return std::exchange(ui.WindowState<std::string>(kPointerShapeState), std::string());
}

}  // namespace kivo::ui
