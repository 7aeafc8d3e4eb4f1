// The link card and the folder listing of the detail pane and the grid
// drawer.
//
// The link card stands for a text entry whose link annotation the preview
// loader confirmed: with a thumbnail, a picture card with the texts over a
// dark veil; without one, a plain card. The folder listing shows a
// directory entry's roots, its counts and total size, and the mirror's
// first rows of the tree (at most 200, so its cost never follows the
// directory's size).
//
// Both are rebuilt every frame from the entry and keep no state; they
// never talk to the service or decode anything (the mirror's worker did).
//
// Thread-safety: the window's UI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct frameContext;

// A card's description longer than this (in code points) is cut and ends
// in "…".
inline constexpr size_t kLinkDescriptionChars = 180;

// The URL the card shows: the entry's text trimmed, else the canonical URL.
std::string linkCardURL(const entry& e, const linkPreviewInfo& l);
// The site name, else the URL's host without a leading "www." (none for a
// text that does not parse with a host).
std::string linkCardHost(const linkPreviewInfo& l, std::string_view url);
// The description, cut to kLinkDescriptionChars code points.
std::string linkCardDescription(std::string_view description);

// Adds the card keyed "link-preview" for the entry's linkPreview (nothing
// without one). The colours are the card surface, the inner surface of
// the URL strip and the border of the plain card.
void renderLinkPreviewCard(ui::Ui& ui, const desktopkit::Kit& kit, const std::vector<std::string>& terms,
                           const entry& e, ui::Color card, ui::Color inner, ui::Color border);

// Adds the column keyed "folder" for the entry's folder information (an
// empty one when the mirror has none); `secondary` styles the summary and
// the notes.
void folderPreview(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v, const entry& e,
                   const desktopkit::TextOptions& secondary);

}  // namespace kivo::desktopui
