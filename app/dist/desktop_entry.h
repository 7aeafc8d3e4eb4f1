// The application menu's entry for kivo-desktop, a freedesktop.org desktop
// entry written at build time. Its name, generic name, comment and
// keywords come from the desktop program's translation catalogue, so the
// menu speaks the six languages the program does and a translator edits
// one file; the unlocalised value is the English one, as a desktop expects
// of an entry's default strings.
//
// The file is named after the program's reverse-DNS application id, and
// its icon carries the same name. Its windows identify as "kivo-desktop"
// (the toolkit's program name: the X11 class instance and the Wayland app
// id), which StartupWMClass names so that a shell puts them under the
// entry.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::dist {

// The desktop program's reverse-DNS application id (the one its earlier
// version named its data directory after): the desktop entry's and the
// icon's file name, without extension.
inline constexpr std::string_view kAppId = "app.kivoria.desktop";
// What the program's windows identify as.
inline constexpr std::string_view kWindowClass = "kivo-desktop";

// The entry's text. `exec` is the command it runs (the program's name, so
// that the search path finds it wherever the tree was installed). Fails
// when the catalogue lacks a translation of one of the entry's texts, or a
// text would break the entry's syntax.
base::Result<std::string> DesktopEntry(std::string_view exec);

}  // namespace kivo::dist
