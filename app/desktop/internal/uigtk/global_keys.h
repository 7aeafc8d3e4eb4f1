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
// "super+f5", "ctrl+shift+arrowup"). A chord is its key's symbol: when the
// keyboard's mapping changes (a layout switch) and the key lands on
// another key code, the grab moves there, once the burst of changes is in
// and never ahead of a press already queued.
//
// Needs no toolkit: the connection's events are read on the default GLib
// main context, which a toolkit's loop or a plain GMainLoop runs.
//
// Thread-safety: the thread running that context only; actions run there
// too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace kivo::uigtk {

class GlobalKeys {
 public:
  // Fails with "global shortcuts unavailable" without an X11 display.
  static base::Result<std::unique_ptr<GlobalKeys>> Open();
  ~GlobalKeys();  // releases every grab
  GlobalKeys(const GlobalKeys&) = delete;
  GlobalKeys& operator=(const GlobalKeys&) = delete;

  // Grabs one chord; `action` runs on each press of it. Fails, holding
  // nothing, with "<chord>: unknown key", "<chord>: already taken by
  // another program" or, for a chord this connection holds already,
  // "<chord>: already registered". Other chords held are left as they are.
  base::Status Grab(const std::string& chord, std::function<void()> action);
  // Lets one chord go; a chord not held is nothing to do.
  void Release(const std::string& chord);
  bool Holds(const std::string& chord) const;

  // The number of requests this connection has sent the X server so far,
  // so a caller can check that an operation sent none.
  uint64_t RequestsSent() const;

  struct Impl;

 private:
  explicit GlobalKeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::uigtk
