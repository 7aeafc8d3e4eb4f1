// Tray: the status-area icon of the desktop program and its menu, through
// the Ayatana application indicator (StatusNotifierItem with a D-Bus
// menu), loaded at run time ("libayatana-appindicator3.so.1"). The menu
// is made of GTK menu objects only so that the indicator library can
// export it; the panel draws it, never this program.
//
// Where the library cannot be opened, Create answers the error
// "tray unavailable" and the program runs without a tray.
//
// Thread-safety: GTK's main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/uigtk/menu_icon.h"
#include "internal/base/error.h"

typedef struct _GtkWidget GtkWidget;

namespace kivo::uigtk {

struct TrayEntry {
  std::string id;  // reported when picked
  std::string label;
  bool disabled = false;
  bool separator = false;            // a divider; other fields are ignored
  std::optional<bool> checked;       // a check item when set
  std::vector<TrayEntry> children;   // a submenu when not empty
  std::shared_ptr<const NativeMenuIcon> icon;  // leading picture (not on check items), may be absent
};

using TrayPick = std::function<void(const std::string& id)>;

// Builds the GtkMenu of `entries` (floating reference); activating an
// enabled item calls `*pick` with its id. `pick` must outlive the menu.
GtkWidget* BuildTrayMenu(const std::vector<TrayEntry>& entries, const TrayPick* pick);

class Tray {
 public:
  // `icon` is an icon name of the theme or an absolute path to an image.
  static base::Result<std::unique_ptr<Tray>> Create(const std::string& id, const std::string& icon,
                                                    const std::string& title, TrayPick pick);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void SetMenu(const std::vector<TrayEntry>& entries);
  void SetIcon(const std::string& icon, const std::string& description);
  void SetTitle(const std::string& title);

  struct Api;

 private:
  Tray() = default;
  const Api* api_ = nullptr;
  void* indicator_ = nullptr;  // AppIndicator*
  GtkWidget* menu_ = nullptr;
  std::unique_ptr<TrayPick> pick_;
};

}  // namespace kivo::uigtk
