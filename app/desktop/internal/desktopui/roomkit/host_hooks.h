// The window's hooks a workspace's views may be handed, each alone, so a
// view names exactly what it does to the world outside its state.
// Thread-safety: the window's UI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::desktopui {

// The frame's copy, for a workspace's copy buttons: puts `text` on the
// clipboard the window uses, then shows `message` (already translated;
// none when empty) as a success toast, or the failure toast when the copy
// failed. An empty text does nothing.
using copyToClipboard = std::function<void(const std::string& text, const std::string& message)>;

// The frame's opening of a web link: only http(s) links pass, then the
// host's link hook or the system's opener; the failure says why.
using openWebLink = std::function<Status(std::string_view text)>;

}  // namespace kivo::desktopui
