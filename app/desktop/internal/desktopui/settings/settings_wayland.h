// The Wayland shortcut export: niri, Hyprland and sway let no application
// grab global shortcuts, so the window renders the configured global
// shortcuts as the compositor's key-binding file, keeps a managed copy of
// it in the user's configuration directory and shows the one include line
// (or the whole block) to add to the compositor's configuration. It is a
// row at the end of the shortcut editor's global group and a sheet the
// window frame draws over everything.
//
// The managed file is written on a task of the mirror, never on the UI
// thread; the key (path, a zero byte, content) of the last successful
// write decides whether anything is to be written, and after a failure
// the same write is tried again at most once in 5 s, so a read-only
// directory costs neither a write per frame nor a stall.
//
// Thread-safety: the window's UI thread; the write runs on a task and
// hands its outcome back through the mirror's result queue.
#pragma once

#include <string>

#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_view.h"
#include "app/desktop/internal/desktopui/settings/settings_wayland_state.h"
#include "internal/localconfig/config.h"

namespace kivo::desktopui {

// Whether the export is offered: forced, or a Wayland session on Linux.
bool showWaylandShortcutExport(const settingsView& s);
// Renders the bindings of `desktop` and starts the managed file's write
// when its path or content changed.
waylandbinds::RenderResult syncWaylandShortcutState(settingsView& s, const localconfig::Desktop& desktop);
// "Niri", "Sway", "Hyprland", else "通用命令" (a source text).
std::string waylandCompositorLabel(std::string_view compositor);
// Copies `text` unless it is blank, then shows `message` (a source text).
void copyShortcutSnippet(const settingsView& s, const std::string& text, std::string_view message);

// The row after the global group of the shortcut editor, on the page's
// working copy of the desktop table.
void waylandShortcutExportRow(settingsFrame& f, const localconfig::Desktop* desktop);
// The sheet; the window frame draws it every frame (room_contexts.h).
void waylandShortcutSheet(settingsView& s, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);

}  // namespace kivo::desktopui
