// The detail pane of the history workspace in list layout: the selected
// entry's header line (kind, where and when it came from, source
// application), its framed content, and the fact cards beneath.
//
// The pane keeps no data of its own: it reads the view and the mirror each
// frame and writes only `quickLook` (the Quick Look button).
//
// Thread-safety: the window's UI thread.
#pragma once

#include <string>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/live.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct viewState;

// The PreviewFrame style of the entry: code 1, files and folders 3, others
// 0; the image stage (2) when a picture is expected and is there or loading.
int detailFrameStyle(const viewState& v, const entry& e);
// While the detail loads, a text or code entry without an HTML part shows
// its list preview instead of a skeleton.
bool detailLoadPlaceholder(const viewState& v, const entry& e);
// The value of the "spec" fact card: the character count of the text (the
// mirror's entry holds no size text).
std::string detailSpecValue(const entry& e);

// Draws the pane into the current container.
void historyDetailPane(ui::Ui& ui, const desktopkit::Kit& kit, viewState& v);

}  // namespace kivo::desktopui
