// The cards of the grouped grid (grid_grouped.h): the card frame that every
// item gets (surface, selected and hovered looks, badges, the copy and pin
// quick actions, the pointer rules) and the bodies that fill it, chosen
// from the item's content:
//   - an image card (image kind, a Media callback or a loading image):
//     the image area with its caption, then the footer;
//   - a link with a preview image: the image fills the card under a dark
//     scrim, with site chip, title, description and footer over it;
//   - a link with a title or description but no image: the tinted text
//     link card;
//   - a video: the dark violet video card with its chips and play emblem;
//   - anything else: header, the semantic body (swatch, verification code,
//     code panel, file list or text) and footer.
// Bodies keep no state; the image area keeps its fade (an image that
// arrives after its card was first shown fades in, one there from the
// start shows at once).
//
// Thread-safety: the window's UI thread; the text functions are pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/grid_items.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit {

struct ListState;

// Which layout a card takes; an image card is in no other class, the two
// link classes exclude each other, a video card may also be a link card
// (the link layout wins then).
struct GridCardClasses {
  bool image = false;
  bool immersive_link = false;
  bool text_link = false;
  bool video = false;
  bool dark = false;  // an immersive link or video card
};
GridCardClasses gridCardClasses(const GridItem& item);

// Width kept free at the right of a hot card's top row for its quick
// actions: 0 when not hot, 40 for one action, 66 for both.
float gridQuickReserve(bool hot, const GridItem& item);

// One card of the grid for item `index`: the card keyed by the item's id
// inside the current card row, its pointer rules applied to `st`.
void gridCard(const Kit& kit, ui::Ui& ui, ListState& st, int index, float height, const GridItem& item);

// The site of a link (host with port, without a leading "www.") and the
// rest of it (path and query, the fragment dropped; empty for the root).
// A text that is not a URL with a host gives no site and the trimmed text.
struct LinkSplit {
  std::string site;
  std::string remainder;
};
LinkSplit splitLinkPreview(std::string_view text);

// The card bodies that take over the whole card (link, text link, video).
void gridImmersiveLinkCard(const Kit& kit, ui::Ui& ui, bool hot, bool quick_actions_shown, const GridItem& item);
void gridImmersiveTextLinkCard(const Kit& kit, ui::Ui& ui, float card_height, float reserve, const GridItem& item);
void gridImmersiveVideoCard(const Kit& kit, ui::Ui& ui, bool hot, float card_height, float reserve,
                            const GridItem& item);

// The body between a plain card's header and footer, and its file list.
void gridSemanticBody(const Kit& kit, ui::Ui& ui, const GridItem& item);
void gridFileBody(const Kit& kit, ui::Ui& ui, const GridItem& item);

// The badge of a file name: one to four bytes of upper-case extension
// ("FILE" without one, "DIR" for a directory) and its tint.
struct ExtBadge {
  std::string label;
  ui::Color background, foreground;
};
ExtBadge fileExtBadge(const Kit& kit, std::string_view name, bool is_directory);

// The lines of `text`, each trimmed, blank ones left out.
std::vector<std::string> nonEmptyLines(std::string_view text);
// `text` without its first line when that line (trimmed) is exactly
// `title` and more lines follow; otherwise `text` unchanged.
std::string stripLeadingTitle(std::string_view text, std::string_view title);
// The colour of code on the dark code panel.
ui::Color codeInk(const Kit& kit);

}  // namespace kivo::desktopkit
