// The kit gallery: one window that shows every control of the design
// system in fixed states (variants, sizes, disabled and busy looks, checked
// and unchecked, on and off), texts in the supported scripts, and a long
// history-like list. Tests screenshot it and benchmarks time its frames.
#pragma once

#include <string>
#include <vector>

#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"
#include "app/desktop/revorir/toast.h"

namespace kivo::kitgallery {

struct GalleryState {
  bool dark = false;
  std::string language = "zh-CN";
  bool check_on = true, check_off = false, check_small = true;
  bool switch_on = true, switch_off = false, switch_rect = true;
  int clicks = 0;
  std::string view = "list";
  double slider = 0.6;
  std::string device_name;
  std::string language_choice = "zh-CN";
  revorir::ToastStore toasts;
  bool toasts_shown = false;
  // No spinner: nothing animates.
  bool still = false;
  // The list rows (mixed Latin and CJK, like clipboard history).
  std::vector<std::string> rows;
};

// Fills `rows` with n history-like labels, the same on every call.
std::vector<std::string> HistoryRows(int n);

// The list's row height; rows outside the visible part are not built.
inline constexpr float kRowHeight = 28;

void GalleryView(ui::Ui& ui, GalleryState& s);

}  // namespace kivo::kitgallery
