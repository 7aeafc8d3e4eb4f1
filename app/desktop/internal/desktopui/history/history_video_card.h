// The video card that stands for an entry's content when the preview
// loader holds a valid video record for it: a hero with the aspect frame,
// name, duration and pills, the clip's first file names, four fact cells
// and a footer with the copy button.
//
// Rebuilt every frame from the record; the file list shows at most 6
// names and every other region has a fixed number of elements, so the
// card's cost does not follow the clip.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/desktopui/roomkit/host_hooks.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/plugins/builtinpreview/video_preview.h"

namespace kivo::desktopui {

struct frameContext;

// The text split at line feeds, each piece trimmed, empty pieces dropped.
std::vector<std::string> nonEmptyTrimmedLines(std::string_view text);
// "name (container · duration · WxH · Nfps · codec · audio · bitrate)",
// missing parts left out; the name alone when none is known.
std::string videoPreviewCopySummary(const frameContext& v, const entry& e, const builtinpreview::VideoPreview& p);
// The "dim" cell: "W × H · N fps", "N fps" or "—".
std::string videoSizeValue(const builtinpreview::VideoPreview& p);

// Adds the card keyed "video-preview". `drawer` sets the fact cells in two
// rows of two (the grid drawer) instead of one row of four.
// Its copy button copies through `copy`.
void renderVideoPreview(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v, const copyToClipboard& copy,
                        const entry& e, const builtinpreview::VideoPreview& p, const previewPalette& pal, bool drawer);

}  // namespace kivo::desktopui
