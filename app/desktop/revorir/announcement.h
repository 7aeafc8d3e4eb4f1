// The announcement card: an icon, a title, an optional description, action
// and dismiss button, animated in (after an optional delay) and out. It
// keeps its own open/dismissed memory on an anchor element when the caller
// binds no open flag, and must be called every frame while it may show so
// its exit can play.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/desktop/revorir/button.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::revorir {

struct AnnouncementOptions {
  bool* Open = nullptr;
  std::string Title;
  std::string Description;
  std::string Icon;
  std::function<void(ui::Ui&, float)> Leading;
  std::string ActionLabel;
  bool Dismissible = false;
  std::string DismissLabel;
  std::chrono::milliseconds Delay{0};
};

struct AnnouncementResult {
  ui::Interaction Element;
  bool Visible = false;
  bool ActionClicked = false;
  bool Dismissed = false;
  bool Closed = false;
};

AnnouncementResult Announcement(const Kit& kit, ui::Ui& ui, const AnnouncementOptions& o);

}  // namespace kivo::revorir
