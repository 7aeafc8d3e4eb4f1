// The pending pairing requests (the queue or one request: each a card
// with the requester's fingerprint to compare and its accept and reject
// buttons) and the detail of a suggested device (connect or ignore). The
// views change nothing themselves: their buttons start device actions.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <string>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct devicesView;

// `key`: "pending:queue" or "pending:" and a request id.
void pendingWorkspace(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                      const std::string& key);
// Nothing for an unknown candidate.
void candidateDetail(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                     const std::string& candidateID);

}  // namespace kivo::desktopui
