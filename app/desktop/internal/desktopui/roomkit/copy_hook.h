// copyToClipboard: the frame's copy, for a workspace's copy buttons: puts
// `text` on the clipboard the window uses, then shows `message` (already
// translated; none when empty) as a success toast, or the failure toast
// when the copy failed. An empty text does nothing.
// Thread-safety: the window's UI thread.
#pragma once

#include <functional>
#include <string>

namespace kivo::desktopui {

using copyToClipboard = std::function<void(const std::string& text, const std::string& message)>;

}  // namespace kivo::desktopui
