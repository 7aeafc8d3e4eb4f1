// The content of the update window: one message, a progress bar while
// something runs, the release notes and the automatic-download box when an
// update is offered, and a row of buttons. It is a pure function of a small
// model, rebuilt every frame; it never changes the model but reports each
// choice of the user as an action name to the window's controller, which
// owns all state.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::updatewindow {

// 0 checking, 1 up to date, 2 failed, 3 update available, 4 downloading,
// 5 installing, 6 downloaded and waiting for restart, 7 in-app updates
// unavailable; any other value shows nothing.
using Stage = int;

struct Model {
  int Stage = 0;
  std::string Version;
  std::string Notes;
  bool AutomaticDownloads = false;
};

// "close", "later", "retry", "skip", "download", "restart" or
// "automatic-downloads".
using Action = std::string;

struct button {
  Action action;
  std::string label;  // the catalogue's source text
  int variant = desktopkit::ButtonSecondary;
  bool operator==(const button&) const = default;
};

// The window title in `language`.
std::string Title(std::string_view language);

// The stage's message (translated; the version put into stage 3's
// pattern) and its buttons in order.
std::pair<std::string, std::vector<button>> presentation(Stage stage, const std::string& version,
                                                         const std::string& notes, bool automatic_downloads,
                                                         const std::function<std::string(std::string_view)>& tr);

// Builds one frame of the content.
void Render(ui::Ui& ui, const desktopkit::Kit& kit, const Model& m, std::string_view language,
            const std::function<void(const Action&)>& on_action);

// The content view for the toolkit window: reads the model through
// `model` and the scheme through `dark` each frame.
std::function<void(ui::Ui&)> View(std::function<Model()> model, std::string language,
                                  std::function<void(const Action&)> on_action, std::function<bool()> dark);

}  // namespace kivo::updatewindow
