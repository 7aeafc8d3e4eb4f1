// BusTray: the status-area icon and its menu spoken over the session bus
// with GIO alone: a StatusNotifierItem ("org.kde.StatusNotifierItem" at
// "/StatusNotifierItem") whose menu is a "com.canonical.dbusmenu" object at
// "/MenuBar". The panel draws icon and menu; this process draws nothing,
// so the resident helper shows its tray without loading a toolkit.
//
// The item registers with "org.kde.StatusNotifierWatcher" whenever a
// watcher is on the bus (again when a panel restarts); with none, the item
// waits for one. Create fails with "tray unavailable" where no session bus
// can be reached.
//
// Thread-safety: the thread running the default GLib main context only;
// picks are reported there too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/internal/uigtk/tray.h"
#include "internal/base/error.h"

namespace kivo::uigtk {

class BusTray {
 public:
  // `icon` is an icon name of the theme or an absolute path to an image.
  static base::Result<std::unique_ptr<BusTray>> Create(const std::string& id, const std::string& icon,
                                                       const std::string& title, TrayPick pick);
  ~BusTray();  // leaves the bus
  BusTray(const BusTray&) = delete;
  BusTray& operator=(const BusTray&) = delete;

  void SetMenu(const std::vector<TrayEntry>& entries);
  void SetIcon(const std::string& icon, const std::string& description);
  void SetTitle(const std::string& title);  // the title and the tooltip
  // The picture itself (IconPixmap), `argb` being width * height pixels of
  // ARGB32 in network byte order; it goes with the icon name, which panels
  // that draw no pixmaps still use. Empty `argb` removes it.
  void SetPixmap(int width, int height, std::vector<uint8_t> argb);
  // A primary click on the icon (Activate). Without one the item is its
  // menu, and a click opens that.
  void OnActivate(std::function<void()> activate);

  // The name the item is known by on the bus ("org.kde.StatusNotifierItem-<pid>-<n>").
  const std::string& BusName() const;

  struct Impl;

 private:
  explicit BusTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::uigtk
