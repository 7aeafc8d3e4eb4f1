// GlobalKeys: system-wide key chords of the desktop helper on an X11
// display, grabbed on the root window (XGrabKey) through an Xlib
// connection of its own, so a press reaches the helper whichever window has the
// focus. GTK has no global shortcuts of its own; Wayland compositors let
// no client grab keys (there the compositor's own bindings call the
// program instead), so Open refuses a Wayland session unless GDK_BACKEND
// asks for X11.
//
// Chords are in the desktop's normal physical form: lower case modifiers
// ctrl, alt, shift, super and one key joined by "+" ("ctrl+alt+v",
// "super+f5", "ctrl+shift+arrowup").
//
// Needs no toolkit: the connection's events are read on the default GLib
// main context, which a toolkit's loop or a plain GMainLoop runs.
//
// Thread-safety: the thread running that context only; actions run there
// too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kivo::uigtk {

struct GlobalKey {
  std::string chord;
  std::function<void()> action;
};

class GlobalKeys {
 public:
  // Fails with "global shortcuts unavailable" without an X11 display.
  static base::Result<std::unique_ptr<GlobalKeys>> Open();
  ~GlobalKeys();  // releases every grab
  GlobalKeys(const GlobalKeys&) = delete;
  GlobalKeys& operator=(const GlobalKeys&) = delete;

  // Releases the chords held and grabs `keys` instead (none: all are let
  // go). Returns one text per chord that could not be had:
  // "<chord>: unknown key" or "<chord>: already taken by another program";
  // the others are held all the same.
  std::vector<std::string> Apply(const std::vector<GlobalKey>& keys);

  struct Impl;

 private:
  explicit GlobalKeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::uigtk
