// The translation operations of the desktop user interface: the interface
// language of a window, re-read from its live configuration on every call
// (so a changed setting shows on the next frame), and `tr` around every
// text a screen shows.
//
// The quick panel's state is built elsewhere in full; its record here holds
// only what the translation reads.
// Thread-safety: the window's UI thread, like the records themselves.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

struct quickLive {
  viewState* d = nullptr;
};

struct quickPanelState {
  quickLive* live = nullptr;
  const std::string& tr(std::string_view text) const;
};

}  // namespace kivo::desktopui
