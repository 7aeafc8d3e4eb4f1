// The application that owns the X11 clipboard, named by its window's
// WM_CLASS (the class part) with a small icon from its _NET_WM_ICON, for
// the snapshot's source application; and the owner window id as a cheap
// revision of the clipboard's owner.
//
// Nothing here fails loudly: a failure is 0 or no record, so a snapshot is
// never lost for want of its source application. An invalid class drops
// the record; an unusable icon drops only the icon.
//
// Thread-safety: the functions that open a connection open their own; the
// icon cache is shared and locked (x11_icon.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "internal/clipboardintegration/nativeboard/x11_icon.h"
#include "sourceapp/application.h"

struct xcb_connection_t;

namespace kivo::nativeboard {

// The record for a WM_CLASS value ("instance\0class\0"), or nothing when the
// class is missing or not a valid identity. No icon.
std::optional<sourceapp::Application> SourceFromWMClass(std::span<const uint8_t> wm_class);
// WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland" (any case).
bool IsWaylandSession();

// A connection to the local display (DISPLAY ":..." or "unix:..."), or null;
// free it with xcb_disconnect.
xcb_connection_t* LocalX11();
// The atom of a name the server already knows, or 0 (never creates one).
uint32_t SourceAtom(xcb_connection_t* c, std::string_view name);
// The window owning CLIPBOARD, or 0.
uint32_t SelectionOwner(xcb_connection_t* c);
// The record for `owner` from its WM_CLASS, with its icon through `icons`.
std::optional<sourceapp::Application> X11Source(xcb_connection_t* c, uint32_t owner,
                                                IconCache& icons = ProcessIconCache());
// The icon of `owner`'s _NET_WM_ICON (at most 4 MiB of it), or nothing.
std::optional<IconBytes> WindowIcon(xcb_connection_t* c, uint32_t owner);

// The clipboard owner's window id; 0 in a Wayland session or without a
// local display. Changes when another window takes the selection.
uint32_t ClipboardOwnerRevision();
// The owner window id and its application; 0 and none in a Wayland session
// or without a local display.
std::pair<uint32_t, std::optional<sourceapp::Application>> ClipboardSource();

}  // namespace kivo::nativeboard
