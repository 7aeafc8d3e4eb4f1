// Building blocks of the main window's content areas: the pane of a
// list-and-detail workspace (which also decides which pane a narrow window
// shows), the header row of a detail pane, the wrapping list of small
// label-and-value cards, the kit's form of the announcement card and the
// centred empty-state view. Colours come from the layout tokens, so they
// match the split view around them.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/revorir/announcement.h"

namespace kivo::desktopkit {

enum PaneKind : int { PaneList = 0, PaneDetail = 1, PaneFull = 2 };

// Below this window width a list-and-detail workspace shows one pane.
inline constexpr float kPaneNarrowWidth = 760;

// With a show-detail flag and a window narrower than 760, the list pane
// shows while the flag is false and the detail pane while it is true (the
// other is a hidden 0 x 0 box); a PaneFull always shows.
ui::Interaction Pane(const Kit& kit, ui::Ui& ui, int kind, std::string_view label, const bool* show_detail,
                     const std::function<void()>& content);

struct DetailHeaderResult {
  ui::Interaction Element;
  bool PinClicked = false;
  bool DeleteClicked = false;
};
// Empty labels leave their buttons out.
DetailHeaderResult DetailHeader(const Kit& kit, ui::Ui& ui, std::string_view pin_label, std::string_view pin_tooltip,
                                std::string_view delete_label, const std::function<void()>& leading);

struct Fact {
  std::string ID, Label, Value;
  bool Monospace = false;
};
ui::Interaction FactList(const Kit& kit, ui::Ui& ui, std::string_view label, const std::vector<Fact>& facts);

struct AnnouncementProps {
  bool* Open = nullptr;
  std::string Title, Description;
  std::string Icon;  // a kit icon; empty: the card's default
  std::string ActionLabel;
  bool Dismissible = false;
  std::string DismissLabel;
  std::chrono::milliseconds Delay{0};
};
revorir::AnnouncementResult Announcement(const Kit& kit, ui::Ui& ui, const AnnouncementProps& p);

ui::Interaction ContentUnavailable(const Kit& kit, ui::Ui& ui, std::string_view icon, std::string_view title,
                                   std::string_view description, const std::function<void()>& actions);

}  // namespace kivo::desktopkit
