// The desktop's save-file dialog through the XDG desktop portal
// ("org.freedesktop.portal.FileChooser" of "org.freedesktop.portal.Desktop"
// on the session bus), so sandboxed and Wayland desktops show their own
// chooser.
//
// PortalSaveFile asks the portal and blocks the calling thread until the
// user answers: the chosen local path, "" when the user cancelled, or an
// error. When no portal answers on the bus the error is of kind
// kNoPortal, and the caller falls back to the toolkit's own dialog.
//
// The request's Response signal is subscribed before the call, on the
// path the portal will use (from the handle token), so a fast answer is
// never missed. `stop`, polled every 100 ms, closes the request (the job
// that asked was cancelled).
//
// Thread-safety: call from a worker thread, never the UI thread (it
// waits); each call has its own bus connection and main context.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kivo::uigtk {

// One file-type filter: a display name and extensions without dots.
struct SaveFilter {
  std::string name;
  std::vector<std::string> extensions;
};

inline constexpr base::ErrorKind kNoPortal{"no desktop portal", "unavailable"};

base::Result<std::string> PortalSaveFile(const std::string& title, const std::string& suggestedName,
                                         const std::vector<SaveFilter>& filters,
                                         const std::function<bool()>& stop = nullptr);

// GTK's own save dialog (GtkFileChooserNative, which asks for confirmation
// before replacing a file). GTK main thread only; runs a nested loop.
base::Result<std::string> NativeSaveFile(const std::string& title, const std::string& suggestedName,
                                         const std::vector<SaveFilter>& filters);

// The save dialog from a worker thread: the portal, and where none answers,
// NativeSaveFile run on the GTK main thread (the default main context)
// while this thread waits. `stop` closes either dialog.
base::Result<std::string> SaveFileDialog(const std::string& title, const std::string& suggestedName,
                                         const std::vector<SaveFilter>& filters,
                                         const std::function<bool()>& stop = nullptr);

}  // namespace kivo::uigtk
