// A test's own X connection outlives the windows it looks at: a window of
// another process can close between the moment a test lists it (a tree
// walk, a search by title) and the moment it asks about it. Xlib's default
// handler ends the whole test program on that error, with no test's
// output. Including this header makes the program's X error handler treat
// BadWindow as "that window is gone" (the call then fails, as the walk
// already handles) and stop on every other error as the default does.
// Code that installs a handler of its own for a while and restores the one
// before keeps this one around it. Include it after the product's headers:
// it brings Xlib.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>

namespace kivo::displaytest {

inline int ToleratingGoneWindows(::Display* x, XErrorEvent* e) {
  if (e->error_code == BadWindow) return 0;
  char text[256] = {};
  XGetErrorText(x, e->error_code, text, sizeof text);
  std::fprintf(stderr, "X error of failed request: %s (major opcode %d, minor %d, resource 0x%lx)\n", text,
               e->request_code, e->minor_code, e->resourceid);
  std::exit(1);
}

// Installed once per program, before any test opens a display.
inline const bool kGoneWindowsTolerated = (XSetErrorHandler(&ToleratingGoneWindows), true);

}  // namespace kivo::displaytest
