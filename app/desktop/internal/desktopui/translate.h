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

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"
#include "app/desktop/revorir/toast.h"

namespace kivo::desktopui {

struct DesktopConfig {
  std::string Language;  // [desktop] language; empty when not set
};
struct Config {
  DesktopConfig Desktop;
};
struct ConfigState {
  desktopui::Config Config;
  int64_t Revision = 0;
};

struct liveState {
  bool loaded = false;  // the configuration arrived at least once
  bool busy = false;    // a mutation is queued or running
  double busySince = 0;  // frame time (ms) busy was set; 0 when unknown
  std::string busyText;
  ConfigState config;
  // Queues a mutation to the service; false when it cannot be queued. The
  // service connection is not part of this build: absent, nothing can be
  // queued.
  std::function<bool(std::function<void()>)> queue;

  // Busy for 120 ms or more (or busy since an unknown time).
  bool showBusy(double now_ms) const;
};

struct viewState {
  std::string language;                     // known before the live configuration loads
  std::vector<std::string> preferredLanguages;  // the system's, most preferred first
  liveState* live = nullptr;

  revorir::ToastStore* toasts = nullptr;

  std::string currentLanguage() const;
  std::string tr(std::string_view text) const;
  // Puts `cfg` into the mirror at once and queues its save; when the save
  // cannot be queued the previous configuration comes back at once.
  void saveLiveConfigTOMLThen(bool clearRelayAccessKey, std::function<void()> followUp, desktopui::Config cfg);
  // The interface-language row of the settings page.
  void languageRow(ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);
};

struct quickLive {
  viewState* d = nullptr;
};

struct quickPanelState {
  quickLive* live = nullptr;
  std::string tr(std::string_view text) const;
};

}  // namespace kivo::desktopui
