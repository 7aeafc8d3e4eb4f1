// GTK in the test process itself, on one private Xvfb for the whole
// program. GTK stays on the display it first opened: a test that brought
// a server of its own and stopped it would leave every later in-process
// GTK test of this binary on a dead display (and Xlib ends the process at
// the first request there), so they all share this one, which lives until
// the program exits. DISPLAY is this server's only while GTK opens it: the
// processes other tests start see the environment they set up.
//
// Thread-safety: the test's main thread, as GTK.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "app/desktop/internal/uigtk/window.h"
#include "internal/displaytest/x11_testutil_test.h"

namespace kivo::desktop::processtest {

// Empty once GTK runs on the shared server; else why it cannot.
inline std::string OpenSharedGtkDisplay() {
  static const std::string why = [] {
    static displaytest::XvfbServer server;
    if (!server.Start("800x600x24")) return server.reason();
    std::optional<std::string> saved;
    if (const char* d = std::getenv("DISPLAY")) saved = d;
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // No accessibility bridge: it would reach for a session bus.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const bool opened = uigtk::Init(nullptr, nullptr);
    if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
    else ::unsetenv("DISPLAY");
    return opened ? std::string() : std::string("GTK could not open the Xvfb display");
  }();
  return why;
}

}  // namespace kivo::desktop::processtest
