// GTK's own open-file dialog (GtkFileChooserNative, which the desktop may
// show through its portal) asked for from a worker thread: the dialog runs
// on the GTK main thread (the default main context) while the worker
// waits for the user's answer.
//
// Thread-safety: call from a worker, never the GTK main thread.
#pragma once

#include <string>
#include <vector>

#include "app/desktop/internal/uigtk/portal_save.h"
#include "internal/base/error.h"

namespace kivo::uigtk {

// The chosen local paths (several only with `multiple`); empty when the
// user cancelled.
base::Result<std::vector<std::string>> OpenFileDialog(const std::string& title, const std::vector<SaveFilter>& filters,
                                                      bool multiple);

}  // namespace kivo::uigtk
