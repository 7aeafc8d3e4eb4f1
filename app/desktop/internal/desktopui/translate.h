// The translation operations of the desktop user interface: the interface
// language of a window, re-read from its live configuration on every call
// (so a changed setting shows on the next frame), and `tr` around every
// text a screen shows.
//
// The live service mirror, the main window's view state and the quick
// panel's state are built elsewhere in full; these records hold only the
// fields the translation reads.
// Thread-safety: the window's UI thread, like the records themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo::desktopui {

struct DesktopConfig {
  std::string Language;  // [desktop] language; empty when not set
};
struct Config {
  DesktopConfig Desktop;
};
struct ConfigState {
  desktopui::Config Config;
};

struct liveState {
  bool loaded = false;  // the configuration arrived at least once
  ConfigState config;
};

struct viewState {
  std::string language;                     // known before the live configuration loads
  std::vector<std::string> preferredLanguages;  // the system's, most preferred first
  liveState* live = nullptr;

  std::string currentLanguage() const;
  std::string tr(std::string_view text) const;
};

struct quickLive {
  viewState* d = nullptr;
};

struct quickPanelState {
  quickLive* live = nullptr;
  std::string tr(std::string_view text) const;
};

}  // namespace kivo::desktopui
