// The application that owns the X11 clipboard, named by its window's
// WM_CLASS (the class part), for the snapshot's source application.
#pragma once

#include <optional>
#include <span>

#include "sourceapp/application.h"

namespace kivo::nativeboard {

// The record for a WM_CLASS value ("instance\0class\0"), or nothing when the
// class is missing or not a valid identity. No icon.
std::optional<sourceapp::Application> SourceFromWMClass(std::span<const uint8_t> wm_class);
// WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland" (any case).
bool IsWaylandSession();

}  // namespace kivo::nativeboard
