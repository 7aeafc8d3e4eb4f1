// The card row of the grouped list: a rounded card with a leading tile
// (colour swatch, video badge, thumbnail, source application or content
// kind), a title line with pin mark and time, an excerpt, a meta line with
// up to two tag chips, and a quick-copy button shown on hover.
//
// A row is drawn every frame from its item and two flags of the list (the
// row is selected, a context menu is open: no hover look then). Its only
// state is the thumbnail's fade, kept under the tile: a picture that
// arrives after the row was first shown fades in over 140 ms, one that was
// there from the start shows at once.
//
// Thread-safety: UI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/grid_items.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit {

struct ItemListItem {
  std::string ID;
  std::string Title;
  std::string Subtitle;
  bool Monospace = false;
  std::vector<std::string> Highlight;
  std::string Excerpt;
  ContentKind ExcerptKind = KindText;
  std::string Time;
  std::string Meta;
  CardImage SourceIcon;
  std::string SourceAppName;
  CardImage SourceAppIcon;
  ContentKind Kind = KindText;
  // Display name of the kind ("Links", "Video"), beside the time; none when
  // empty.
  std::string KindLabel;
  bool Pinned = false;
  std::vector<GridTag> Tags;
  CardImage Image;
  std::optional<ui::Color> ColorSwatch;
  std::string VideoBadge;
  std::function<void(ui::Painter&, const ui::Rect&)> ImageDrawOver;
  bool ImageLoading = false;
  std::function<void()> OnCopy;
  std::string CopyLabel;  // "Copy" when empty
};

// The card row inside the list's row `selected` says how the list shows it.
ui::Interaction l1ListRow(const Kit& kit, ui::Ui& ui, bool menuOpen, bool selected, const ItemListItem& it);

// The video badge as the tile shows it: trimmed, upper case, its first
// four bytes.
std::string videoBadgeText(std::string_view badge);

// The kind icon of a content kind ("text" for any unknown value).
std::string_view kindIconName(int kind);

// `top` laid over `below` (ordinary alpha compositing).
ui::Color colorOver(ui::Color top, ui::Color below);

// The height a card row takes, for the list's estimate before it is
// measured.
float l1ListRowEstimate(const ItemListItem& it);

}  // namespace kivo::desktopkit
