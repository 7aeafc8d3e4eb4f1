// The main window's shell of the widget kit (the split view with its
// activity rail, toolbar row and sidebar) driven the way the main window
// drives it: the kit page's last section (gallery_kit_shell.cc) and the
// shell page, which shows it alone filling the window. Below a content width of 900 the sidebar
// becomes an overlay drawer, and each crossing of 900 collapses it (on
// becoming narrow) or expands it (on becoming wide); below 540 the rail
// is hidden and its strip sits at the top of the sidebar drawer.
//
// Thread-safety: the gallery window's UI thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/search_field.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::kitgallery {

// The toolbar's token search as the history screen keeps it: the query
// (text and chips), the suggestions flag and the keyboard highlight.
struct ShellSearchState {
  bool started = false;  // the three chips are set on the first frame
  std::string text;
  std::vector<desktopkit::SearchFieldToken> tokens;
  bool open = false;
  int highlighted = -1;
};

struct ShellState {
  bool dark = false;
  std::string language = "zh-CN";
  std::string workspace = "history";
  desktopkit::NavState nav{.Value = "all"};
  bool sidebar_hidden = false;
  bool detail_open = false;
  bool devices_collapsed = false;
  // The width class of the last frame, for the crossing rule; unset
  // before the first frame.
  int narrow = -1;
  int toggles = 0;  // sidebar toggles the shell reported
  bool loading = false;
  // The window's zoom (1 + zoom step / 10): the root's scale, and the
  // content scale every width decision divides by.
  float zoom = 1;
  ShellSearchState search;
};

// The main window's rule on a content width: overlay below 900, and the
// collapsed flag follows each crossing of 900.
struct ShellLayout {
  bool overlay = false;
  bool rail_hidden = false;
};
ShellLayout FollowShellWidth(ShellState& s, float content_width);

// Builds the shell (identity key "workspace-shell") filling its parent,
// with `content` in its content area; null shows a list of history rows
// whose rows open a detail. Every width decision reads the window's width.
void ShellView(ui::Ui& ui, const desktopkit::Kit& kit, ShellState& s, const std::function<void()>& content);

// The toolbar's token search (identity key "shell-search"), three chips to
// start with; suggestions are tag names matching the text, and keys commit
// them as the history screen does (gallery_shell_search.cc).
void ShellSearchField(ui::Ui& ui, const desktopkit::Kit& kit, ShellState& s);

// The shell page: the kit's root at the state's zoom holding the shell.
void ShellPageView(ui::Ui& ui, ShellState& s);

}  // namespace kivo::kitgallery
